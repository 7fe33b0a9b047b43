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

inline constexpr std::string_view kTextRemoteNeedsKey = "请先在模型菜单中配置云端模型 API Key";
// A local session whose engine is not running, also after it crashed.
inline constexpr std::string_view kTextNoModel =
    "本地模型没有运行。请先在「模型运行」中启动模型，或在输入框右下角改用云端模型。";

// The refusal of a message over that limit: compaction leaves the message
// as it is, so only a shorter one or a larger context helps.
// `larger`: the model can run at a larger context than it does.
std::string message_too_long_text(std::size_t limit, bool local, bool larger);

// {outcome: completed, cancelled or failed}
// When the session's model cannot hold even the system prompt and a reply,
// the sentence naming the context to choose; none otherwise, and when the
// model or the session cannot be read.
std::optional<std::string> context_shortfall(const AgentDesk& desk, studio::Studio& studio, const std::string& session);

Result<json::Value> run_action(StudioAgent& agent, const AgentDesk& desk, const std::shared_ptr<studio::Studio>& studio,
                               const json::Value& args);

}  // namespace tessarix::studio_agent
