/*
 * Runs queued jobs one after another on a single thread: each pass first stores the job ends that
 * the store refused earlier, then picks a job and executes it, and the thread sleeps only when
 * there is none. A process-wide counter under a mutex links callers to that sleep. The loop reads
 * it before it looks for work, so a wake that arrives during the look is not lost.
 */
#include "studio-core/jobs/job_runner.h"

#include <condition_variable>
#include <mutex>

#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_status.h"

namespace tessarix::studio {

namespace {

std::mutex wake_mu;
std::condition_variable wake_cv;
std::uint64_t wake_count = 0;

// If the count was 4 when the pass began and is 5 now, the wait returns at once; otherwise it ends
// on a wake or after the idle time.
void idle_wait(std::uint64_t seen) {
  std::unique_lock lock(wake_mu);
  wake_cv.wait_for(lock, job_timings().idle, [&] { return wake_count != seen; });
}

}  // namespace

void wake_job_runner() {
  {
    std::lock_guard lock(wake_mu);
    ++wake_count;
  }
  wake_cv.notify_all();
}

Result<std::optional<std::string>> next_runnable_job(Studio& studio) {
  const bool jobs = studio.studio_in_use;
  const bool lipsync = studio.lipsync_in_use;
  if (!jobs && !lipsync) return std::optional<std::string>();
  // Each pass reads only the rows that changed since the last one; a record
  // that cannot be read is passed over rather than halting the queue.
  std::lock_guard lock(studio.job_rows.lock);
  TX_TRY(refresh_job_rows(studio));
  const auto& rows = studio.job_rows.rows.rows();
  auto brief = [](const auto& row) -> const JobBrief* { return row.value->ok() ? &(*row.value)->brief : nullptr; };
  // One such job holds back both kinds, whichever switch is set.
  for (const auto& row : rows)
    if (const JobBrief* b = brief(row); b && (b->status == kJobRunning || b->status == kJobSubmitting))
      return std::optional<std::string>();
  // Walks from the back to reach the oldest first. A job whose switch is off is passed over and
  // does not block the other kind.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const JobBrief* b = brief(*it);
    if (!b || b->status != kJobQueued) continue;
    if (b->lipsync ? lipsync : jobs) return std::optional<std::string>(*it->id);
  }
  return std::optional<std::string>();
}

void record_execution_failure(Studio& studio, const std::string& id, const Error& error) {
  // Kept and written again when the store refuses it, so the job neither
  // reads as running nor holds the queue.
  (void)settle_job_end(studio, id, [message = error.chain()](Job& j) {
    if (is_final_status(j.status)) return;
    // A submitted prompt may have run despite the error, so it is not called failed.
    j.status = (j.status == kJobRunning || j.status == kJobSubmitting) ? kJobUncertain : kJobFailed;
    j.message = message;
  });
}

void run_job_runner(std::weak_ptr<Studio> weak) {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(wake_mu);
      seen = wake_count;
    }
    {
      // Held for this block only, so the idle wait does not keep the studio alive.
      std::shared_ptr<Studio> studio = weak.lock();
      if (!studio || studio->stopping) return;
      store_unstored_job_ends(*studio);
      auto next = next_runnable_job(*studio);
      if (next.ok() && *next) {
        Status run = execute_job(*studio, **next);
        if (!run.ok()) record_execution_failure(*studio, **next, run.error());
        continue;
      }
    }
    idle_wait(seen);
  }
}

Status spawn_job_runner_thread(const std::shared_ptr<Studio>& studio) {
  Status started = studio->threads.spawn([weak = std::weak_ptr<Studio>(studio)] { run_job_runner(weak); });
  if (!started.ok()) return Error("start the job runner thread").because(started.error());
  return {};
}

}  // namespace tessarix::studio
