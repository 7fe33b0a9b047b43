/*
 * Shrinks a conversation by adding a compaction event that carries a digest of the older messages
 * and the number of recent ones to keep. compact_session stores such an event directly, whatever
 * the size of the conversation. compact_history_to_fit acts only when the serialized messages
 * exceed the byte budget; it goes through compact_from, which pushes the event to the turn and
 * rebuilds the messages from the turn's events. summarized_window gives the summary-plus-window
 * form without storing anything.
 */
#include "src/studio_agent/compaction.h"

#include "src/studio_agent/context_budget.h"
#include "src/studio_agent/events.h"
#include "src/studio_agent/history.h"
#include "src/studio_agent/text.h"

namespace tessarix::studio_agent {

Result<json::Value> compact_session(studio::StudioStore& store, const std::string& session,
                                    const std::vector<json::Value>& events, const util::Clock& clock) {
  auto messages = build_history_messages(events);
  const std::size_t n = messages.size();
  // Two recent messages stay, more when they would start inside a tool
  // exchange: a result is never kept without the call it answers.
  const std::size_t keep = kept_window(messages, 2);
  // Leaving when keep >= n also stops the unsigned n - keep below from wrapping, so at least one
  // message is folded away past this point.
  if (n <= 2 || keep >= n) return Error(std::string(kTooFewToCompactText));
  std::string digest;
  int snippets = 0;
  // Reads from the oldest message forward and stops after six texts. With n = 10 and keep = 3 it
  // covers indexes 0 to 6, and compressed_count is 7 even if some of those were skipped as tool
  // results or empty texts.
  for (std::size_t i = 0; i < n - keep && snippets < 6; ++i) {
    const auto& m = messages[i];
    if (m.value("role", "") == "tool") continue;
    auto content = m.find("content");
    if (content == m.end() || !content->is_string() || content->get_ref<const std::string&>().empty()) continue;
    digest += (snippets == 0 ? "" : " / ") + first_chars(content->get_ref<const std::string&>(), 120);
    ++snippets;
  }
  if (snippets == 0) digest = "已压缩较早对话上下文";
  return new_session_event(store, session,
                           json::Value{{"type", "compaction"},
                                       {"keep", keep},
                                       {"compressed_count", n - keep},
                                       {"text", std::move(digest)}},
                           clock);
}

std::string window_summary(const std::vector<json::Value>& messages, std::size_t start, std::size_t count) {
  std::vector<std::string> excerpts;
  // Walks back from the message just before `start`, so the count limit drops the oldest texts;
  // the reverse loop below restores reading order.
  for (std::size_t i = std::min(start, messages.size()); i-- > 0 && excerpts.size() < count;) {
    const auto& m = messages[i];
    if (!m.is_object() || m.value("role", "") == "tool") continue;
    auto content = m.find("content");
    if (content != m.end() && content->is_string() && !content->get_ref<const std::string&>().empty())
      excerpts.push_back(first_chars(content->get_ref<const std::string&>(), 115));
  }
  std::string summary;
  for (auto it = excerpts.rbegin(); it != excerpts.rend(); ++it) summary += (summary.empty() ? "" : " / ") + *it;
  return summary;
}

std::vector<json::Value> summarized_window(const std::vector<json::Value>& messages, std::size_t start,
                                           std::size_t excerpts) {
  std::vector<json::Value> out;
  out.push_back(json::Value{{"role", "system"},
                            {"content", std::string(kSummaryPrefix) + window_summary(messages, start, excerpts)}});
  out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(std::min(start, messages.size())), messages.end());
  return out;
}

// `start` must not exceed messages.size(): the summary clamps it, but `keep` is a plain unsigned
// difference.
Result<std::vector<json::Value>> compact_from(const std::vector<json::Value>& messages, std::size_t start,
                                              TurnEvents& turn, json::Value extra, std::size_t excerpts) {
  json::Value event{{"type", "compaction"},
                    {"keep", messages.size() - start},
                    {"text", window_summary(messages, start, excerpts)}};
  // A member of `extra` replaces one built above under the same key.
  for (auto& [key, value] : extra.items()) event[key] = std::move(value);
  TX_TRY(turn_push_event(turn, std::move(event)));
  return build_history_messages(turn.events);
}

std::optional<std::size_t> last_user_index(const std::vector<json::Value>& messages) {
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].is_object() && messages[i].value("role", "") == "user") return i;
  return std::nullopt;
}

Result<std::vector<json::Value>> compact_history_to_fit(std::vector<json::Value> messages, TurnEvents& turn,
                                                        std::uint64_t context, std::uint64_t* measured) {
  if (measured) *measured = 0;
  const std::uint64_t budget = history_budget_bytes(context);
  // The length of the messages written as one compact array, without
  // copying them into one.
  std::uint64_t length = messages.empty() ? 2 : 1 + messages.size();
  // Two brackets and n - 1 commas make the 1 + n above: three messages of 100 bytes give 304.
  for (const auto& m : messages) length += json::write(m).size();
  if (measured) *measured = length;
  if (length <= budget) return messages;
  const std::optional<std::size_t> u = last_user_index(messages);
  // Nothing older than the last request would go: the long history is sent.
  if (!u || *u <= 1) return messages;
  // The length belongs to the list before compaction, so it is cleared; an over-budget list
  // returned just above keeps its length.
  if (measured) *measured = 0;
  return compact_from(messages, *u, turn, json::Value::object());
}

}  // namespace tessarix::studio_agent
