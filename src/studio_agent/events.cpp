#include "src/studio_agent/events.h"

#include <algorithm>

#include "core/json/reader.h"
#include "core/util/uuid.h"

namespace tessarix::studio_agent {

std::string event_kind(std::string_view session) { return "agent-event-" + std::string(session); }

Result<json::Value> new_session_event(studio::StudioStore& store, const std::string& session, json::Value event,
                                      const util::Clock& clock) {
  TX_CHECK(event.is_object(), "events are objects");
  event["id"] = util::uuid_v4();
  event["time"] = now_ms(clock);
  const std::string id = event["id"].get<std::string>();
  TX_TRY(store.put_text(event_kind(session), id, json::write(event)));
  return event;
}

namespace {

json::Value unreadable_event(std::string_view id, const Error& error) {
  return json::Value{{"id", std::string(id)},
                     {"type", std::string(kUnreadableEventType)},
                     {"text", "这条会话记录无法读取"},
                     {"error", error.chain()}};
}

const std::string* type_of(const json::Value& event) {
  if (!event.is_object()) return nullptr;
  auto it = event.find("type");
  return it != event.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The newest event whose type is one of `types`, or none.
const std::string* newest_marker(const std::vector<json::Value>& events, std::initializer_list<std::string_view> types) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const std::string* t = type_of(*it);
    if (!t) continue;
    for (auto want : types)
      if (*t == want) return t;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<json::Value>> list_session_events(studio::StudioStore& store, const std::string& session) {
  std::vector<json::Value> events;
  TX_TRY(store.list_entries(event_kind(session), [&](std::string_view id, std::string_view text) -> Status {
    auto parsed = json::parse(text);
    if (parsed.ok() && parsed->is_object())
      events.push_back(std::move(*parsed));
    else
      events.push_back(unreadable_event(id, parsed.ok() ? Error("not a JSON object") : parsed.error()));
    return {};
  }));
  std::reverse(events.begin(), events.end());
  return events;
}

Status close_interrupted_markers(studio::StudioStore& store, const std::string& session,
                                 std::vector<json::Value>& events, const util::Clock& clock) {
  // A "turn_end" newer than an "install_start" closes the install too.
  const std::string* install = newest_marker(events, {"turn_end", "install_start", "install_end"});
  if (install && *install == "install_start") {
    TX_ASSIGN_OR_RETURN(auto closed, new_session_event(store, session,
                                                       json::Value{{"type", "install_end"},
                                                                   {"outcome", "interrupted"},
                                                                   {"text", "上次安装中断，可以重新检查。"}},
                                                       clock));
    events.push_back(std::move(closed));
  }
  if (events.empty()) return {};
  const std::string* turn = newest_marker(events, {"turn_start", "turn_end"});
  if (turn && *turn == "turn_start") {
    TX_ASSIGN_OR_RETURN(auto closed, new_session_event(store, session,
                                                       json::Value{{"type", "turn_end"},
                                                                   {"outcome", "interrupted"},
                                                                   {"text", "上次执行中断，未自动重试工具。"}},
                                                       clock));
    events.push_back(std::move(closed));
  }
  return {};
}

void emit_turn_event_live(const EmitFn& emit, const std::string& session, const json::Value& event) {
  if (!emit) return;
  emit(std::string(kAgentEventName), json::Value{{"session", session}, {"event", event}});
}

Result<json::Value> emit_agent_event(studio::StudioStore& store, const EmitFn& emit, const std::string& session,
                                     json::Value event, const util::Clock& clock) {
  TX_ASSIGN_OR_RETURN(auto stored, new_session_event(store, session, std::move(event), clock));
  emit_turn_event_live(emit, session, stored);
  return stored;
}

Result<json::Value> turn_push_event(TurnEvents& turn, json::Value event) {
  TX_ASSIGN_OR_RETURN(auto stored, new_session_event(turn.store, turn.session, std::move(event), turn.clock));
  emit_turn_event_live(turn.emit, turn.session, stored);
  turn.events.push_back(stored);
  return stored;
}

Result<Session> fork_session(studio::StudioStore& store, const Session& source, const std::vector<json::Value>& events,
                             const std::optional<std::string>& at_event, const util::Clock& clock) {
  Session fork = source;
  fork.id = util::uuid_v4();
  fork.title = source.title + "（分支）";
  fork.archived = false;
  fork.updated = now_ms(clock);
  const std::string kind = event_kind(fork.id);
  for (const auto& e : events) {
    auto id = e.is_object() ? e.find("id") : e.end();
    if (!e.is_object() || id == e.end() || !id->is_string()) return Error("会话事件缺少 ID");
    const std::string& event_id = id->get_ref<const std::string&>();
    const std::string* type = type_of(e);
    if (type && *type == kUnreadableEventType) {
      // Carried over as stored: the copy is no more readable, but nothing is lost.
      TX_ASSIGN_OR_RETURN(auto raw, store.get(event_kind(source.id), event_id));
      if (raw) TX_TRY(store.put_text(kind, event_id, *raw));
      continue;
    }
    TX_TRY(store.put_text(kind, event_id, json::write(e)));
  }
  TX_ASSIGN_OR_RETURN(auto inputs, store.get(kInstallInputsKind, source.id));
  if (inputs) TX_TRY(store.put_text(kInstallInputsKind, fork.id, *inputs));
  TX_TRY(new_session_event(store, fork.id,
                           json::Value{{"type", "fork"},
                                       {"source", source.id},
                                       {"at_event", at_event ? json::Value(*at_event) : json::Value()}},
                           clock));
  TX_TRY(put_session(store, fork));
  return fork;
}

}  // namespace tessarix::studio_agent
