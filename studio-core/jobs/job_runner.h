// The job runner: one thread per open studio, in the studio's thread group,
// that takes the oldest queued job once a run switch is set (`studio_in_use`
// for ordinary jobs, `lipsync_in_use` for lip-sync ones) and no job is
// submitting or running, and executes it. It holds only a weak reference
// and ends with the studio, or once `stopping` is set and it is woken.
//
//   studio->studio_in_use = true;   // after storing a queued job
//   wake_job_runner();              // take it now, not at the next idle tick
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

void run_job_runner(std::weak_ptr<Studio> studio);
// Fails only when the system refuses a thread or the studio has shut down.
Status spawn_job_runner_thread(const std::shared_ptr<Studio>& studio);
// Cuts the runner's idle wait short (after queueing a job or setting a switch).
void wake_job_runner();

// The job the runner would take now, if any (for tests and the runner).
Result<std::optional<std::string>> next_runnable_job(Studio& studio);

// Records an execution error: a submitting or running job becomes
// uncertain, a job still preparing (or queued) failed; the message is the
// error with its causes. A job already settled keeps its outcome.
void record_execution_failure(Studio& studio, const std::string& id, const Error& error);

}  // namespace tessarix::studio
