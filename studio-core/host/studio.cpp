/*
 * Scans the stored jobs for one in progress; a failed read comes back as an error, not as idle.
 */
#include "studio-core/host/studio.h"

namespace tessarix::studio {

Result<bool> has_active_jobs(StudioStore& store) {
  TX_ASSIGN_OR_RETURN(std::vector<Job> jobs, list_records<Job>(store, "job", read_job));
  for (const auto& j : jobs)
    if (j.status == "preparing" || j.status == "submitting" || j.status == "running") return true;
  return false;
}

}  // namespace tessarix::studio
