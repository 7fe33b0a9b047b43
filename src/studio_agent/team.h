// `delegate_agents`: a fixed team of two read-only sub-agents answers a
// question about the studio's workflows. The inventory clerk collects the
// facts from a short workflow catalogue, then the reviewer checks the
// clerk's conclusion; each is one streamed request to the turn's own
// endpoint and model, without tools. Their starts and ends are session
// events; the tool can be used once per turn.
#pragma once

#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/tools.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kTextTeamAlreadyReported = "本轮的子 Agent 报告已经返回，请根据现有报告继续";
inline constexpr std::string_view kTextTeamTaskTooLong = "子 Agent 任务超过长度上限";
inline constexpr std::string_view kTextCutOff = "输出被截断";

// Up to 10 stored workflows, newest created first: {id, name, runnable}.
Result<json::Value> team_workflow_catalogue(studio::StudioStore& store);

// The team's run; every event it stores also lands in `events`.
Result<json::Value> delegate_agents_tool(TurnContext& turn, const std::string& task, std::vector<json::Value>& events);

// The tool call: the once-per-turn rule and the task's checks, then the run.
Result<json::Value> delegate_agents_tool_call(ToolInvocation& t);

}  // namespace tessarix::studio_agent
