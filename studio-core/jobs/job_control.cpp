/*
 * Settles, cancels and awaits jobs through their stored records rather than through the code that
 * runs them. Cancelling a queued or active job rewrites its record and nothing more; an uncertain
 * one goes on to reconciling, which picks a path by status and engine: collect outputs again, ask
 * the Tela hook, or question ComfyUI and then the process table. Waiting polls the same record, so
 * it notices what a cancel, a reconcile or another thread wrote there.
 */
#include "studio-core/jobs/job_control.h"

#include <mutex>
#include <thread>

#include "core/json/reader.h"
#include "platform/machine/machine.h"
#include "studio-core/jobs/comfy_history.h"
#include "studio-core/jobs/job_inputs.h"
#include "studio-core/jobs/job_outputs.h"
#include "studio-core/jobs/job_runner.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/jobs/result_files.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {
namespace fs = std::filesystem;

namespace {

// Held just to swap or copy the hook, not while it runs, so a slow reconcile holds up nobody who
// sets it.
std::mutex reconciler_mu;
EngineJobReconciler tela_reconciler;

// The history entry kept in the job's folder.
Result<json::Value> read_saved_history(Studio& studio, const std::string& id) {
  fs::path path = job_folder(studio, id) / "history.json";
  TX_ASSIGN_OR_RETURN(std::string text, read_file_capped(path, kMaxWorkflowFile));
  return json::parse(text);
}

Status reconcile_archive_failed(Studio& studio, const Job& job) {
  json::Value entry;
  auto fetched = fetch_comfy_history(studio, job);
  // A failed request and a reply without an entry are treated alike: both fall back to the saved
  // history.
  if (fetched.ok() && fetched->is_object()) {
    entry = std::move(*fetched);
  } else {
    TX_ASSIGN_OR_RETURN(entry, read_saved_history(studio, job.id));
  }
  return collect_job_outputs(studio, job, entry);
}

Status reconcile_uncertain_comfy(Studio& studio, const Job& job) {
  if (job.cancel_requested) {
    auto cancelled = cancel_comfy_job(studio, job);
    // A delivered cancel is not yet an end: the job is marked canceled once the queue no longer
    // holds the prompt. An error in either call falls through to the history.
    if (cancelled.ok() && *cancelled) {
      auto gone = fetch_comfy_queue(studio, job);
      if (gone.ok() && *gone) return mark_job_canceled(studio, job.id);
    }
  }
  auto entry = fetch_comfy_history(studio, job);
  if (entry.ok() && entry->is_object()) return apply_comfy_history(studio, job, *entry);
  // Without a recorded engine there is nothing to ask whether it still runs.
  if (job.pid == 0) return Error(kStillUncertainText);
  if (engine_process_alive(job.pid, job.instance)) return Error(kStillUncertainText);
  // `job` was loaded before the HTTP calls, so the status is tested again on the record being
  // updated.
  TX_TRY(update_job(studio, job.id, [](Job& j) {
    if (j.status != kJobUncertain) return;  // settled meanwhile by someone else
    j.status = kJobFailed;
    j.message = kEngineGoneText;
  }));
  return {};
}

// The runner takes a lip-sync job only under its own switch.
void turn_on_switch_for(Studio& studio, const Job& job) {
  if (is_lipsync_job(job)) studio.lipsync_in_use = true;
  else studio.studio_in_use = true;
  // Woken after the flag is set, so the runner finds the switch on.
  wake_job_runner();
}

}  // namespace

bool engine_process_alive(std::uint32_t pid, const std::string& instance) {
  if (pid == 0) return false;
  auto cmdline = platform::machine().process_command_line(pid);
  if (!cmdline.ok()) return true;  // cannot tell: keep the engine's claim
  if (!*cmdline) return false;
  if (instance.empty()) return true;  // nothing to tell it apart by
  // The instance may be part of an argument: "inst-1" is found in "state/comfyui/inst-1".
  for (const std::string& arg : **cmdline)
    if (arg.find(instance) != std::string::npos) return true;
  return false;  // the id now belongs to another program
}

Status cancel_job(Studio& studio, const std::string& id) {
  TX_ASSIGN_OR_RETURN(Job job, update_job(studio, id, [](Job& j) {
    if (j.status == kJobQueued) {
      j.status = kJobCanceled;
      j.message = kCancelQueuedText;
    } else if (is_active_status(j.status) || j.status == kJobUncertain) {
      j.cancel_requested = true;
      j.message = kCancelPendingText;
    }
  }));
  // The request is already stored, so reconciling loads it and tries the cancel first. "Still
  // uncertain" may come back although the request was kept.
  if (job.status == kJobUncertain) return reconcile_jobs(studio, id);
  return {};
}

void set_tela_job_reconciler(EngineJobReconciler reconciler) {
  std::lock_guard lock(reconciler_mu);
  tela_reconciler = std::move(reconciler);
}

Status reconcile_jobs(Studio& studio, const std::string& id) {
  TX_ASSIGN_OR_RETURN(Job job, load_job(studio, id));
  if (job.status == kJobArchiveFailed) return reconcile_archive_failed(studio, job);
  if (job.status != kJobUncertain) return {};
  if (job.workflow.engine == WorkflowEngine::tela) {
    EngineJobReconciler reconcile;
    {
      std::lock_guard lock(reconciler_mu);
      reconcile = tela_reconciler;
    }
    if (!reconcile) return Error("Tela 引擎尚未提供");
    TX_ASSIGN_OR_RETURN(bool settled, reconcile(studio, job));
    if (!settled) return Error(kStillUncertainText);
    return {};
  }
  return reconcile_uncertain_comfy(studio, job);
}

Result<Job> wait_for_job(Studio& studio, const std::string& id, const WaitStop& stop,
                         const WaitProgress& progress, const WaitOptions& options) {
  std::optional<std::string> last_status;
  bool switched = false;
  for (;;) {
    TX_ASSIGN_OR_RETURN(Job job, load_job(studio, id));
    // Done once, after the first load: an unknown id turns on no switch, and one turned off later
    // is not forced on again.
    if (!switched) {
      turn_on_switch_for(studio, job);
      switched = true;
    }
    if (stop && stop()) {
      if (options.cancel_on_stop && (job.status == kJobQueued || is_active_status(job.status)))
        (void)cancel_job(studio, id);
      return Error(kWaitStoppedText);
    }
    // A success without outputs falls through to the final-status check and is returned as an
    // error.
    if (job.status == kJobSucceeded && !job.outputs.empty()) {
      for (const Asset& a : job.outputs) TX_TRY(resolve_job_asset(studio, a.id));
      return job;
    }
    if (is_final_status(job.status) || job.status == kJobUncertain) return Error(job.message);
    // Tested after the ends above, so a job that has already ended reports its own result even
    // during shutdown.
    if (studio.stopping) return Error(kWaitClosedText);
    // Compares the status, not the message: a new text under the same status is not reported. An
    // error from `progress` ends the wait.
    if (job.status != last_status) {
      if (progress) TX_TRY(progress(job.message));
      last_status = job.status;
    }
    std::this_thread::sleep_for(options.poll);
  }
}

}  // namespace tessarix::studio
