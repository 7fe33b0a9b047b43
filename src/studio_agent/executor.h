// Runs one tool call of a model step: the tool must be offered in this
// turn, its arguments must be JSON, and its row's handler then checks its
// own arguments, asks the owner where the row says so, and acts.
#pragma once

#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/tools.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kTextToolOutOfScope = "工具不在本轮允许的范围内";
inline constexpr std::string_view kTextArgsNotJson = "工具参数不是有效 JSON";
inline constexpr std::string_view kTextToolNotServedPrefix = "此工具尚未在本版本中提供：";

// The tool's answer, or its failure (`Cancelled` when the run was stopped).
Result<json::Value> execute_tool(const std::vector<const ToolRow*>& offered, TurnContext& turn, const ToolCall& call,
                                 json::Value& memo, SessionPermission permission);

}  // namespace tessarix::studio_agent
