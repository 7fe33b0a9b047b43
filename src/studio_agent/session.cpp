/*
 * Reads, writes and changes the stored session records. One record description drives both the
 * stored text and the JSON given to the front end, so the two share their keys. Loading comes in
 * steps: get_session allows a missing row, load_session turns that into an error, and
 * load_live_session also refuses an archived one. Changes to an existing session belong in
 * update_session, which rereads the row inside a transaction.
 */
#include "src/studio_agent/session.h"

#include "src/studio_agent/text.h"

namespace tessarix::studio_agent {

// Built once on first use and kept for the life of the process. The order of the fields is the
// order in which they are written, and each omit_when_default belongs to the field just before it.
const json::Record<Session>& session_record() {
  static const auto* r = [] {
    auto* rec = new json::Record<Session>("Session");
    rec->required("id", &Session::id)
        .required("title", &Session::title)
        .required("updated", &Session::updated)
        .optional("workflow", &Session::workflow)
        .omit_when_default()
        .defaulted("permission", &Session::permission)
        .optional("external", &Session::external)
        .omit_when_default()
        .optional("external_model", &Session::external_model)
        .omit_when_default()
        .defaulted("use_remote", &Session::use_remote)
        .optional("instructions", &Session::instructions)
        .omit_when_default()
        .defaulted("archived", &Session::archived)
        .keyed_only();
    return rec;
  }();
  return *r;
}

Result<Session> read_session(std::string_view text) { return json::read_text<Session>(text); }
Result<std::string> write_session(const Session& s) { return json::try_write_text(s); }

json::Value session_json(const Session& s) {
  // Written by the record, so the reply has exactly the stored keys.
  auto v = json::to_value(s);
  // A session that cannot be written gives an empty object rather than an error.
  return v.ok() ? std::move(*v) : json::Value::object();
}

std::int64_t now_ms(const util::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

// Writes the whole record as given, so a copy read earlier would overwrite newer fields;
// update_session avoids that.
Status put_session(studio::StudioStore& store, const Session& s) {
  return studio::put_record(store, kSessionKind, s.id, s, write_session);
}

Result<std::optional<Session>> get_session(studio::StudioStore& store, const std::string& id) {
  return studio::get_record<Session>(store, kSessionKind, id, read_session);
}

Result<Session> load_session(studio::StudioStore& store, const std::string& id) {
  // Checked before the store is asked, so a malformed id and an unknown one get different
  // messages.
  if (!is_uuid_any_form(id)) return Error(std::string(kInvalidSessionIdText));
  TX_ASSIGN_OR_RETURN(auto found, get_session(store, id));
  if (!found) return Error(std::string(kNoSessionText));
  return std::move(*found);
}

Result<Session> load_live_session(studio::StudioStore& store, const std::string& id) {
  TX_ASSIGN_OR_RETURN(Session s, load_session(store, id));
  if (s.archived) return Error(std::string(kDeletedSessionText));
  return s;
}

Result<std::vector<SessionRow>> list_session_rows(studio::StudioStore& store) {
  std::vector<SessionRow> rows;
  TX_TRY(store.list_entries(kSessionKind, [&](std::string_view id, std::string_view text) -> Status {
    // The read error is stored in the row and the callback still succeeds, so one bad record does
    // not end the listing.
    rows.push_back(SessionRow{std::string(id), read_session(text)});
    return {};
  }));
  return rows;
}

// `change` may refuse by returning an error; this leaves before the upsert. An archived session is
// not refused here, so callers that must not touch one have to check it themselves.
Result<Session> update_session(studio::StudioStore& store, const std::string& id,
                               const std::function<Status(Session&)>& change) {
  if (!is_uuid_any_form(id)) return Error(std::string(kInvalidSessionIdText));
  // Filled as the last step of the transaction, which is why it can be dereferenced once that has
  // succeeded.
  std::optional<Session> written;
  TX_TRY(store.transaction([&](studio::Connection& conn) -> Status {
    // Queried through the transaction's own connection, so the read and the write below belong
    // together.
    TX_ASSIGN_OR_RETURN(auto rows, conn.query("SELECT data FROM records WHERE kind=?1 AND id=?2",
                                              {std::string(kSessionKind), id}));
    if (rows.empty()) return Error(std::string(kNoSessionText));
    TX_ASSIGN_OR_RETURN(Session s, read_session(rows.front().front()));
    TX_TRY(change(s));
    TX_ASSIGN_OR_RETURN(std::string text, write_session(s));
    TX_TRY(conn.upsert(kSessionKind, id, text));
    written = std::move(s);
    return {};
  }));
  return std::move(*written);
}

Result<Session> touch_session_for_turn(studio::StudioStore& store, const std::string& id, std::string_view message,
                                       const util::Clock& clock) {
  return update_session(store, id, [&](Session& s) -> Status {
    // Without a line break find gives npos and substr takes the whole message. "hello\nworld"
    // gives "hello"; a line of 40 characters is cut to 28. A title that is no longer the default
    // is kept.
    if (s.title == kNewSessionTitle) s.title = first_chars(message.substr(0, message.find('\n')), 28);
    s.updated = now_ms(clock);
    return {};
  });
}

}  // namespace tessarix::studio_agent
