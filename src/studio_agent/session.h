// The stored conversation record: one "agent-session" row per session. Its
// content lives in the event log (events.h); this is only its title, how
// its turns are answered and what the assistant may do in it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.h"
#include "core/result.h"
#include "core/util/clock.h"
#include "src/studio_agent/values.h"
#include "studio-core/store/store.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kSessionKind = "agent-session";
inline constexpr std::string_view kNewSessionTitle = "新对话";
inline constexpr std::string_view kInvalidSessionIdText = "无效的会话 ID";
inline constexpr std::string_view kNoSessionText = "找不到会话";
inline constexpr std::string_view kDeletedSessionText = "该会话已删除";

struct Session {
  std::string id;
  std::string title;
  std::int64_t updated = 0;
  std::optional<std::string> workflow;
  SessionPermission permission = SessionPermission::confirm;
  std::optional<ExternalKind> external;
  std::optional<ExternalModel> external_model;
  bool use_remote = false;
  std::optional<std::string> instructions;
  bool archived = false;
  bool operator==(const Session&) const = default;
};

const json::Record<Session>& session_record();
Result<Session> read_session(std::string_view text);
Result<std::string> write_session(const Session& s);
// The form the front end gets: the stored keys, absent optionals left out.
json::Value session_json(const Session& s);

std::int64_t now_ms(const util::Clock& clock);

Status put_session(studio::StudioStore& store, const Session& s);
Result<std::optional<Session>> get_session(studio::StudioStore& store, const std::string& id);
// "无效的会话 ID" unless the id is UUID text; "找不到会话" when not stored.
Result<Session> load_session(studio::StudioStore& store, const std::string& id);
// The same for what changes a session or runs in it: a deleted one still
// opens, but takes no turn, title or setting ("该会话已删除").
Result<Session> load_live_session(studio::StudioStore& store, const std::string& id);

// One readable session, or the record that did not read.
struct SessionRow {
  std::string id;
  Result<Session> session;
};
// Newest stored row first; an unreadable row is kept as its error.
Result<std::vector<SessionRow>> list_session_rows(studio::StudioStore& store);

// Reads the stored session, lets `change` set its own fields and writes it
// back in one transaction, so a change made meanwhile by another action
// (a rename during a turn) is never undone by a stale copy.
Result<Session> update_session(studio::StudioStore& store, const std::string& id,
                               const std::function<Status(Session&)>& change);

// What a built-in turn writes when it starts: a title from the first line
// of the message while the title is still "新对话", and `updated`.
Result<Session> touch_session_for_turn(studio::StudioStore& store, const std::string& id, std::string_view message,
                                       const util::Clock& clock);

}  // namespace tessarix::studio_agent

namespace tessarix::json {
template <>
struct Codec<studio_agent::Session> : RecordCodec<studio_agent::Session, &studio_agent::session_record> {};
}  // namespace tessarix::json
