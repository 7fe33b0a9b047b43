/*
 * Gives the assistant its hold on the local studio: engine state and control, what a workflow
 * still lacks, and a rerun of the install the conversation follows up. The tool functions check
 * the call and the turn's state, ask the owner where engines or installs are touched, then hand
 * plain values to the task functions, which build the JSON answer. The retry does its work in
 * place, since it also needs the turn's worker lock, cancel signal and event list. Its steps are
 * ordered so that refusals come before the first install event.
 */
#include "src/studio_agent/studio_tools.h"

#include <chrono>

#include "core/json/reader.h"

#include "src/studio_agent/command.h"
#include "src/studio_agent/text.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/engines/engine_actions.h"
#include "studio-core/engines/runtime_select.h"
#include "studio-core/install/dependency_report.h"
#include "studio-core/install/workflow_actions.h"
#include "studio-core/install/workflow_trial.h"
#include "studio-core/jobs/snapshot.h"
#include "studio-core/tela/tela_engine.h"

namespace tessarix::studio_agent {

namespace {

const json::Value& member_or_null(const json::Value& v, const char* key) { return action_arg(v, key); }

// Keeps the analysis' order. A status other than exactly "ready" counts as missing, so the counts
// built on this list also cover resources in some state in between.
std::vector<studio::ResourceRequirement> not_ready(const studio::DependencyReport& report) {
  std::vector<studio::ResourceRequirement> out;
  for (const auto& r : report.resources)
    if (r.status != "ready") out.push_back(r);
  return out;
}

// The cut is clamped to the list's size: 25 entries with a count of 20 give 20, and 3 entries give
// 3. Callers report the full size next to the list, so a shortened one can be recognised.
json::Value first_entries(const std::vector<studio::ResourceRequirement>& entries, std::size_t count) {
  std::vector<studio::ResourceRequirement> kept(entries.begin(), entries.begin() + std::min(count, entries.size()));
  return studio::workflow_download_json(kept);
}

// A kind other than "comfy" starts the tela service, so callers must have checked the kind. A
// failed start returns before the studio is marked as in use.
Result<json::Value> start_engine(studio::Studio& studio, const std::string& kind) {
  TX_ASSIGN_OR_RETURN(json::Value info, kind == "comfy" ? studio::start_comfyui(studio, false)
                                                        : studio::start_tela_service(studio, std::nullopt));
  // The job runner takes queued jobs from here on, as after the page's start.
  studio.studio_in_use = true;
  return info;
}

}  // namespace

// Waits for the worker supervision's lock, giving way to a stop.
Result<std::unique_lock<std::timed_mutex>> lock_operation(std::timed_mutex* lock, const CancelSignal& cancel) {
  if (lock == nullptr) return std::unique_lock<std::timed_mutex>();
  std::unique_lock held(*lock, std::defer_lock);
  // Waits in slices of 20 ms so that a stop is noticed between two tries; a plain lock() would
  // block until the holder lets go.
  while (!held.try_lock_for(std::chrono::milliseconds(20)))
    if (cancel.cancelled()) return cancelled_error();
  // The lock may be won just as the stop comes in. Returning here destroys `held`, which releases
  // it again.
  if (cancel.cancelled()) return cancelled_error();
  return held;
}

// The inputs are written to text and parsed back so that they nest as JSON instead of as a quoted
// string. If either step fails, an empty object takes their place and the event can still be sent.
json::Value serialize_install_follow_up(const InstallationFollowUp& f) {
  auto inputs = studio::write_run_inputs(f.inputs);
  auto parsed = inputs.ok() ? json::parse(*inputs) : Result<json::Value>(Error(""));
  return json::Value{{"workflow", f.workflow},
                     {"title", f.title},
                     {"inputs", parsed.ok() ? *parsed : json::Value::object()}};
}

Result<json::Value> engine_status_task(studio::Studio& studio) {
  TX_ASSIGN_OR_RETURN(json::Value snapshot, studio::build_studio_snapshot(studio));
  // This refers into `snapshot`, which must stay alive and unchanged while the jobs are counted.
  const json::Value& jobs = member_or_null(snapshot, "jobs");
  std::size_t jobs_count = 0;
  // The jobs may be held as unparsed JSON text, which is parsed here just for its length:
  // "[{},{}]" counts 2. Text that doesn't parse or isn't an array leaves the count at 0.
  if (auto text = json::raw_json_text(jobs)) {
    auto parsed = json::parse(*text);
    if (parsed.ok() && parsed->is_array()) jobs_count = parsed->size();
  } else if (jobs.is_array()) {
    jobs_count = jobs.size();
  }
  return json::Value{{"engines", member_or_null(snapshot, "engines")},
                     {"runtimes", member_or_null(snapshot, "runtimes")},
                     {"hardware", member_or_null(snapshot, "hardware")},
                     {"jobs_count", jobs_count}};
}

// Analyses the workflow with empty run inputs, whereas inspect_installation_task uses those of the
// recorded install, so the two can answer differently for the same workflow.
Result<json::Value> workflow_readiness_task(studio::Studio& studio, const std::string& workflow_id) {
  TX_ASSIGN_OR_RETURN(studio::DependencyReport report,
                      studio::analyze_workflow_dependencies(studio, workflow_id, studio::RunInputs{}));
  auto missing = not_ready(report);
  return json::Value{{"workflow_id", workflow_id},
                     {"runnable", report.runnable},
                     {"blocker", report.blocker ? json::Value(*report.blocker) : json::Value()},
                     {"missing_count", missing.size()},
                     {"missing_resources", first_entries(missing, 20)},
                     {"packages", report.packages}};
}

// An action other than start, stop or restart falls through to detection, which ignores `kind`.
// control_engine_tool lets no unknown action get this far.
Result<json::Value> control_engine_task(studio::Studio& studio, const std::string& action, const std::string& kind) {
  if (action == "stop") {
    TX_TRY(studio::stop_engine(studio, kind));
    return json::Value{{"kind", kind}, {"stopped", true}};
  }
  if (action == "start") return start_engine(studio, kind);
  if (action == "restart") {
    // A refused stop (a job still running) does not keep the start from its try.
    (void)studio::stop_engine(studio, kind);
    return start_engine(studio, kind);
  }
  TX_ASSIGN_OR_RETURN(std::optional<studio::RuntimeSpec> found, studio::detect_engines(studio));
  // Finding no engine is a successful answer of null, not an error.
  if (!found) return json::Value(nullptr);
  return studio::engine_info_json(*found);
}

Result<json::Value> inspect_installation_task(studio::Studio& studio, const std::string& workflow_id,
                                              const studio::RunInputs& inputs) {
  TX_ASSIGN_OR_RETURN(studio::DependencyReport report, studio::analyze_workflow_dependencies(studio, workflow_id, inputs));
  auto missing = not_ready(report);
  if (report.blocker)
    return json::Value{{"workflow_id", workflow_id},
                       {"runnable", false},
                       {"blocker", *report.blocker},
                       {"declared_extension_packages", report.packages},
                       {"other_missing_files", missing.size()}};
  return json::Value{{"workflow_id", workflow_id},
                     {"runnable", report.runnable},
                     {"missing_file_count", missing.size()},
                     {"missing_files", first_entries(missing, 16)}};
}

Result<json::Value> engine_status_tool(ToolInvocation& t) { return engine_status_task(*t.turn.studio); }

// Both arguments are checked before the approval, so the owner isn't asked about a call that would
// be refused anyway. A valid kind is required even for detect_comfy.
Result<json::Value> control_engine_tool(ToolInvocation& t) {
  TX_ASSIGN_OR_RETURN(std::string kind, json_require_str(t.args, "kind"));
  TX_ASSIGN_OR_RETURN(std::string action, json_require_str(t.args, "action"));
  if (kind != "comfy" && kind != "tela") return Error("仅支持控制 comfy 或 tela 推理引擎");
  if (action != "start" && action != "stop" && action != "restart" && action != "detect_comfy")
    return Error("不支持的推理引擎操作：" + action);
  TX_TRY(t.approve(json::Value{{"kind", kind}, {"action", action}}));
  return control_engine_task(*t.turn.studio, action, kind);
}

Result<json::Value> check_workflow_deps_tool(ToolInvocation& t) {
  TX_ASSIGN_OR_RETURN(std::string id, json_require_str(t.args, "workflow_id"));
  if (!plain_record_id(id)) return Error(std::string(kTextBadWorkflowId));
  return workflow_readiness_task(*t.turn.studio, id);
}

Result<json::Value> inspect_installation_tool(ToolInvocation& t) {
  if (!t.turn.follow_up) return Error("缺少安装会话");
  InstallationFollowUp copy = *t.turn.follow_up;
  return inspect_installation_task(*t.turn.studio, copy.workflow, copy.inputs);
}

Result<json::Value> retry_installation_tool(ToolInvocation& t) {
  TurnContext& turn = t.turn;
  if (turn.install_retry_handled) return Error("本轮已经处理过重试请求，请根据结果回复");
  // Set before the checks and the question, so a refusal, a busy worker or a failed install also
  // uses up the turn's one try, and a second call can't ask the owner again.
  turn.install_retry_handled = true;
  if (!turn.follow_up) return Error("当前对话没有安装记录");
  const InstallationFollowUp follow_up = *turn.follow_up;
  // A refusal returns here, with the pending trial still stored and the workflow not yet claimed.
  TX_TRY(t.approve(json::Value{{"workflow_id", follow_up.workflow}, {"title", follow_up.title}}));
  // The automatic trial owed to this conversation is replaced by this run.
  TX_TRY(turn.studio->store().put_text("workflow-pending-trial", turn.session(), "null"));

  // Declared outside the block so that the busy guard outlives the operation lock: the lock covers
  // just the check and the claim, the guard the whole install.
  std::optional<studio::WorkflowBusyGuard> flag;
  {
    TX_ASSIGN_OR_RETURN(auto held, lock_operation(turn.worker.operation_lock, turn.cancel()));
    // Asked under the lock, so nobody else who takes that lock can change the answer before the
    // guard is held.
    if (turn.worker.busy_state) TX_TRY(turn.worker.busy_state());
    TX_ASSIGN_OR_RETURN(auto guard, studio::workflow_busy_guard(turn.studio));
    flag.emplace(std::move(guard));
  }
  TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "install_start"},
                                                {"installation", serialize_install_follow_up(follow_up)}}));

  // The install stores its own progress events; the turn's list gets them
  // afterwards, so later steps see them.
  std::vector<json::Value> progress;
  const CancelSignal& cancel = turn.cancel();
  auto outcome = studio::prepare_and_run_workflow(
      turn.studio, turn.session(), follow_up.workflow, follow_up.inputs, [&cancel] { return cancel.cancelled(); },
      [&](std::string_view line) -> Status {
        TX_ASSIGN_OR_RETURN(auto stored,
                            emit_agent_event(turn.turn.store, turn.turn.emit, turn.session(),
                                             json::Value{{"type", "install_progress"}, {"text", std::string(line)}},
                                             turn.turn.clock));
        progress.push_back(std::move(stored));
        return {};
      });
  // Frees the workflow before the closing events are pushed and the model gets its answer.
  flag.reset();
  // Appended before the result events, which keeps the turn's list in the order start, progress,
  // result, end.
  for (auto& e : progress) turn.events().push_back(std::move(e));

  if (outcome.ok()) {
    const std::size_t outputs = outcome->outputs.size();
    TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "install_result"},
                                                  {"job", outcome->id},
                                                  {"text", "工作流已跑通，生成 " + std::to_string(outputs) + " 个结果。"}}));
    TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "install_end"}, {"outcome", "completed"}}));
    return json::Value{{"job_id", outcome->id}, {"outputs", outputs}};
  }
  // Read once, so the event's outcome and the returned error agree. A stop that arrives while the
  // install is failing for another reason counts as cancelled, but a run that succeeded is
  // reported as completed regardless.
  const bool cancelled = cancel.cancelled();
  TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "install_end"},
                                                {"outcome", cancelled ? "cancelled" : "blocked"},
                                                {"text", outcome.error().chain()}}));
  if (cancelled) return cancelled_error();
  return std::move(outcome).error();
}

}  // namespace tessarix::studio_agent
