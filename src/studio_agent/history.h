// The chat messages a turn sends, assembled from the session's events:
// user messages, assistant replies with their tool calls, tool results
// (an unanswered call gets a placeholder result), installation turns left
// out, and compaction events replacing older history with their summary.
#pragma once

#include <cstddef>
#include <vector>

#include "core/json/value.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kSummaryPrefix = "先前会话摘要，仅作参考：";
inline constexpr std::string_view kMissingToolResult = "工具未记录执行结果。先核对实际状态，再决定是否重试。";

// Never fails: malformed events are passed over.
std::vector<json::Value> build_history_messages(const std::vector<json::Value>& events);

// How many of the last messages a window of `keep` must hold so that it
// does not start inside a tool exchange: a leading "tool" message pulls in
// the messages before it back to the assistant reply that called it.
std::size_t kept_window(const std::vector<json::Value>& messages, std::size_t keep);

}  // namespace tessarix::studio_agent
