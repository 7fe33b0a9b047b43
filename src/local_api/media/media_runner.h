// Turns an accepted media request into a studio job: stages its reference
// media in a private folder under state/, binds the request onto the
// model's workflow as node-input overrides and queues the job under the
// ticket's id. It ends as soon as the studio has the job.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/local_api/media/issue.h"
#include "src/local_api/media/media_request.h"
#include "studio-core/studio/studio.h"

namespace tessarix::local_api {

// Nothing once the job is queued, else the issue that stopped it.
std::optional<Issue> run_media_job(studio::Studio& studio, const MediaRequest& request, const std::string& job_id);

// Runs the job and, when it fails, stores the issue in its ticket.
void media_job_task(std::shared_ptr<studio::Studio> studio, const std::string& job_id, const MediaRequest& request,
                    Ticket ticket);

// How a submission starts the task: by default on a thread of the studio's
// own, which its shutdown joins; benchmarks put a stub here.
using MediaJobStarter =
    std::function<void(std::shared_ptr<studio::Studio>, std::string job_id, MediaRequest, Ticket)>;
MediaJobStarter& media_job_starter();

// A seed below 2^53 from the system's random source.
std::uint64_t draw_media_seed();

}  // namespace tessarix::local_api
