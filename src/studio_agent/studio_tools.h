// The assistant's tools over the local studio: the engines' state and
// control, one workflow's readiness, and the install the conversation
// follows up. Each does its studio work as one task on the turn's thread;
// the tasks below answer the JSON the model is given.
#pragma once

#include <mutex>
#include <string>

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/tools.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio_agent {

// {engines, runtimes, hardware, jobs_count} from the studio snapshot.
Result<json::Value> engine_status_task(studio::Studio& studio);
// {workflow_id, runnable, blocker, missing_count, missing_resources (20 at most), packages}
Result<json::Value> workflow_readiness_task(studio::Studio& studio, const std::string& workflow_id);
// `action` is one of start, stop, restart, detect_comfy; `kind` comfy or tela.
Result<json::Value> control_engine_task(studio::Studio& studio, const std::string& action, const std::string& kind);
// With a blocker: {workflow_id, runnable: false, blocker, declared_extension_packages,
// other_missing_files}; else {workflow_id, runnable, missing_file_count, missing_files (16 at most)}.
Result<json::Value> inspect_installation_task(studio::Studio& studio, const std::string& workflow_id,
                                              const studio::RunInputs& inputs);

// Waits for the worker supervision's operation lock, giving way to a stop;
// an empty lock where no worker is supervised.
Result<std::unique_lock<std::timed_mutex>> lock_operation(std::timed_mutex* lock, const CancelSignal& cancel);

Result<json::Value> engine_status_tool(ToolInvocation& t);
Result<json::Value> control_engine_tool(ToolInvocation& t);
Result<json::Value> check_workflow_deps_tool(ToolInvocation& t);
Result<json::Value> inspect_installation_tool(ToolInvocation& t);
Result<json::Value> retry_installation_tool(ToolInvocation& t);

}  // namespace tessarix::studio_agent
