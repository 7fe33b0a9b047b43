// The worker's status as the owner sees it, and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "src/progress/progress.h"

namespace tessarix::desktop_agent {

struct ActiveAttemptView {
  std::optional<std::string> attempt_id, task_id;
  std::string phase;
  std::optional<std::string> prompt_id;
};

struct AgentStatus {
  bool running = false;
  std::optional<std::int64_t> process_id;
  std::optional<std::string> started_at;
  bool bound = false;
  bool configured = false;
  bool sharing = false;
  std::optional<std::string> device_id, application_id, base_url;
  std::string comfy_url;
  std::string state;
  std::optional<std::string> reason, updated_at, runtime_backend;
  // The reason tells the owner what to do (turn a workflow on, check the
  // binding), rather than what the worker is doing.
  bool reason_asks_owner = false;
  std::optional<ActiveAttemptView> active_attempt;
  std::optional<progress::AgentProgress> progress;
};

json::OrderedValue to_json(const AgentStatus& status);
// The assistant's worker-status view appends these two members.
void serialize_active_attempt(json::OrderedValue& out, const std::optional<ActiveAttemptView>& attempt);
void serialize_job_progress(json::OrderedValue& out, const std::optional<progress::AgentProgress>& p);

// The worker's status reason in the owner's words.
std::optional<std::string> translate_agent_reason(std::string_view reason);
// Whether that reason in the owner's words asks the owner to act.
bool agent_reason_asks_owner(std::string_view reason);

}  // namespace tessarix::desktop_agent
