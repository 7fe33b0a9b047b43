/*
 * Runs a workflow install and its trial inside a conversation, and keeps the stored row that lets
 * an unfinished trial start later. Manual runs and automatic trials both pass through
 * start_conversation_install, which claims the run, takes the workflow flag and clears the pending
 * row before run_install_follow_up does the work. That function reports its steps as session
 * events and may save a new pending row. The ticket in a row ties an automatic start to the exact
 * record that was picked. The actions that change or drop a waiting trial hold the agent's run
 * lock across their busy check and their writes.
 */
#include "src/studio_agent/setup_actions.h"

#include "core/json/record.h"
#include "core/util/uuid.h"
#include "src/studio_agent/approval.h"
#include "src/studio_agent/events.h"
#include "src/studio_agent/studio_tools.h"
#include "src/studio_agent/text.h"
#include "studio-core/engines/runtime_select.h"
#include "studio-core/install/node_install.h"
#include "studio-core/install/workflow_actions.h"
#include "studio-core/install/workflow_trial.h"

namespace tessarix::studio_agent {

namespace {

const json::Value& arg(const json::Value& args, const char* key) { return action_arg(args, key); }

// Gives an empty string for a non-object event and for a missing or non-string type, so callers
// can compare without checking the shape first.
std::string event_type(const json::Value& e) {
  if (!e.is_object()) return {};
  auto t = e.find("type");
  return t != e.end() && t->is_string() ? t->get<std::string>() : std::string();
}

// What the follow-up is handed: the claimed run's stop, the flag it clears
// at its end, and where its events go.
struct FollowUp {
  std::string session_id;
  Session session;
  InstallationFollowUp installation;
  std::shared_ptr<studio::Studio> studio;
  EmitFn emit;
  // Held by reference, so the clock must outlive the follow-up, which runs to its end inside the
  // caller's call.
  const util::Clock& clock;
  std::shared_ptr<ActiveRun> run;
  // Owned here so that the flag is given up when the follow-up's parameter is destroyed, on early
  // error returns as well.
  std::optional<studio::WorkflowBusyGuard> flag;
  // Only its presence matters past the ticket check: it turns on the recheck line and the owner
  // question, and turns off waiting again.
  std::optional<std::string> expected_ticket;
  bool install_nodes = false;
};

// A failed node install or trial becomes an outcome in an ok result. An error result comes from a
// store access, an event push or the owner question, and it leaves before the closing install_end
// has been pushed successfully.
Result<json::Value> run_install_follow_up(FollowUp f) {
  auto& store = f.studio->store();
  auto push = [&](json::Value event) -> Status {
    TX_TRY(emit_agent_event(store, f.emit, f.session_id, std::move(event), f.clock));
    return {};
  };
  auto cancelled = [run = f.run] { return run->cancel_signal.cancelled(); };
  auto progress = [&](std::string_view line) -> Status {
    return push(json::Value{{"type", "install_progress"}, {"text", std::string(line)}});
  };

  TX_ASSIGN_OR_RETURN(auto events, list_session_events(store, f.session_id));
  // Works on the event list read before this install's own install_start is pushed, so the new
  // start cannot be taken for an interrupted one.
  TX_TRY(close_interrupted_markers(store, f.session_id, events, f.clock));
  const std::string title = f.installation.title;
  TX_TRY(update_session(store, f.session_id, [&](Session& s) -> Status {
    // Only the default title is replaced. A second install in the same session therefore keeps the
    // title the first one set.
    if (s.title == kNewSessionTitle) s.title = "安装 " + first_chars(title, 32);
    s.updated = now_ms(f.clock);
    return {};
  }));
  // The installation carried by this event is what latest_install_record reads back when a later
  // setup_run names no workflow.
  TX_TRY(push(json::Value{
      {"type", "install_start"}, {"installation", serialize_install_follow_up(f.installation)}, {"standalone", true}}));
  if (f.expected_ticket) TX_TRY(progress(kTextAutoRecheck));

  const std::string& workflow = f.installation.workflow;
  // An automatic trial runs the workflow as run_workflow would: where the
  // session's permission asks the owner for that run, it asks here too.
  if (f.expected_ticket && !auto_approves_run_workflow(f.session.permission, workflow)) {
    // The run claim and the workflow flag are already held here and stay taken until the owner
    // answers, the wait times out or the run is stopped.
    auto allowed = ask_owner(*f.run, push, "run_workflow",
                             json::Value{{"workflow_id", workflow},
                                         {"workflow_name", f.installation.title},
                                         {"installation", serialize_install_follow_up(f.installation)}});
    // A stop during the question may surface as an error; it is then reported as a cancelled
    // trial, while other errors end the call.
    if (!allowed.ok() && !cancelled()) return std::move(allowed).error();
    if (!allowed.ok() || *allowed != OwnerAnswer::allowed) {
      // An error result gets this far only with the run stopped, so testing cancelled() first
      // keeps *allowed from being read when it holds no value.
      const std::string text(cancelled()                                 ? kTextTrialStopped
                             : *allowed == OwnerAnswer::timed_out ? kTextTrialTimedOut
                                                                  : kTextTrialRefused);
      TX_TRY(push(json::Value{{"type", "install_end"}, {"outcome", "cancelled"}, {"text", text}, {"standalone", true}}));
      return json::Value{{"outcome", "cancelled"}};
    }
  }
  // A node install that fails skips the trial.
  bool ran_trial = true;
  // Only a starting value. Either the node failure or the trial's result replaces it, because
  // ran_trial turns false just where the node error is stored.
  Result<studio::Job> job = Error("");
  if (f.install_nodes) {
    if (auto nodes = studio::install_workflow_nodes(f.studio, workflow, f.installation.inputs, cancelled, progress);
        !nodes.ok()) {
      job = std::move(nodes).error();
      ran_trial = false;
    }
  }
  if (ran_trial)
    job = studio::prepare_and_run_workflow(f.studio, f.session_id, workflow, f.installation.inputs, cancelled, progress);

  std::string outcome;
  std::string text;
  if (job.ok()) {
    outcome = "completed";
    // On success the summary goes into this event and text stays empty, so install_end carries the
    // outcome alone.
    TX_TRY(push(json::Value{{"type", "install_result"},
                            {"job", job->id},
                            {"text", "工作流已跑通，生成 " + std::to_string(job->outputs.size()) + " 个结果。"}}));
  } else {
    text = job.error().chain();
    // Tested before the dependencies, so a stopped run leaves no pending trial even when files are
    // still missing.
    if (cancelled()) {
      outcome = "cancelled";
    } else if (ran_trial && !f.expected_ticket &&
               should_wait_for_dependencies(
                   studio::analyze_workflow_dependencies(*f.studio, workflow, f.installation.inputs))) {
      // The analysis is made after the failed attempt and so counts what this call already
      // installed. A new ticket is drawn for each save, so one read from an earlier row no longer
      // matches.
      TX_TRY(save_pending_trial(store, f.session_id,
                                studio::PendingTrial{f.session_id, util::uuid_v4(), f.installation}));
      outcome = "waiting";
      text += kTextWaitingSuffix;
    } else {
      // A failed automatic trial or node install never waits again.
      outcome = "blocked";
    }
  }
  TX_TRY(push(json::Value{{"type", "install_end"}, {"outcome", outcome}, {"text", text}, {"standalone", true}}));
  return json::Value{{"outcome", outcome}};
}

// Compares ranks instead of values: a permission ranked at or above confirm may install.
bool may_install(SessionPermission p) { return permission_level(p) >= permission_level(SessionPermission::confirm); }

}  // namespace

// Walks the events backwards, so the first usable install_start is the newest. If its installation
// does not parse, that is an error; the search does not fall back to an older one.
Result<std::optional<InstallationFollowUp>> latest_install_record(studio::StudioStore& store, const Session& session,
                                                                  const std::vector<json::Value>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (event_type(*it) != "install_start") continue;
    auto installation = it->find("installation");
    if (installation == it->end() || !installation->is_object()) continue;
    TX_ASSIGN_OR_RETURN(auto record, json::read_json<studio::InstallationFollowUp>(*installation));
    return std::optional(std::move(record));
  }
  if (!session.workflow) return std::optional<InstallationFollowUp>();
  TX_ASSIGN_OR_RETURN(auto stored, store.get(kInstallInputsKind, session.id));
  // Without a stored row the inputs keep their defaults, but a row that exists and cannot be read
  // is an error.
  studio::RunInputs inputs;
  if (stored) {
    TX_ASSIGN_OR_RETURN(inputs, studio::read_run_inputs_text(*stored));
  }
  return std::optional(InstallationFollowUp{*session.workflow, session.title, std::move(inputs)});
}

// Empty both when the session has no row and when its row was cleared.
Result<std::optional<studio::PendingTrial>> get_pending_trial(studio::StudioStore& store, const std::string& session) {
  TX_ASSIGN_OR_RETURN(auto text, store.get(kPendingTrialKind, session));
  if (!text) return std::optional<studio::PendingTrial>();
  return studio::read_pending_trial(*text);
}

// The row is keyed by session, so a save replaces the earlier trial and a session has at most one
// waiting.
Status save_pending_trial(studio::StudioStore& store, const std::string& session, const studio::PendingTrial& trial) {
  return store.put(kPendingTrialKind, session, [&] { return studio::write_pending_trial(trial); });
}

// Writes null over the row and does not delete it. The row is created if there was none, and
// list_pending_trials then yields an empty entry for it.
Status clear_pending_trial(studio::StudioStore& store, const std::string& session) {
  return store.put_text(kPendingTrialKind, session, "null");
}

Result<std::vector<std::optional<studio::PendingTrial>>> list_pending_trials(studio::StudioStore& store) {
  std::vector<std::optional<studio::PendingTrial>> out;
  TX_TRY(store.list(kPendingTrialKind, [&](std::string_view data) -> Status {
    TX_ASSIGN_OR_RETURN(auto trial, studio::read_pending_trial(data));
    out.push_back(std::move(trial));
    return {};
  }));
  return out;
}

// A failed or non-runnable report never waits. After that the packs decide first, and the
// resources count only when no pack is missing: packs {installed} with files {ready, missing} give
// true, while packs {installed, broken} give false whatever the files are.
bool should_wait_for_dependencies(const Result<studio::DependencyReport>& report) {
  if (!report.ok() || !report->runnable) return false;
  bool node_missing = false;
  for (const auto& pack : report->node_packs) {
    if (pack.status != "installed" && pack.status != "missing") return false;
    // Only noted here, because returning true at once would skip a later pack whose status rules
    // the wait out.
    if (pack.status == "missing") node_missing = true;
  }
  if (node_missing) return true;
  for (const auto& r : report->resources)
    if (r.status != "ready") return true;
  return false;
}

// The claim and the flag are local guards, so each refusal on the way gives back what was taken
// before it.
Result<json::Value> start_conversation_install(StudioAgent& agent, const AgentDesk& desk,
                                               const std::shared_ptr<studio::Studio>& studio,
                                               ConversationInstallRequest request) {
  const std::string id = request.session.id;
  TX_ASSIGN_OR_RETURN(RunGuard claim, agent.claim_session_run(id));
  auto& store = studio->store();
  // Loaded again under the claim, so the permission checked is the stored one and not the copy in
  // the request.
  TX_ASSIGN_OR_RETURN(Session session, load_live_session(store, id));
  if (!may_install(session.permission)) return Error(std::string(kTextViewOnly));

  // Declared outside the block so that the flag outlives the operation lock, which covers just the
  // busy check and the taking of the flag.
  std::optional<studio::WorkflowBusyGuard> flag;
  {
    TX_ASSIGN_OR_RETURN(auto held, lock_operation(desk.worker.operation_lock, claim.run()->cancel_signal));
    if (desk.worker.busy_state) TX_TRY(desk.worker.busy_state());
    TX_ASSIGN_OR_RETURN(auto guard, studio::workflow_busy_guard(studio));
    flag.emplace(std::move(guard));
  }
  // Compared with the claim held. The actions that change or drop a waiting trial refuse a busy
  // session, so the row checked here is the one cleared below.
  if (request.expected_ticket) {
    TX_ASSIGN_OR_RETURN(auto pending, get_pending_trial(store, id));
    if (!pending || pending->ticket != *request.expected_ticket) return json::Value(nullptr);
  }
  // Cleared before the run, because run_install_follow_up may save a new waiting trial that a
  // later clear would wipe. A manual run drops an earlier waiting trial the same way.
  TX_TRY(clear_pending_trial(store, id));
  // The claim stays in this frame until the follow-up returns; the follow-up gets the shared run
  // for its stop signal.
  return run_install_follow_up(FollowUp{id, session, std::move(request.installation), studio, desk.emit, *desk.clock,
                                        claim.run(), std::move(flag), std::move(request.expected_ticket),
                                        request.install_nodes});
}

// A workflow given as text is taken with the inputs from args; otherwise the conversation's latest
// install is repeated.
Result<json::Value> setup_run_action(StudioAgent& agent, const AgentDesk& desk,
                                     const std::shared_ptr<studio::Studio>& studio, const json::Value& args) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(args, "session"));
  auto& store = studio->store();
  TX_ASSIGN_OR_RETURN(Session session, load_live_session(store, id));
  InstallationFollowUp installation;
  if (const auto& w = arg(args, "workflow"); w.is_string()) {
    installation.workflow = w.get<std::string>();
    TX_ASSIGN_OR_RETURN(installation.inputs, studio::read_run_inputs(arg(args, "inputs")));
    TX_ASSIGN_OR_RETURN(auto report,
                        studio::analyze_workflow_dependencies(*studio, installation.workflow, installation.inputs));
    // The analysis supplies the title, and its error for an unknown workflow ends the action
    // before a run is claimed.
    installation.title = report.name;
  } else {
    TX_ASSIGN_OR_RETURN(auto events, list_session_events(store, id));
    TX_ASSIGN_OR_RETURN(auto latest, latest_install_record(store, session, events));
    if (!latest) return Error(std::string(kTextNoInstallRecord));
    installation = std::move(*latest);
  }
  // Node installation needs a JSON true. The absent ticket marks a manual run, which asks no owner
  // question and may end in waiting.
  return start_conversation_install(
      agent, desk, studio,
      ConversationInstallRequest{std::move(session), std::move(installation), arg(args, "installNodes") == true,
                                 std::nullopt});
}

// Looks through the rows of all sessions, since several conversations may wait for the same
// workflow.
Result<json::Value> setup_update_inputs_action(StudioAgent& agent, studio::Studio& studio, const json::Value& args) {
  TX_ASSIGN_OR_RETURN(std::string workflow, required_text(args, "workflow"));
  TX_ASSIGN_OR_RETURN(studio::RunInputs inputs, studio::read_run_inputs(arg(args, "inputs")));
  auto& store = studio.store();
  // Held from the busy checks through the writes: no trial of these
  // sessions starts its run meanwhile.
  auto held = agent.lock_runs();
  TX_ASSIGN_OR_RETURN(auto trials, list_pending_trials(store));
  for (auto& trial : trials) {
    if (!trial || trial->installation.workflow != workflow || trial->installation.inputs == inputs) continue;
    // Asked only for rows that would change, so a busy session whose inputs already match does not
    // refuse the update.
    if (agent.busy_locked(held, trial->session)) return Error(std::string(kTextInstallRunning));
    trial->installation.inputs = inputs;
    // An automatic trial already picked with the old inputs now fails its ticket check and starts
    // nothing.
    trial->ticket = util::uuid_v4();
    TX_TRY(save_pending_trial(store, trial->session, *trial));
  }
  return json::Value::object();
}

Result<json::Value> setup_cancel_waiting_action(StudioAgent& agent, const AgentDesk& desk, studio::Studio& studio,
                                                const json::Value& args) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(args, "session"));
  TX_ASSIGN_OR_RETURN(std::string workflow, required_text(args, "workflow"));
  auto& store = studio.store();
  auto held = agent.lock_runs();
  if (agent.busy_locked(held, id)) return Error(std::string(kTextTrialStarted));
  TX_ASSIGN_OR_RETURN(auto pending, get_pending_trial(store, id));
  // A cancel that names another workflow leaves the row alone and still answers with an empty
  // object, but writes no event.
  if (!pending || pending->installation.workflow != workflow) return json::Value::object();
  TX_TRY(clear_pending_trial(store, id));
  TX_TRY(emit_agent_event(store, desk.emit, id,
                          json::Value{{"type", "install_wait_cancelled"}, {"text", std::string(kTextWaitCancelled)}},
                          *desk.clock));
  return json::Value::object();
}

// Starts at most one trial per call: the first in list order whose dependencies are satisfied and
// whose session may install. Null means that nothing was started.
Result<json::Value> setup_auto_trial_action(StudioAgent& agent, const AgentDesk& desk,
                                            const std::shared_ptr<studio::Studio>& studio) {
  auto& store = studio->store();
  TX_ASSIGN_OR_RETURN(auto trials, list_pending_trials(store));
  // Cleared rows stay in the list as empty entries, so a non-empty list does not mean that a trial
  // waits.
  if (std::none_of(trials.begin(), trials.end(), [](const auto& t) { return t.has_value(); })) return json::Value();
  // An early way out that claims nothing; start_conversation_install makes the binding claim and
  // repeats the worker check.
  if (agent.any_running()) return json::Value();
  TX_ASSIGN_OR_RETURN(bool idle, studio::studio_idle_probe(*studio));
  if (!idle) return json::Value();
  // A busy worker is an ordinary reason to try later, so its error becomes null here, where
  // setup_run would return it.
  if (desk.worker.busy_state && !desk.worker.busy_state().ok()) return json::Value();
  for (auto& trial : trials) {
    if (!trial) continue;
    TX_ASSIGN_OR_RETURN(auto report, studio::analyze_workflow_dependencies(*studio, trial->installation.workflow,
                                                                           trial->installation.inputs));
    if (!studio::dependencies_satisfied(report)) continue;
    TX_ASSIGN_OR_RETURN(Session session, load_session(store, trial->session));
    // Sessions that may install start their trial; the follow-up asks the
    // owner before the run where their permission asks for one.
    if (!may_install(session.permission)) continue;
    // The ticket goes along so that a row changed since the list was read is noticed. Nodes are
    // not installed, as the dependencies were just found satisfied.
    return start_conversation_install(
        agent, desk, studio,
        ConversationInstallRequest{std::move(session), std::move(trial->installation), false,
                                   std::move(trial->ticket)});
  }
  return json::Value();
}

}  // namespace tessarix::studio_agent
