// `run_workflow`: the model submits one local ComfyUI job of a stored
// workflow with its prompt and, when wanted, a full checkpoint. The
// arguments are checked before the owner is asked and checked again at the
// submit, under the worker supervision's lock, so a change while the owner
// decides is caught. The tool never waits for the job.
#pragma once

#include <string>

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/tools.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kTextNoSuchWorkflow = "找不到指定工作流";
inline constexpr std::string_view kTextCanvasNotReady = "这个画布尚未准备好，请先在工作流页面使用 Agent安装。";
inline constexpr std::string_view kTextStartLocalModel = "请先启动本地模型";
inline constexpr std::string_view kTextChatNeedsCpu =
    "该任务需要同时运行对话模型与 ComfyUI。请从模型运行页使用 CPU 启动对话模型后重试。";
inline constexpr std::string_view kTextNoSuchModel = "找不到这个模型";
inline constexpr std::string_view kTextNeedsCheckpoint = "请选择完整权重";
inline constexpr std::string_view kTextJobSubmitted = "任务已提交，尚未生成作品。可用任务 ID 查看进度。";

struct WorkflowRequest {
  std::string workflow_id;
  std::string workflow_name;  // as the owner knows them, for the question
  std::string checkpoint_name;
  studio::RunInputs inputs;
};

// Checks the arguments against the studio and builds the job request;
// changes nothing.
Result<WorkflowRequest> run_workflow_tool(studio::Studio& studio, const json::Value& args);
// {checkpoint (trimmed id or ""), prompt, workflow_id}
json::Value run_workflow_approval_args(const WorkflowRequest& request);
// Checks again, queues the job and marks the studio in local use:
// {id, note, status}.
Result<json::Value> submit_run_workflow(studio::Studio& studio, const json::Value& approval_args);

Result<json::Value> run_workflow_road(ToolInvocation& t);

}  // namespace tessarix::studio_agent
