// The owner's compaction of a long conversation: one "compaction" event
// with a plain digest of the older messages and how many recent ones stay.
// Nothing is deleted and no model is asked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "core/util/clock.h"
#include "src/studio_agent/events.h"
#include "studio-core/store/store.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kTooFewToCompactText = "当前会话消息较少，暂无需压缩上下文";

// Builds, stores and returns the compaction event for the log `events`.
Result<json::Value> compact_session(studio::StudioStore& store, const std::string& session,
                                    const std::vector<json::Value>& events, const util::Clock& clock);

// A step of the turn loop: when the assembled `messages` (without the
// system prompt) outgrow about three bytes per token of the context left
// after 900, a "compaction" event keeps the window from the last user
// message on, and the messages are assembled again. Fails only when the
// event cannot be stored.
// `measured`, when given, gets the length in bytes of the messages it
// returns unchanged (0 when it compacted them).
Result<std::vector<json::Value>> compact_history_to_fit(std::vector<json::Value> messages, TurnEvents& turn,
                                                        std::uint64_t context, std::uint64_t* measured = nullptr);

inline constexpr std::size_t kSummaryExcerpts = 4;

// The summary that stands for the messages before `start`: the last
// `excerpts` non-empty texts among them, 115 characters of each, oldest
// first. A small context takes fewer: the older go first.
std::string window_summary(const std::vector<json::Value>& messages, std::size_t start,
                           std::size_t excerpts = kSummaryExcerpts);
// The messages as a compaction keeping those from `start` on would leave
// them: the summary's system message, then the window.
std::vector<json::Value> summarized_window(const std::vector<json::Value>& messages, std::size_t start,
                                           std::size_t excerpts = kSummaryExcerpts);
// Stores that compaction (with the members of `extra` added) and assembles
// the history again.
Result<std::vector<json::Value>> compact_from(const std::vector<json::Value>& messages, std::size_t start,
                                              TurnEvents& turn, json::Value extra,
                                              std::size_t excerpts = kSummaryExcerpts);
std::optional<std::size_t> last_user_index(const std::vector<json::Value>& messages);

}  // namespace tessarix::studio_agent
