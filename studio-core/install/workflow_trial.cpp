/*
 * Takes a stored workflow to one finished run and remembers, per conversation and workflow, which
 * job that was. A call digests the caller's inputs and looks for an earlier job it can still wait
 * for. Otherwise it goes through the dependency report, the engine, the engine's node classes and
 * the files, and then writes a ticket and queues the job. Both paths end in the same wait, which
 * differs in whether a stop also cancels the job. Progress lines go to the sink, and a sink error
 * during preparation ends the call.
 */
#include "studio-core/install/workflow_trial.h"

#include <set>
#include <vector>

#include "core/json/value.h"
#include "core/util/sha256.h"
#include "core/util/uuid.h"
#include "studio-core/install/studio_tasks.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/install/dependency_report.h"
#include "studio-core/install/workflow_resources.h"
#include "studio-core/jobs/comfy_api.h"
#include "studio-core/jobs/enqueue.h"
#include "studio-core/jobs/job_control.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {
namespace {

Status send(const InstallProgressSink& sink, std::string_view line) { return sink ? sink(line) : Status{}; }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "、") + n;
  return out;
}

// Shutdown of the studio counts as a stop even when the caller passed an empty probe.
bool stopped(const Studio& studio, const CancelProbe& stop) { return studio.stopping || (stop && stop()); }

// What a call with these inputs would run; the caller's copy, before the
// install completes it, so the same request always gives the same digest.
Result<std::string> inputs_digest(const RunInputs& inputs) {
  TX_ASSIGN_OR_RETURN(std::string text, write_run_inputs(inputs));
  return util::sha256_hex(text);
}

Result<Job> wait_for_trial(Studio& studio, const std::string& job_id, const CancelProbe& stop,
                           const InstallProgressSink& sink, bool started_here) {
  WaitOptions options;
  options.cancel_on_stop = started_here;
  return wait_for_job(
      studio, job_id, [&] { return stopped(studio, stop); },
      [&](const std::string& message) { return send(sink, message); }, options);
}

// The earlier trial to wait for instead of starting one, if any.
Result<std::optional<Job>> earlier_trial(Studio& studio, const std::string& key, const std::string& workflow_id,
                                         const std::string& digest) {
  TX_ASSIGN_OR_RETURN(std::optional<Ticket> ticket,
                      get_record<Ticket>(studio.store(), kTicketKind, key,
                                         [](std::string_view t) { return json::read_text<Ticket>(t); }));
  // A ticket without a digest predates them: its run counts as the same request.
  if (!ticket || ticket->workflow != workflow_id || (ticket->inputs && *ticket->inputs != digest))
    return std::optional<Job>();
  // A ticket whose job is absent, failed or canceled gives nothing back, so the caller starts a
  // new trial. Any other status is returned, including a finished run, whose stored job then
  // answers the repeated request, and an uncertain one, which must be settled rather than run
  // twice.
  TX_ASSIGN_OR_RETURN(std::optional<Job> job, get_record<Job>(studio.store(), "job", ticket->id, read_job));
  if (!job || job->status == kJobFailed || job->status == kJobCanceled) return std::optional<Job>();
  return job;
}

Status check_engine_nodes(Studio& studio, const Workflow& workflow) {
  TX_TRY(start_comfyui(studio, false));
  std::string base;
  {
    // The address is copied out under the lock so that the HTTP request below runs without holding
    // it.
    std::lock_guard lock(studio.comfy_process.lock);
    if (studio.comfy_process.process) base = studio.comfy_process.process->base_url;
  }
  if (base.empty()) return Error("请先准备 ComfyUI 环境");
  TX_ASSIGN_OR_RETURN(json::Value info, comfy_get_json(studio, base, "/object_info"));
  // The set names each missing class once and in sorted order, however many nodes use it. A reply
  // that is not a JSON object makes every class of the graph count as missing.
  std::set<std::string> missing;
  for (const auto& [id, node] : workflow.graph)
    if (!info.is_object() || !info.contains(node.class_type)) missing.insert(node.class_type);
  if (!missing.empty())
    return Error("本机生成环境暂不支持这些组件：" + joined(std::vector<std::string>(missing.begin(), missing.end())));
  return {};
}

}  // namespace

const json::Record<Ticket>& ticket_record() {
  // `inputs` is optional in the stored form, so a ticket written without a digest still reads and
  // earlier_trial can match it.
  static const auto r = json::Record<Ticket>("Ticket")
                            .required("id", &Ticket::id)
                            .required("workflow", &Ticket::workflow)
                            .optional("inputs", &Ticket::inputs);
  return r;
}

// Since neither part is escaped, conversation "a/b" with workflow "c" and conversation "a" with
// workflow "b/c" share the key "a/b/c". earlier_trial therefore also compares the workflow stored
// in the ticket.
std::string ticket_key(const std::string& conversation, const std::string& workflow_id) {
  return conversation + "/" + workflow_id;
}

Result<Job> prepare_and_run_workflow(const std::shared_ptr<Studio>& shared, const std::string& conversation,
                                     const std::string& workflow_id, RunInputs inputs, const CancelProbe& stop,
                                     const InstallProgressSink& sink) {
  Studio& studio = *shared;
  if (stopped(studio, stop)) return Error(kTextInstallPaused);
  const std::string key = ticket_key(conversation, workflow_id);
  TX_ASSIGN_OR_RETURN(std::string digest, inputs_digest(inputs));

  TX_ASSIGN_OR_RETURN(std::optional<Job> earlier, earlier_trial(studio, key, workflow_id, digest));
  if (earlier) {
    TX_TRY(send(sink, kTextResumingTrial));
    // These two statuses leave the outcome open, so the job is reconciled first and the wait then
    // works from whatever status results.
    if (earlier->status == kJobArchiveFailed || earlier->status == kJobUncertain)
      TX_TRY(reconcile_jobs(studio, earlier->id));
    // Another call started it and may still wait for it: a stop here leaves it running.
    return wait_for_trial(studio, earlier->id, stop, sink, false);
  }

  TX_TRY(send(sink, kTextCheckingNeeds));
  TX_ASSIGN_OR_RETURN(DependencyReport report, analyze_workflow_dependencies(studio, workflow_id, inputs));
  std::vector<std::string> to_supply;
  std::size_t to_download = 0;
  for (const auto& r : report.resources) {
    // Only the user can supply files in these two states, so their names are kept for the error
    // below; a medium without a name gets a placeholder text. Files marked "download" are merely
    // counted.
    if (r.status == "choose" || r.status == "missing") to_supply.push_back(r.name.empty() ? kTextUnnamedMedia : r.name);
    if (r.status == "download") ++to_download;
  }
  // Both counts are sent before the blocker is checked, so the user learns about the files even
  // when something else ends the call.
  if (!to_supply.empty())
    TX_TRY(send(sink, "还需要提供 " + std::to_string(to_supply.size()) + " 项文件，详情见工作流页面。"));
  if (to_download > 0) TX_TRY(send(sink, "有 " + std::to_string(to_download) + " 项文件可自动下载。"));
  if (report.blocker) return Error(*report.blocker);

  std::vector<std::string> packs;
  for (const auto& p : report.node_packs)
    if (p.status != "installed") packs.push_back(p.name);
  // Custom node packs are not installed here: one that is not "installed" ends the call, ahead of
  // the error for absent files.
  if (!packs.empty()) return Error("还需要安装自定义节点：" + joined(packs));
  if (!to_supply.empty()) return Error("补齐这些文件后即可继续：" + joined(to_supply));

  // Loading the workflow now makes one that cannot run fail before a possibly long engine install.
  TX_ASSIGN_OR_RETURN(Workflow workflow, load_runnable_workflow(studio, workflow_id));

  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> runtime, resolve_runtime(studio, kEngineComfy));
  // An active engine task is waited for even if a runtime already resolves, because the node check
  // that follows starts the engine.
  if (!runtime || active_task_is_active(studio, "comfy")) {
    TX_TRY(send(sink, kTextInstallingEngine));
    TX_TRY(wait_for_install_item(shared, "comfy", stop, sink));
  }
  if (stopped(studio, stop)) return Error(kTextInstallPaused);
  TX_TRY(send(sink, kTextCheckingEngineNodes));
  // Node classes are checked before the file step, so an unsupported workflow costs no model
  // downloads.
  TX_TRY(check_engine_nodes(studio, workflow));

  // This fills in `inputs`, while `digest` still describes what the caller sent. The ticket stores
  // that digest, so a repeat of the same request matches it.
  TX_TRY(install_workflow_resources(shared, workflow_id, report.resources, inputs, stop, sink));
  if (stopped(studio, stop)) return Error(kTextInstallPaused);

  // The ticket goes first: a crash before the job is stored leaves a ticket
  // naming no job, and the next call starts afresh.
  const std::string job_id = util::uuid_v4();
  // The key is the same for each trial of this conversation and workflow, so the new ticket takes
  // the place of the previous one.
  TX_TRY(put_record(studio.store(), kTicketKind, key, Ticket{job_id, workflow_id, digest},
                    [](const Ticket& t) { return json::try_write_text(t); }));
  // The job is queued under the id already written to the ticket; with a different id, later calls
  // could not find it. `workflow` and `inputs` are moved from here and must not be used
  // afterwards.
  TX_TRY(enqueue_job(studio, std::move(workflow), std::move(inputs), job_id));
  TX_TRY(send(sink, kTextRunningTrial));
  return wait_for_trial(studio, job_id, stop, sink, true);
}

}  // namespace tessarix::studio
