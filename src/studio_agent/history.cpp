/*
 * Replays the event log once, front to back, growing a list of chat messages. Two pieces of state
 * steer the replay: the ids of tool calls still waiting for a result, and a flag that is set while
 * an installation turn is passed over. A compaction event rewrites the list built so far, so the
 * position of events in the log matters as much as their content.
 */
#include "src/studio_agent/history.h"

#include <algorithm>
#include <string>

#include "core/json/members.h"

namespace tessarix::studio_agent {

namespace {

using json::member_or_null;

std::string type_of(const json::Value& e) {
  const auto& t = member_or_null(e, "type");
  return t.is_string() ? t.get<std::string>() : std::string();
}

bool is_tool(const json::Value& m) { return m.is_object() && m.value("role", "") == "tool"; }

}  // namespace

// Clamps keep to the list size, then widens while the window's first message is a tool result. For
// user, assistant, tool, tool and keep 2 the window opens on a tool, grows to 3 and stops at the
// assistant. A keep of 0 stays 0.
std::size_t kept_window(const std::vector<json::Value>& messages, std::size_t keep) {
  std::size_t k = std::min(keep, messages.size());
  while (k > 0 && k < messages.size() && is_tool(messages[messages.size() - k])) ++k;
  return k;
}

std::vector<json::Value> build_history_messages(const std::vector<json::Value>& events) {
  std::vector<json::Value> out;
  std::vector<std::string> open;
  bool skipping = false;
  // Placeholders go in before the next message, so each call's answer directly follows its
  // assistant reply.
  auto close_open = [&] {
    for (auto& id : open)
      out.push_back(json::Value{{"role", "tool"}, {"tool_call_id", id}, {"content", std::string(kMissingToolResult)}});
    open.clear();
  };
  for (const auto& e : events) {
    if (!e.is_object()) continue;
    const std::string type = type_of(e);
    const bool install_start = type == "turn_start" && member_or_null(e, "task") == "install";
    if (skipping) {
      // An ordinary turn_start ends the skipping even if the installation turn never logged its
      // end.
      if (type == "turn_start" && !install_start) {
        skipping = false;
      } else {
        if (type == "turn_end") skipping = false;
        continue;
      }
    }
    if (install_start) {
      skipping = true;
      continue;
    }
    if (type == "user") {
      close_open();
      out.push_back(json::Value{{"role", "user"}, {"content", member_or_null(e, "text")}});
    } else if (type == "assistant") {
      close_open();
      json::Value m{{"role", "assistant"}, {"content", member_or_null(e, "text")}};
      const auto& calls = member_or_null(e, "calls");
      if (calls.is_array() && !calls.empty()) {
        json::Value tool_calls = json::Value::array();
        for (const auto& c : calls) {
          // A call without a string id could never be matched to a result, so it is left out;
          // tool_calls may then be an empty array.
          if (!c.is_object() || !member_or_null(c, "id").is_string()) continue;
          tool_calls.push_back(json::Value{
              {"id", member_or_null(c, "id")},
              {"type", "function"},
              {"function", {{"name", member_or_null(c, "name")}, {"arguments", member_or_null(c, "arguments")}}}});
          open.push_back(member_or_null(c, "id").get<std::string>());
        }
        m["tool_calls"] = std::move(tool_calls);
      }
      out.push_back(std::move(m));
    } else if (type == "tool_result") {
      const auto& id = member_or_null(e, "call_id");
      if (!id.is_string()) continue;
      auto found = std::find(open.begin(), open.end(), id.get<std::string>());
      // Drops results for unknown ids and repeated results, since the first one already removed
      // its id from the open list.
      if (found == open.end()) continue;
      open.erase(found);
      // The result is sent as JSON text, so a plain string arrives with its quotes and escapes.
      out.push_back(json::Value{{"role", "tool"}, {"tool_call_id", id}, {"content", json::write(member_or_null(e, "result"))}});
    } else if (type == "turn_end") {
      close_open();
    } else if (type == "compaction") {
      auto keep = json::as_u64(member_or_null(e, "keep"));
      if (!keep) continue;
      // The window never opens on a tool result whose call it would cut off.
      std::size_t k = kept_window(out, static_cast<std::size_t>(*keep));
      const auto& text = member_or_null(e, "text");
      std::vector<json::Value> next;
      next.push_back(json::Value{
          {"role", "system"},
          {"content", std::string(kSummaryPrefix) + (text.is_string() ? text.get<std::string>() : std::string())}});
      // An earlier summary is an ordinary message here: it is kept if it falls inside the window
      // and dropped otherwise.
      next.insert(next.end(), std::make_move_iterator(out.end() - static_cast<std::ptrdiff_t>(k)),
                  std::make_move_iterator(out.end()));
      out = std::move(next);
    }
  }
  // Covers a log that stops in mid-turn, with calls unanswered and no turn_end.
  close_open();
  return out;
}

}  // namespace tessarix::studio_agent
