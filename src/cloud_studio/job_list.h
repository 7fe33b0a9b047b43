// The cloud job list: finding a job, putting one in, ending one as failed,
// and the compact form the commands reply with.
#pragma once

#include <optional>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "src/cloud_studio/api.h"
#include "src/cloud_studio/state.h"

namespace tessarix::cloud_studio {

// A job in one of these states is never changed by a follow-up again.
bool job_ended(std::string_view status);

// A copy of the first job with that id.
std::optional<CloudJob> find_cloud_job(CloudStudioState& state, std::string_view id);
// Replaces the job with the same id where it stands, or puts it first
// (keeping at most 200 jobs); saves. The list in memory holds the job
// whatever the save's outcome.
Status upsert_cloud_job(CloudStudioState& state, CloudJob job);
// Ends a job that has not ended yet as failed; saves; always announces.
void mark_cloud_job_failed(CloudStudioState& state, const EventSink& events, std::string_view id,
                           std::string_view message);

// One job as the compact object the commands reply with.
json::OrderedValue cloud_job_json(const CloudJob& job);

}  // namespace tessarix::cloud_studio
