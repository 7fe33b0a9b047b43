// The `run` action: the owner's message to one session, answered by one
// turn from claiming the run to the closing "turn_end" event; the front
// end's call stays open for the whole turn.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/command.h"
#include "src/studio_agent/context_budget.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kTextRemoteNeedsKey = "请先在「模型提供方」中配置 API Key";
// A local session whose engine is not running, also after it crashed.
inline constexpr std::string_view kTextNoModel =
    "本地模型没有运行。请先在「模型运行」中启动模型，或在输入框右下角改用远程模型。";

// The refusal of a message over the fixed length cap (kMessageMaxBytes),
// which no context lifts.
std::string message_too_long_text();

// {outcome: completed, cancelled or failed}
// When the session's model cannot hold even the system prompt and a reply,
// the sentence naming the context to choose; none otherwise, and when the
// model or the session cannot be read.
std::optional<std::string> context_shortfall(const AgentDesk& desk, studio::Studio& studio, const std::string& session);

Result<json::Value> run_action(StudioAgent& agent, const AgentDesk& desk, const std::shared_ptr<studio::Studio>& studio,
                               const json::Value& args);

}  // namespace tessarix::studio_agent
