// The commands on followed jobs: cancelling one, and resuming the
// unfinished ones at start-up.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "src/cloud_studio/api.h"
#include "src/cloud_studio/followup.h"
#include "src/cloud_studio/state.h"

namespace tessarix::cloud_studio {

// The cancel command: asks the cloud to cancel the task (when it has one)
// and marks the job canceled whatever the cloud answered.
Result<json::OrderedValue> cloud_studio_cancel(CloudStudioState& state, const std::filesystem::path& agent_dir,
                                               const EventSink& events, std::string_view job_id);

// The ids and task ids of cloud jobs to resume: queued, running or
// downloading with a task id, and only when a developer key is stored.
std::vector<std::pair<std::string, std::string>> cloud_jobs_to_resume(CloudStudioState& state);

// At start-up: every job cloud_jobs_to_resume names is polled again, and
// the links of a job downloading results the cloud gave without a task are
// fetched again.
void resume_cloud_jobs(CloudStudioState& state, CloudFollowUps& followups);

}  // namespace tessarix::cloud_studio
