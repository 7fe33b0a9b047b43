/*
 * Keeps each session's events in the store and reads them back oldest first, either as parsed
 * values or as one joined JSON text. New events pass through new_session_event, which stamps and
 * stores them; the emitting functions send the stamped result on only after that write succeeds. A
 * log whose last install or turn never ended is completed by close_interrupted_markers, and both
 * overloads take their closing events from missing_closers. Rows that cannot be read become
 * placeholder events, and fork_session copies the stored text behind them instead of the
 * placeholder.
 */
#include "src/studio_agent/events.h"

#include <algorithm>
#include <functional>

#include "core/json/reader.h"
#include "core/util/uuid.h"
#include "src/studio_agent/json_check.h"

namespace tessarix::studio_agent {

// Gives every session a kind of its own, so listing one kind reads one session's events: "s1"
// becomes "agent-event-s1".
std::string event_kind(std::string_view session) { return "agent-event-" + std::string(session); }

// Returns the event as stored. An "id" or "time" already in it is overwritten, so callers that
// need the new id must use the returned value.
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

// The placeholder carries the row's store key as its id, which is what lets fork_session find the
// original text again.
json::Value unreadable_event(std::string_view id, const Error& error) {
  return json::Value{{"id", std::string(id)},
                     {"type", std::string(kUnreadableEventType)},
                     {"text", "这条会话记录无法读取"},
                     {"error", error.chain()}};
}

// The pointer refers into the event and is valid only while the event is alive and unchanged. It
// is null for a non-object or a "type" that is not text.
const std::string* type_of(const json::Value& event) {
  if (!event.is_object()) return nullptr;
  auto it = event.find("type");
  return it != event.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

Result<std::vector<json::Value>> list_session_events(studio::StudioStore& store, const std::string& session) {
  std::vector<json::Value> events;
  TX_TRY(store.list_entries(event_kind(session), [&](std::string_view id, std::string_view text) -> Status {
    auto parsed = json::parse(text);
    // A bad row is replaced, not dropped or returned as an error, so one damaged event does not
    // make the whole conversation unreadable.
    if (parsed.ok() && parsed->is_object())
      events.push_back(std::move(*parsed));
    else
      events.push_back(unreadable_event(id, parsed.ok() ? Error("not a JSON object") : parsed.error()));
    return {};
  }));
  std::reverse(events.begin(), events.end());
  return events;
}

namespace {

// The bodies of the closing events the log lacks, given the type of each
// event (none for an event without a text type), oldest first.
using MemberAt = std::function<std::optional<std::string>(std::size_t)>;
// Works by index through callbacks, so parsed events and raw texts follow the same rules. It
// writes nothing; the caller stores the bodies in the order returned.
std::vector<json::Value> missing_closers(std::size_t count, const MemberAt& type_at, const MemberAt& request_at,
                                         const std::optional<std::string>& turn_reason = std::nullopt) {
  auto newest = [&](std::initializer_list<std::string_view> wanted) -> std::optional<std::string> {
    // The test comes before the decrement, so a count of 3 visits 2, 1, 0 and a count of 0 visits
    // nothing, without the unsigned index wrapping inside the loop.
    for (std::size_t i = count; i-- > 0;) {
      auto t = type_at(i);
      if (!t) continue;
      for (auto w : wanted)
        if (*t == w) return t;
    }
    return std::nullopt;
  };
  std::vector<json::Value> out;
  // A "turn_end" newer than an "install_start" closes the install too.
  if (newest({"turn_end", "install_start", "install_end"}) == "install_start")
    out.push_back({{"type", "install_end"}, {"outcome", "interrupted"}, {"text", "上次安装中断，可以重新检查。"}});
  // The install closer is no turn marker, so the turn is judged as before.
  if (count + out.size() == 0 || newest({"turn_start", "turn_end"}) != "turn_start") return out;
  // An approval the cut-off turn waited for can no longer be answered: it
  // is settled as refused, so no card asks for it again.
  std::size_t start = count;
  // The check above has established that a "turn_start" exists, so this stops on the newest one
  // and start is its index.
  while (start-- > 0 && type_at(start) != "turn_start") {
  }
  std::vector<std::string> open;
  for (std::size_t i = start + 1; i < count; ++i) {
    auto t = type_at(i);
    if (t != "approval" && t != "approval_result") continue;
    auto request = request_at(i);
    if (!request) continue;
    // Erasing first means a repeated approval is listed once, and a result removes its request.
    // Approvals a and b followed by a result for a leave only b open.
    std::erase(open, *request);
    if (t == "approval") open.push_back(*request);
  }
  for (auto& request : open)
    out.push_back({{"type", "approval_result"}, {"request", std::move(request)}, {"allowed", false}});
  // The turn's end comes last. If storing the closers fails partway, the newest turn marker is
  // still "turn_start", so the next pass settles the approvals that remain and then ends the turn.
  out.push_back({{"type", "turn_end"},
                   {"outcome", "interrupted"},
                   {"text", turn_reason ? "上次执行中断：" + *turn_reason : "上次执行中断，未自动重试工具。"}});
  return out;
}

// A top-level text member of an event's text, read without building the value.
std::optional<std::string> member_in_text(std::string_view text, std::string_view member) {
  json::TextSource src(text);
  if (!src.begin_object("an event").ok()) return std::nullopt;
  for (;;) {
    auto key = src.next_key();
    // An empty key marks the end of the object, so the member is absent; a read error gives the
    // same answer.
    if (!key.ok() || !*key) return std::nullopt;
    if (**key != member) {
      // The value has to be consumed before the reader can move on to the next key.
      if (!src.skip_value().ok()) return std::nullopt;
      continue;
    }
    auto kind = src.peek();
    if (!kind.ok() || *kind != json::Kind::string) return std::nullopt;
    auto t = src.read_string("a string");
    return t.ok() ? std::optional(std::move(*t)) : std::nullopt;
  }
}


}  // namespace

Status close_interrupted_markers(studio::StudioStore& store, const std::string& session,
                                 std::vector<json::Value>& events, const util::Clock& clock) {
  auto text_member = [&](std::size_t i, const char* member) -> std::optional<std::string> {
    const json::Value& e = events[i];
    auto it = e.is_object() ? e.find(member) : e.end();
    if (it == e.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // All closers are worked out before the first push, so the indexes the callbacks use refer to
  // the log as it was read.
  auto closers = missing_closers(
      events.size(), [&](std::size_t i) { return text_member(i, "type"); },
      [&](std::size_t i) { return text_member(i, "request"); });
  for (auto& body : closers) {
    TX_ASSIGN_OR_RETURN(auto closed, new_session_event(store, session, std::move(body), clock));
    // Added only after its write succeeds, so on an error the vector holds just the closers that
    // reached the store.
    events.push_back(std::move(closed));
  }
  return {};
}

void StoredLog::append(std::string_view event_text) {
  if (!spans_.empty()) text_ += ',';
  // The offset is taken after the comma, so a span covers the event alone. Starting from "[", two
  // events "{}" get the spans (1, 2) and (4, 2).
  spans_.emplace_back(text_.size(), event_text.size());
  text_ += event_text;
}

// Closes the array and leaves the log empty, ready for new appends; an empty log gives "[]".
json::Value StoredLog::take_array() {
  text_ += ']';
  json::Value out = json::raw_json(text_);
  text_ = "[";
  spans_.clear();
  return out;
}

Result<StoredLog> list_session_event_texts(studio::StudioStore& store, const std::string& session) {
  StoredLog log;
  TX_TRY(store.step_entries_oldest_first(event_kind(session), [&](std::string_view id, std::string_view text) -> Status {
    // A good row is appended exactly as stored, without building a value for it.
    if (is_json_object_text(text)) {
      log.append(text);
    } else {
      // Parsed only to learn why the row was rejected, for the placeholder's error text.
      auto parsed = json::parse(text);
      log.append(json::write(unreadable_event(id, parsed.ok() ? Error("not a JSON object") : parsed.error())));
    }
    return {};
  }));
  return log;
}

Status close_interrupted_markers(studio::StudioStore& store, const std::string& session, StoredLog& log,
                                 const util::Clock& clock, const std::optional<std::string>& turn_reason) {
  // The member texts are copied out and the closers complete before the first append changes the
  // text being read.
  auto closers = missing_closers(
      log.size(), [&](std::size_t i) { return member_in_text(log.event(i), "type"); },
      [&](std::size_t i) { return member_in_text(log.event(i), "request"); }, turn_reason);
  for (auto& body : closers) {
    TX_ASSIGN_OR_RETURN(auto closed, new_session_event(store, session, std::move(body), clock));
    log.append(json::write(closed));
  }
  return {};
}

void emit_turn_event_live(const EmitFn& emit, const std::string& session, const json::Value& event) {
  if (!emit) return;
  emit(std::string(kAgentEventName), json::Value{{"session", session}, {"event", event}});
}

Result<json::Value> emit_agent_event(studio::StudioStore& store, const EmitFn& emit, const std::string& session,
                                     json::Value event, const util::Clock& clock) {
  // Stored before it is emitted, so a listener receives the final id and time and a failed write
  // announces nothing.
  TX_ASSIGN_OR_RETURN(auto stored, new_session_event(store, session, std::move(event), clock));
  emit_turn_event_live(emit, session, stored);
  return stored;
}

Result<json::Value> turn_push_event(TurnEvents& turn, json::Value event) {
  TX_ASSIGN_OR_RETURN(auto stored, new_session_event(turn.store, turn.session, std::move(event), turn.clock));
  emit_turn_event_live(turn.emit, turn.session, stored);
  // The turn's own list gets the stamped event too, which keeps it in step with the store.
  turn.events.push_back(stored);
  return stored;
}

Status emit_tool_progress(TurnEvents& turn, std::string_view line) {
  TX_TRY(turn_push_event(turn, json::Value{{"type", "install_progress"}, {"text", std::string(line)}}));
  return {};
}

// Copies every event it is given; at_event is only recorded in the "fork" event and cuts nothing,
// so the caller must pass just the events to keep.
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
    // Event ids are kept; the copies do not collide with the source because they lie under the
    // fork's own kind.
    TX_TRY(store.put_text(kind, event_id, json::write(e)));
  }
  TX_ASSIGN_OR_RETURN(auto inputs, store.get(kInstallInputsKind, source.id));
  if (inputs) TX_TRY(store.put_text(kInstallInputsKind, fork.id, *inputs));
  TX_TRY(new_session_event(store, fork.id,
                           json::Value{{"type", "fork"},
                                       {"source", source.id},
                                       {"at_event", at_event ? json::Value(*at_event) : json::Value()}},
                           clock));
  // The session record is written last, so an error in an earlier step returns before the fork is
  // recorded as a session.
  TX_TRY(put_session(store, fork));
  return fork;
}

}  // namespace tessarix::studio_agent
