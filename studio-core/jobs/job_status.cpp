/*
 * Moves stored jobs from one status to the next and keeps their time stamps. The mark functions
 * and set_job_message each pass a small change to update_job, which wraps it for
 * update_job_checked, where the record is read, changed, stamped and written. settle_job_end takes
 * the same path, but an end that the store refuses goes into studio.unstored_job_ends, and
 * store_unstored_job_ends tries it again later. A change runs while job_lock is held, so it should
 * be short.
 */
#include "studio-core/jobs/job_status.h"

#include <chrono>
#include <mutex>

namespace tessarix::studio {

namespace {

// Guards clock_fn, which may be swapped while another thread stamps a job.
std::mutex clock_mu;
JobClock clock_fn;

}  // namespace

std::filesystem::path job_folder(Studio& studio, std::string_view id) {
  return studio.data_dir() / "state" / "jobs" / std::string(id);
}

void set_job_clock(JobClock clock) {
  std::lock_guard lock(clock_mu);
  clock_fn = std::move(clock);
}

// Calls the clock with clock_mu held, so once set_job_clock returns, the old clock is no longer
// running and what it captured may go away. A clock must therefore not call back into these two
// functions, or it would deadlock.
std::uint64_t job_clock_now() {
  std::int64_t secs;
  {
    std::lock_guard lock(clock_mu);
    secs = clock_fn ? clock_fn()
                    : std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  }
  // A negative time would wrap to a huge number in the unsigned cast, so -5 becomes 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The start depends on the status alone, so even a message change stamps an active job that has no
// start yet. The finish also needs a change of status. Neither is replaced once set: a job that
// failed at 3000 and is marked canceled at 4000 keeps 3000.
void stamp_job_times(Job& job, std::string_view before, std::uint64_t now) {
  if (!job.started_at && is_active_status(job.status)) job.started_at = now;
  if (!job.finished_at && job.status != before && is_final_status(job.status))
    job.finished_at = now;
}

Result<Job> update_job_checked(Studio& studio, const std::string& id,
                               const std::function<Status(Job&)>& change, Commit commit) {
  // Held from the read to the write, so two changes of one job cannot overwrite each other.
  std::lock_guard lock(studio.job_lock);
  TX_ASSIGN_OR_RETURN(std::optional<Job> stored, get_record<Job>(studio.store(), "job", id, read_job));
  if (!stored) return Error(kJobMissingText);
  Job job = std::move(*stored);
  // Copied before the change runs, because the change may replace the status that the stamps
  // compare with.
  const std::string before = job.status;
  // The change works on a local copy, so returning here leaves the stored record untouched.
  TX_TRY(change(job));
  stamp_job_times(job, before, job_clock_now());
  TX_TRY(put_record(studio.store(), "job", id, job, write_job, commit));
  return job;
}

Result<Job> update_job(Studio& studio, const std::string& id,
                       const std::function<void(Job&)>& change, Commit commit) {
  return update_job_checked(
      studio, id,
      [&](Job& j) -> Status {
        change(j);
        return {};
      },
      commit);
}

Result<Job> load_job(Studio& studio, const std::string& id) {
  TX_ASSIGN_OR_RETURN(std::optional<Job> stored, get_record<Job>(studio.store(), "job", id, read_job));
  if (!stored) return Error(kJobMissingText);
  return std::move(*stored);
}

Result<Job> mark_job_preparing_text(Studio& studio, const std::string& id) {
  // Only the message of a preparing job, which restart recovery replaces
  // when it queues the job again.
  return update_job(
      studio, id, [](Job& j) { j.message = "正在自动启动 ComfyUI，首次冷启动可能需要 1–2 分钟…"; },
      Commit::unflushed);
}

Result<Job> mark_job_submitting(Studio& studio, const std::string& id, const Submission& s) {
  return update_job(studio, id, [&](Job& j) {
    // Checked inside the locked change, so no cancel request made through update_job can slip in
    // between this look and the write. The call succeeds either way: the caller must read the
    // returned status before it posts the prompt.
    if (j.cancel_requested) {
      j.status = kJobCanceled;
      j.message = "在提交前已取消";
      return;
    }
    j.status = kJobSubmitting;
    j.message = "提交给本机 ComfyUI";
    j.remote_id = s.remote_id;
    j.instance = s.instance;
    j.base = s.base;
    j.pid = s.pid;
    j.prefix = s.prefix;
  });
}

Result<Job> mark_job_running(Studio& studio, const std::string& id, const std::string& prompt_id,
                             const std::string& submitted_id) {
  // The flushed `submitting` record already holds everything this adds but
  // the status and message, which recovery overwrites; a power cut also
  // ends the engine's run, so neither record's prompt can still be found.
  return update_job(
      studio, id,
      [&](Job& j) {
        // When the engine answers with another id, say "p2" for a submitted "p1", the `submitting`
        // record names the wrong prompt, and this write must then be flushed.
        j.remote_id = prompt_id;
        j.status = kJobRunning;
        j.message = kJobRunningText;
      },
      prompt_id == submitted_id ? Commit::unflushed : Commit::flushed);
}

Result<Job> mark_inference_started(Studio& studio, const std::string& id, double at) {
  return update_job(studio, id, [&](Job& j) { j.inference_started_at = at; });
}

Result<Job> mark_job_failed(Studio& studio, const std::string& id, const std::string& rejection) {
  return update_job(studio, id, [&](Job& j) {
    j.status = kJobFailed;
    j.message = "工作流校验未通过：" + rejection;
  });
}

// Uncertain is not a final status, so no finish time is set and a later verdict can still stamp
// one.
Status mark_job_uncertain(Studio& studio, const std::string& id) {
  TX_TRY(update_job(studio, id, [](Job& j) {
    j.status = kJobUncertain;
    j.message = "回执未确认。请核对原任务，避免重复执行";
  }));
  return {};
}

Status mark_job_canceled(Studio& studio, const std::string& id) {
  TX_TRY(update_job(studio, id, [](Job& j) {
    j.status = kJobCanceled;
    j.message = "已从 ComfyUI 队列撤回";
  }));
  return {};
}

Status set_job_message(Studio& studio, const std::string& id, const std::string& text) {
  TX_TRY(update_job(studio, id, [&](Job& j) { j.message = text; }));
  return {};
}

namespace {

// The job list shows the kept ends: both of its caches read every job again.
void show_unstored_ends_changed(Studio& studio) {
  std::lock_guard views(studio.job_views.lock);
  std::lock_guard rows(studio.job_rows.lock);
  studio.job_views.marks.clear();
  studio.job_views.listing = 0;
  studio.job_rows.rows.forget();
}

}  // namespace

Status settle_job_end(Studio& studio, const std::string& id, std::function<void(Job&)> change) {
  auto stored = update_job(studio, id, change);
  if (stored.ok()) return {};
  // A missing job is told apart only by its error text, so kJobMissingText has to reach this point
  // unchanged.
  if (stored.error().text() == kJobMissingText) return std::move(stored).error();
  // update_job took the change by reference, so it is still whole and can be moved into the kept
  // end. It may run long after this call, so it must not refer to the caller's locals.
  studio.unstored_job_ends.put(id, UnstoredJobEnds::End{std::move(change), stored.error().text()});
  show_unstored_ends_changed(studio);
  return {};
}

void store_unstored_job_ends(Studio& studio) {
  if (studio.unstored_job_ends.empty()) return;
  bool changed = false;
  for (auto& [id, end] : studio.unstored_job_ends.all()) {
    auto stored = update_job(studio, id, end.change);
    // An end that is refused again stays for the next call. A missing job passes this test, as its
    // end can never be stored, and is forgotten below.
    if (!stored.ok() && stored.error().text() != kJobMissingText) continue;
    studio.unstored_job_ends.erase(id);
    changed = true;
  }
  // Skipped when nothing was stored, which spares the job list a full reread.
  if (changed) show_unstored_ends_changed(studio);
}

}  // namespace tessarix::studio
