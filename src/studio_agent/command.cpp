/*
 * Answers the assistant's actions by name. `studio_agent_dispatch` first tries a small table of
 * actions that reach a running turn, and only then opens the studio and picks from the table of
 * actions that work on it through a `Call`. Session actions that cannot run beside a turn take the
 * agent's run lock, refuse while the session is busy and keep the lock until their write is done,
 * so the busy answer still holds when the record changes. Errors go back to the dispatcher, which
 * gives a full disk one common form.
 */
#include "src/studio_agent/command.h"

#include <algorithm>
#include <cstdlib>

#include "core/util/uuid.h"
#include "src/studio_agent/compaction.h"
#include "src/studio_agent/external.h"
#include "src/studio_agent/external_models.h"
#include "src/studio_agent/external_turn.h"
#include "src/studio_agent/harness.h"
#include "src/studio_agent/run_action.h"
#include "src/studio_agent/session.h"
#include "src/studio_agent/setup_actions.h"
#include "src/studio_agent/text.h"
#include "src/studio_agent/workspace.h"
#include "studio-core/records/records.h"
#include "studio-core/store/disk_full.h"

namespace tessarix::studio_agent {
namespace fs = std::filesystem;

namespace {

// A fixed id makes the conversion a one-time step: a session stored under it means the work is
// done.
constexpr std::string_view kLegacySessionId = "e0fb873d-0e62-4d32-a647-ba315a33f633";
constexpr std::string_view kLegacyTitle = "历史对话";

const json::Value& arg(const json::Value& args, const char* key) { return action_arg(args, key); }

// The optional-string rule: only a string counts, trimmed.
std::optional<std::string> optional_text(const json::Value& args, const char* key) {
  // A blank string gives an empty text, not nothing: "  " yields "", while a number, null or a
  // missing key yields nullopt. Callers decide what empty means.
  const auto& v = arg(args, key);
  if (!v.is_string()) return std::nullopt;
  return std::string(trim(v.get_ref<const std::string&>()));
}

json::Value empty_object() { return json::Value::object(); }

// What every action works on: the opened studio and the desk.
struct Call {
  // Holds references only, so it is good for one dispatch and must not be kept. Actions whose work
  // may need to own the studio are passed `shared_studio`; the rest use `studio`, the same object.
  StudioAgent& agent;
  const AgentDesk& desk;
  const std::shared_ptr<studio::Studio>& shared_studio;
  studio::Studio& studio;
  const json::Value& args;
  studio::StudioStore& store() { return studio.store(); }
  const util::Clock& clock() { return *desk.clock; }
};

Error busy_error(std::string_view text) { return Error(std::string(text)); }

bool type_is(const json::Value& event, std::string_view type) {
  const json::Value& t = action_arg(event, "type");
  return t.is_string() && t.get_ref<const std::string&>() == type;
}

// The newest turn marker of the log is a start without its end.
bool turn_left_open(const std::vector<json::Value>& events) {
  // Read from the end, since the last marker decides: start, user, assistant gives true; with an
  // end after them it gives false, as does a log without markers.
  for (auto e = events.rbegin(); e != events.rend(); ++e) {
    if (type_is(*e, "turn_end")) return false;
    if (type_is(*e, "turn_start")) return true;
  }
  return false;
}

// --- Sessions ---

// Converts the single chat of earlier versions once; the session record is
// written last, so a conversion cut short runs again at the next list.
Status migrate_legacy_conversation(Call& c) {
  // The session record is the mark of a finished conversion, so it is looked for before anything
  // else is read.
  TX_ASSIGN_OR_RETURN(auto existing, c.store().get(kSessionKind, kLegacySessionId));
  if (existing) return {};
  TX_ASSIGN_OR_RETURN(auto history_text, c.store().get("chat", "active"));
  if (!history_text) return {};
  // A history that no longer reads is left as it is: it must not keep the
  // owner's other conversations from listing.
  auto history = studio::read_chat_messages(*history_text);
  if (!history.ok() || history->empty()) return {};
  const std::int64_t now = now_ms(c.clock());
  const std::string kind = event_kind(kLegacySessionId);
  // The index counts skipped messages too: user, system, assistant give `legacy-0` and `legacy-2`.
  // A second run over the same history therefore writes the same ids.
  for (std::size_t i = 0; i < history->size(); ++i) {
    const auto& m = (*history)[i];
    if (m.role != "user" && m.role != "assistant") continue;
    const std::string id = "legacy-" + std::to_string(i);
    TX_TRY(c.store().put_text(kind, id,
                              json::write(json::Value{{"id", id}, {"type", m.role}, {"text", m.content}, {"time", now}})));
  }
  Session legacy;
  legacy.id = std::string(kLegacySessionId);
  legacy.title = std::string(kLegacyTitle);
  legacy.updated = now;
  return put_session(c.store(), legacy);
}

Result<json::Value> list_action(Call& c) {
  // Held across the conversion as well, so two lists at once do not both convert.
  auto held = c.agent.lock_runs();
  TX_TRY(migrate_legacy_conversation(c));
  TX_ASSIGN_OR_RETURN(auto rows, list_session_rows(c.store()));
  std::vector<Session> sessions;
  json::Value unreadable = json::Value::array();
  for (auto& row : rows) {
    // A session that cannot be read becomes an entry with its error, placed after the sorted ones,
    // instead of failing the whole list.
    if (!row.session.ok()) {
      unreadable.push_back(json::Value{{"id", row.id}, {"title", "无法读取的会话"}, {"error", row.session.error().chain()}});
      continue;
    }
    if (!row.session->archived) sessions.push_back(std::move(*row.session));
  }
  // Newest first; equal times keep the store's order, so times 5, 9, 5 come out as 9, first 5,
  // second 5.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Session& a, const Session& b) { return a.updated > b.updated; });
  json::Value out = json::Value::array();
  for (const auto& s : sessions) out.push_back(session_json(s));
  for (auto& u : unreadable) out.push_back(std::move(u));
  return out;
}

Result<json::Value> new_action(Call& c) {
  Session s;
  s.id = util::uuid_v4();
  s.title = std::string(kNewSessionTitle);
  s.updated = now_ms(c.clock());
  // The session is stored before the provider is looked at, so a provider that cannot be resolved
  // still leaves a usable session.
  TX_TRY(put_session(c.store(), s));
  // A session starts on the model the page shows; a caller that names
  // none gets the remote model whenever a key is saved.
  const json::Value& shown = action_arg(c.args, "use_remote");
  auto view = resolve_provider_view(c.store(), c.desk.provider);
  // Only an explicit false keeps the session off the remote model; a missing value arrives as
  // null, which differs from false.
  if (shown != false && view.ok() && !is_blank(view->api_key.view())) {
    TX_ASSIGN_OR_RETURN(s, update_session(c.store(), s.id, [](Session& stored) -> Status {
                          stored.use_remote = true;
                          return {};
                        }));
  }
  return session_json(s);
}

Result<json::Value> open_action(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(c.args, "session"));
  TX_ASSIGN_OR_RETURN(Session s, load_session(c.store(), id));
  // Log, busy state and closing are handled under one lock, so a turn cannot start between reading
  // the log and calling it interrupted.
  auto held = c.agent.lock_runs();
  // A long log is answered with its stored texts, each checked but not
  // read into a value.
  TX_ASSIGN_OR_RETURN(StoredLog log, list_session_event_texts(c.store(), id));
  bool running = c.agent.busy_locked(held, id);
  if (!running) {
    // Taking the reason removes it, which is why a failed close has to note it again.
    auto reason = c.agent.take_cut(id);
    // The log was read first: a full disk that refuses the closing event
    // still lets the conversation be read, and the reason waits for the
    // next open.
    Status closed = close_interrupted_markers(c.store(), id, log, c.clock(), reason);
    if (!closed.ok()) {
      if (reason) c.agent.note_cut(id, *reason);
      if (!studio::is_disk_full(closed.error())) return std::move(closed).error();
    }
  }
  // Everything shared has been read by now, and building the reply of a long log need not hold up
  // other runs.
  held.unlock();
  return json::Value{{"session", session_json(s)}, {"events", log.take_array()}, {"running", running}};
}

Result<json::Value> fork_action(Call& c, bool at) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(c.args, "session"));
  std::optional<std::string> at_event;
  if (at) {
    TX_ASSIGN_OR_RETURN(std::string e, required_text(c.args, "event_id"));
    at_event = std::move(e);
  }
  TX_ASSIGN_OR_RETURN(Session source, load_session(c.store(), id));
  auto held = c.agent.lock_runs();
  if (c.agent.busy_locked(held, id)) return busy_error("请先等待当前会话执行完毕。");
  TX_ASSIGN_OR_RETURN(auto events, list_session_events(c.store(), id));
  // An open turn of the source is closed first, so a plain fork copies a finished log.
  TX_TRY(close_interrupted_markers(c.store(), id, events, c.clock()));
  if (at_event) {
    // Take start, user A, reply B, end, start, user C. Branching at C drops the second start and C
    // and keeps four events; branching at B keeps three, and an end is added because the copied
    // turn is open.
    auto it = std::find_if(events.begin(), events.end(), [&](const json::Value& e) {
      auto eid = e.find("id");
      return eid != e.end() && eid->is_string() && eid->get_ref<const std::string&>() == *at_event;
    });
    if (it == events.end()) return Error("找不到指定的分支消息节点");
    if (type_is(*it, "user")) {
      // A branch at a question opens before it (and before its turn's
      // start), so the owner's next message is not a second one in a row.
      if (it != events.begin() && type_is(*(it - 1), "turn_start")) --it;
      events.erase(it, events.end());
    } else {
      events.erase(it + 1, events.end());
      // The copied turn ends at the chosen reply; nothing cut it short.
      if (turn_left_open(events))
        events.push_back(json::Value{{"id", util::uuid_v4()},
                                     {"time", now_ms(c.clock())},
                                     {"type", "turn_end"},
                                     {"outcome", "completed"},
                                     {"text", ""}});
    }
  }
  TX_ASSIGN_OR_RETURN(Session fork, fork_session(c.store(), source, events, at_event, c.clock()));
  return session_json(fork);
}

Result<json::Value> rename_action(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(c.args, "session"));
  TX_ASSIGN_OR_RETURN(std::string title, required_text(c.args, "title"));
  // Checks the session before the write; its value is not needed. No run lock is taken, so a title
  // can change during a turn.
  TX_TRY(load_live_session(c.store(), id));
  TX_ASSIGN_OR_RETURN(Session s, update_session(c.store(), id, [&](Session& stored) -> Status {
                        stored.title = first_chars(trim(title), 48);
                        stored.updated = now_ms(c.clock());
                        return {};
                      }));
  return session_json(s);
}

Result<json::Value> delete_action(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(c.args, "session"));
  auto held = c.agent.lock_runs();
  if (c.agent.busy_locked(held, id)) return busy_error("请先停止正在运行的会话再删除");
  TX_TRY(load_session(c.store(), id));
  TX_TRY(update_session(c.store(), id, [](Session& stored) -> Status {
    // The session is only hidden: its record stays, its events are not touched here, and
    // `list_action` leaves it out.
    stored.archived = true;
    return {};
  }));
  return json::Value{{"deleted", id}};
}

Result<json::Value> permission_action(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(c.args, "session"));
  auto permission = session_permission_arg(arg(c.args, "permission"));
  if (!permission.ok()) return Error("未知的会话权限").because(permission.error());
  auto held = c.agent.lock_runs();
  if (c.agent.busy_locked(held, id)) return busy_error("请等当前任务结束后再切换权限");
  TX_TRY(load_live_session(c.store(), id));
  TX_ASSIGN_OR_RETURN(Session s, update_session(c.store(), id, [&](Session& stored) -> Status {
                        // `updated` is left alone, so a change of permission does not move the
                        // session up the list.
                        stored.permission = *permission;
                        return {};
                      }));
  return session_json(s);
}

Result<json::Value> instructions_action(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(c.args, "session"));
  TX_TRY(load_live_session(c.store(), id));
  auto text = optional_text(c.args, "instructions");
  TX_ASSIGN_OR_RETURN(Session s, update_session(c.store(), id, [&](Session& stored) -> Status {
                        // A missing, non-string or blank value clears the instructions; "  be
                        // brief " is stored as "be brief".
                        stored.instructions = text && !text->empty() ? text : std::nullopt;
                        stored.updated = now_ms(c.clock());
                        return {};
                      }));
  return session_json(s);
}

Result<json::Value> select_external_action(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(c.args, "session"));
  std::optional<ExternalKind> kind;
  // No assistant is a valid choice and returns the session to a built-in engine; an unknown one is
  // an error.
  if (const auto& a = arg(c.args, "assistant"); !a.is_null()) {
    auto parsed = parse_external_kind(a);
    if (!parsed.ok()) return Error("未知的外部助手");
    kind = *parsed;
  }
  std::optional<std::string> model_id;
  if (const auto& m = arg(c.args, "model"); !m.is_null()) {
    if (!m.is_string()) return Error("无效的模型 ID");
    model_id = m.get<std::string>();
  }
  if (model_id && !kind) return Error("请先选择模型所属的助手");
  std::optional<ExternalModel> model;
  if (model_id) {
    // Only models the agent has already listed for this assistant are accepted, so the list has to
    // be fetched before a model can be chosen.
    model = c.agent.cached_model(*kind, *model_id);
    if (!model) return Error("模型不在助手已返回的列表中，请刷新模型后重试");
  }
  if (kind) {
    // The check runs before the run lock is taken, so a slow one does not hold up other sessions.
    auto ready = c.desk.require_external_cli ? c.desk.require_external_cli(*kind) : probe_external_status(*kind);
    if (!ready.ok()) return std::move(ready).error();
  }
  auto held = c.agent.lock_runs();
  if (c.agent.busy_locked(held, id)) return busy_error("请等当前会话执行完成再切换助手");
  TX_TRY(load_live_session(c.store(), id));
  TX_ASSIGN_OR_RETURN(Session s, update_session(c.store(), id, [&](Session& stored) -> Status {
                        // Both fields are replaced together, so an assistant chosen without a
                        // model drops the former model. Clearing the assistant keeps `use_remote`
                        // as it was.
                        stored.external = kind;
                        stored.external_model = model;
                        if (kind) stored.use_remote = false;
                        return {};
                      }));
  return session_json(s);
}

Result<json::Value> select_remote_action(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(c.args, "session"));
  // Only the boolean true switches on; a missing value or the string "true" switches off.
  const bool enabled = arg(c.args, "enabled") == true;
  auto held = c.agent.lock_runs();
  if (c.agent.busy_locked(held, id)) return busy_error("请等当前会话执行完成再切换模型");
  // The key matters only for switching on, so a session can leave the remote model even when the
  // provider cannot be resolved.
  if (enabled) {
    TX_ASSIGN_OR_RETURN(ProviderView view, resolve_provider_view(c.store(), c.desk.provider));
    if (is_blank(view.api_key.view())) return Error(std::string(kNeedKeyText));
  }
  TX_TRY(load_live_session(c.store(), id));
  TX_ASSIGN_OR_RETURN(Session s, update_session(c.store(), id, [&](Session& stored) -> Status {
                        // Either built-in engine replaces an outside assistant.
                        stored.use_remote = enabled;
                        stored.external.reset();
                        stored.external_model.reset();
                        return {};
                      }));
  return session_json(s);
}

// --- Compaction, harness, workspace ---

Result<json::Value> compact_action(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(c.args, "session"));
  auto held = c.agent.lock_runs();
  if (c.agent.busy_locked(held, id)) return busy_error("请先等待当前会话执行完毕再压缩上下文。");
  TX_ASSIGN_OR_RETURN(auto events, list_session_events(c.store(), id));
  // Closed before compacting, so that compaction works on a log without an unfinished turn.
  TX_TRY(close_interrupted_markers(c.store(), id, events, c.clock()));
  auto compacted = compact_session(c.store(), id, events, c.clock());
  // Too little to compact, but no turn can fit either: say what would help.
  if (!compacted.ok() && compacted.error().text() == kTooFewToCompactText)
    if (auto shortfall = context_shortfall(c.desk, c.studio, id)) return Error(std::move(*shortfall));
  TX_ASSIGN_OR_RETURN(auto event, std::move(compacted));
  // Sent only after the compaction has succeeded; a failure returns above and the page sees no
  // event.
  emit_turn_event_live(c.desk.emit, id, event);
  return event;
}

Result<json::Value> config_save_action(Call& c) {
  // Missing or non-string text saves as empty, which clears the global instructions. The reply
  // shows the trimmed text that was saved.
  std::string text = optional_text(c.args, "global_instructions").value_or("");
  TX_TRY(save_agent_config(c.store(), text));
  return json::Value{{"global_instructions", text}};
}

Result<json::Value> inspect_harness_action(Call& c) {
  // Reads without asking whether the session is busy, so it also answers during a turn; the log
  // may then end in an open one.
  TX_ASSIGN_OR_RETURN(std::string id, required_text(c.args, "session"));
  TX_ASSIGN_OR_RETURN(Session s, load_session(c.store(), id));
  TX_ASSIGN_OR_RETURN(auto events, list_session_events(c.store(), id));
  TX_ASSIGN_OR_RETURN(std::string global, load_harness_config(c.store()));
  TX_ASSIGN_OR_RETURN(fs::path workspace, ensure_session_workspace(c.studio.data_dir(), id));
  return harness_report(id, s, arg(c.args, "plugins"), arg(c.args, "mcpServer"), global, workspace, events);
}

Result<json::Value> open_workspace_action(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(c.args, "session"));
  // A session that does not load fails here, before a workspace is prepared for it.
  TX_TRY(load_session(c.store(), id));
  TX_ASSIGN_OR_RETURN(fs::path workspace, ensure_session_workspace(c.studio.data_dir(), id));
  if (!c.desk.open_folder) return Error("无法打开文件管理器");
  TX_TRY(c.desk.open_folder(workspace));
  return empty_object();
}

Result<json::Value> run_turn_action(Call& c) {
  auto ran = run_action(c.agent, c.desk, c.shared_studio, c.args);
  // The error is brought to the disk-full form first, since the test below asks for that form. The
  // noted reason is picked up by `take_cut` when the session is next opened.
  if (!ran.ok()) ran = studio::as_disk_full(std::move(ran).error());
  // A turn the full disk cut could not store its end: its reason is kept
  // for the interrupted turn's closing.
  if (!ran.ok() && studio::is_disk_full(ran.error()))
    if (const auto& id = arg(c.args, "session"); id.is_string()) c.agent.note_cut(id.get<std::string>(), ran.error().chain());
  return ran;
}

// --- The running turn, reached without opening the studio ---

Result<json::Value> stop_action(StudioAgent& agent, const json::Value& args) {
  TX_ASSIGN_OR_RETURN(std::string session, required_text(args, "session"));
  TX_TRY(agent.stop(session));
  return empty_object();
}

Result<json::Value> approve_action(StudioAgent& agent, const json::Value& args) {
  TX_ASSIGN_OR_RETURN(std::string session, required_text(args, "session"));
  // The run is looked up first: without one, that is the answer.
  if (!agent.busy(session)) return Error(std::string(kNoRunText));
  TX_ASSIGN_OR_RETURN(std::string request, required_text(args, "request"));
  const auto& allow = arg(args, "allow");
  // A missing or non-boolean `allow` is an error, not a refusal, so the question stays open for a
  // proper answer.
  if (!allow.is_boolean()) return Error(std::string(kMissingAllowText));
  TX_TRY(agent.approve(session, request, allow.get<bool>()));
  return empty_object();
}

using RunAction = Result<json::Value> (*)(StudioAgent&, const json::Value&);
using OpenedAction = Result<json::Value> (*)(Call&);

// The handler's pointer type is the parameter, so both tables share one row and one lookup
// although their handlers take different arguments.
template <class Action>
struct ActionRow {
  std::string_view name;
  Action act;
};

// The table's length is deduced from the array. An unknown name gives nullptr, which callers must
// test before calling.
template <class Action, std::size_t N>
Action find_action(const ActionRow<Action> (&table)[N], std::string_view name) {
  for (const auto& row : table)
    if (row.name == name) return row.act;
  return nullptr;
}

// Stopping and approving reach a running turn without opening the studio;
// every other action runs on the opened studio.
constexpr ActionRow<RunAction> kRunActions[] = {
    {"stop", stop_action},
    {"approve", approve_action},
};

// Lambdas without captures convert to plain function pointers, so short actions and argument
// adapters can stand in the table directly.
constexpr ActionRow<OpenedAction> kOpenedActions[] = {
    {"list", list_action},
    {"new", new_action},
    {"open", open_action},
    {"fork", [](Call& c) -> Result<json::Value> { return fork_action(c, false); }},
    {"fork_at", [](Call& c) -> Result<json::Value> { return fork_action(c, true); }},
    {"rename", rename_action},
    {"delete", delete_action},
    {"compact", compact_action},
    {"permission", permission_action},
    {"session_instructions", instructions_action},
    {"config_get",
     [](Call& c) -> Result<json::Value> {
       TX_ASSIGN_OR_RETURN(std::string global, load_harness_config(c.store()));
       return json::Value{{"global_instructions", global}};
     }},
    {"config_save", config_save_action},
    {"provider_get",
     [](Call& c) -> Result<json::Value> {
       TX_ASSIGN_OR_RETURN(ProviderView view, resolve_provider_view(c.store(), c.desk.provider));
       return provider_report(view);
     }},
    {"provider_save", [](Call& c) -> Result<json::Value> { return provider_save(c.store(), c.desk.provider, c.args); }},
    {"select_remote", select_remote_action},
    {"select_external", select_external_action},
    {"inspect_harness", inspect_harness_action},
    {"open_workspace", open_workspace_action},
    {"run", run_turn_action},
    {"external_status", [](Call&) -> Result<json::Value> { return external_status_json(); }},
    {"external_models",
     [](Call& c) -> Result<json::Value> { return list_external_models(c.agent, c.studio, arg(c.args, "assistant")); }},
    {"setup_run",
     [](Call& c) -> Result<json::Value> { return setup_run_action(c.agent, c.desk, c.shared_studio, c.args); }},
    {"setup_update_inputs",
     [](Call& c) -> Result<json::Value> { return setup_update_inputs_action(c.agent, c.studio, c.args); }},
    {"setup_cancel_waiting",
     [](Call& c) -> Result<json::Value> { return setup_cancel_waiting_action(c.agent, c.desk, c.studio, c.args); }},
    {"setup_auto_trial",
     [](Call& c) -> Result<json::Value> { return setup_auto_trial_action(c.agent, c.desk, c.shared_studio); }},
};

}  // namespace

const json::Value& action_arg(const json::Value& args, const char* key) {
  // A missing key gives a reference to this static null, which stays valid; a found one points
  // into `args` and lives only as long as it.
  static const json::Value kNull;
  if (!args.is_object()) return kNull;
  auto it = args.find(key);
  return it == args.end() ? kNull : *it;
}

Result<std::string> required_text(const json::Value& args, const char* key) {
  const auto& v = arg(args, key);
  if (!v.is_string() || is_blank(v.get_ref<const std::string&>())) return Error("缺少 " + std::string(key));
  // The text is returned as it came, blanks around it included; only an all-blank one is refused.
  return v.get<std::string>();
}

Result<json::Value> studio_agent_dispatch(StudioAgent& agent, const AgentDesk& desk, std::string_view action,
                                          const json::Value& args) {
  if (RunAction act = find_action(kRunActions, action)) return act(agent, args);
  TX_CHECK(desk.open_studio != nullptr, "the desk opens the studio");
  TX_ASSIGN_OR_RETURN(std::shared_ptr<studio::Studio> studio, desk.open_studio());
  Call call{agent, desk, studio, *studio, args};
  // Looked up after opening, so with an unknown action a studio that fails to open is the error
  // reported.
  OpenedAction act = find_action(kOpenedActions, action);
  if (!act) return Error(std::string(kUnknownActionText));
  auto reply = act(call);
  // A full disk reads the same whether the store or a file refused.
  if (!reply.ok()) return studio::as_disk_full(std::move(reply).error());
  return reply;
}

}  // namespace tessarix::studio_agent
