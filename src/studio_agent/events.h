// The event log of a session: one store row per event under the kind
// "agent-event-" + session id, in insertion order, never edited or removed.
// Every stored event is also pushed to the window as "studio-agent-event";
// a failed push is ignored, the stored log is what a reopened session shows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "core/util/clock.h"
#include "src/studio_agent/session.h"
#include "studio-core/store/store.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kAgentEventName = "studio-agent-event";
inline constexpr std::string_view kInstallInputsKind = "workflow-install-inputs";
// Stands in the listed log for a stored record that does not read.
inline constexpr std::string_view kUnreadableEventType = "unreadable_record";

// Sends one application event to every window; failures are the sender's.
using EmitFn = std::function<void(const std::string& name, const json::Value& payload)>;

std::string event_kind(std::string_view session);

// Sets `id` (a new UUID) and `time` (now), stores the object and returns it.
Result<json::Value> new_session_event(studio::StudioStore& store, const std::string& session, json::Value event,
                                      const util::Clock& clock);

// The log, oldest first. A record that does not read is listed as an event
// of type "unreadable_record" with its record id, so the rest still load.
Result<std::vector<json::Value>> list_session_events(studio::StudioStore& store, const std::string& session);

// Appends, to the store and to `events`, the closing events an interrupted
// install or turn left missing at the end of the log.
Status close_interrupted_markers(studio::StudioStore& store, const std::string& session,
                                 std::vector<json::Value>& events, const util::Clock& clock);

// A log as its stored texts joined into one JSON array, each checked to be
// a well-formed object but none read into a value: what `open` answers a
// long log with. An unreadable record stands there as its
// "unreadable_record" event.
class StoredLog {
 public:
  void append(std::string_view event_text);
  std::size_t size() const { return spans_.size(); }
  std::string_view event(std::size_t i) const { return std::string_view(text_).substr(spans_[i].first, spans_[i].second); }
  // The array as one value the writer puts out as it stands.
  json::Value take_array();

 private:
  std::string text_ = "[";
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};
Result<StoredLog> list_session_event_texts(studio::StudioStore& store, const std::string& session);
// The same closing as close_interrupted_markers, over stored texts; a known
// reason the turn was cut (a full disk) goes into its closing text.
Status close_interrupted_markers(studio::StudioStore& store, const std::string& session, StoredLog& log,
                                 const util::Clock& clock, const std::optional<std::string>& turn_reason = std::nullopt);

// Pushes {session, event} as "studio-agent-event"; never fails.
void emit_turn_event_live(const EmitFn& emit, const std::string& session, const json::Value& event);

// Stores an event and pushes it; for work that keeps no event list.
Result<json::Value> emit_agent_event(studio::StudioStore& store, const EmitFn& emit, const std::string& session,
                                     json::Value event, const util::Clock& clock);

// The running turn's side of the log: each push stores, sends and appends
// to the turn's own list (the history the turn loop rebuilds from).
struct TurnEvents {
  studio::StudioStore& store;
  std::string session;
  EmitFn emit;
  const util::Clock& clock;
  std::vector<json::Value> events;
};
Result<json::Value> turn_push_event(TurnEvents& turn, json::Value event);
// A sub-agent run of the team tool keeps its own TurnEvents and pushes
// through turn_push_event; the install progress sink pushes one line:
// {"type": "install_progress", "text": line}.
Status emit_tool_progress(TurnEvents& turn, std::string_view line);

// A new session carrying a copy of `events` and ending with a "fork" event;
// the session record is written last, so a copy cut short stays unreachable.
Result<Session> fork_session(studio::StudioStore& store, const Session& source, const std::vector<json::Value>& events,
                             const std::optional<std::string>& at_event, const util::Clock& clock);

}  // namespace tessarix::studio_agent
