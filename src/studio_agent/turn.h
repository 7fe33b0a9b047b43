// One turn of the built-in assistant: up to twelve model steps, each
// rebuilding the conversation from the session's stored events, streaming
// the reply, running the tools it asks for one after another and storing
// every step as an event, until a reply asks for no tool, the turn fails
// or it is stopped (`Cancelled`).
#pragma once

#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/tools.h"
#include "src/studio_agent/turn_context.h"

namespace tessarix::studio_agent {

inline constexpr int kMaxTurnSteps = 12;
// A step runs at most this many of the calls it asks for; the model is
// told of each one beyond them, which did not run.
inline constexpr std::size_t kMaxCallsPerStep = 8;
inline constexpr std::string_view kTextCallNotRun = "每一步最多执行 8 个工具调用，这个调用没有执行；需要时请在下一步再调用";
inline constexpr std::string_view kTextLocalModelChanged = "本地模型已更换或停止。请重新发起对话。";
inline constexpr std::string_view kTextOutputLimit = "回复达到了本轮输出上限。可以继续。";
inline constexpr std::string_view kTextRetrying = "模型暂不可用，正在重试";

Status run_internal_turn(TurnContext& turn, SessionPermission permission, bool mcp_server_named);

// The fixed prompt, the summary of a compaction, the harness layers and,
// while the turn follows up an install, the installation section.
std::string step_system_prompt(const TurnContext& turn, const std::optional<std::string>& summary);
// The installation section's data: {workflow_id, title, outcome, reason, recent_steps}.
json::Value install_window_json(const InstallationFollowUp& follow_up, const std::vector<json::Value>& events);

}  // namespace tessarix::studio_agent
