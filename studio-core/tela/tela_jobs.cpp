/*
 * Reads and rewrites one job record in the store, with an update loading the job afresh so that it
 * never writes back a caller's older copy.
 */
#include "studio-core/tela/tela_jobs.h"

#include "studio-core/store/store.h"

namespace tessarix::studio {

Result<Job> tela_load_job(Studio& studio, const std::string& id) {
  TX_ASSIGN_OR_RETURN(std::optional<Job> job, get_record<Job>(studio.store(), "job", id, read_job));
  if (!job) return Error("任务不存在");
  return *job;
}

Result<Job> tela_update_job(Studio& studio, const std::string& id, const std::function<void(Job&)>& change) {
  // Held from load through put, so no other holder's write is lost between them.
  std::lock_guard lock(studio.job_lock);
  TX_ASSIGN_OR_RETURN(Job job, tela_load_job(studio, id));
  change(job);
  TX_TRY(put_record(studio.store(), "job", id, job, write_job));
  return job;
}

}  // namespace tessarix::studio
