#include "src/studio_agent/compaction.h"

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
  if (n <= 2 || keep >= n) return Error(std::string(kTooFewToCompactText));
  std::string digest;
  int snippets = 0;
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

}  // namespace tessarix::studio_agent
