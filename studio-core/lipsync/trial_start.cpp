/*
 * Decides whether a request for a lip-sync trial gets a new job, one that exists already or a
 * refusal. The action reads the arguments and hands them to `start_lipsync_trial`, which checks
 * the workflow and the retry list, then looks through the stored jobs and queues one only if none
 * fits. All of this happens under one lock.
 */
#include "studio-core/lipsync/trial_start.h"

#include <algorithm>
#include <set>

#include "core/util/uuid.h"
#include "studio-core/jobs/enqueue.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/lipsync/weights.h"
#include "studio-core/records/views.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/studio/actions.h"
#include "studio-core/studio/arguments.h"
#include "studio-core/workflows/lipsync_import.h"

namespace tessarix::studio {

Result<Job> start_lipsync_trial(Studio& studio, const std::string& workflow_id,
                                std::optional<std::vector<std::string>> retry_files) {
  // Check-then-queue as one step, so two starts never queue two jobs.
  std::lock_guard hold(studio.lipsync_start_lock);
  TX_ASSIGN_OR_RETURN(std::optional<Workflow> workflow,
                      get_record<Workflow>(studio.store(), "workflow", workflow_id, read_workflow));
  if (!workflow || workflow->id != kLipsyncProfile || !is_lipsync_package_digest(workflow->revision))
    return Error(kTextImportVerifiedLipsync);

  if (retry_files) {
    TX_ASSIGN_OR_RETURN(std::optional<Profile> profile, get_lipsync_profile(studio.store(), workflow->id));
    if (!profile) return Error(kTextLipsyncNoManifest);
    // The set sorts and removes duplicates, so b, a, b becomes a, b and compares equal below to a
    // pending job's list.
    std::set<std::string> keys(retry_files->begin(), retry_files->end());
    retry_files->assign(keys.begin(), keys.end());
    std::set<std::string> manifest;
    for (const Weight& w : profile->models) manifest.insert(weight_file_key(w));
    bool known = std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return manifest.count(k) > 0; });
    if (keys.empty() || !known) return Error(kTextRetryFilesInvalid);
  }

  TX_ASSIGN_OR_RETURN(std::vector<Job> jobs, list_records<Job>(studio.store(), "job", read_job));
  for (const Job& j : jobs) {
    if (j.workflow.id != workflow->id || (j.status != kJobQueued && j.status != kJobPreparing)) continue;
    // A pending full trial has no list, so it matches only a request without one.
    if (j.lipsync_retry_files != retry_files) return Error(kTextLipsyncBusy);
    studio.lipsync_in_use = true;
    return j;
  }
  if (!retry_files) {
    for (const Job& j : jobs) {
      // A retry that produced a video counts as a finished trial; one that ended with files
      // missing does not.
      if (j.workflow.id == workflow->id && j.status == kJobSucceeded &&
          (!j.lipsync_retry_files || !j.outputs.empty()))
        return j;
    }
  }

  RunInputs request;
  request.seed = kLipsyncTrialSeed;
  EnqueueOptions options;
  options.lipsync_retry_files = retry_files;
  TX_ASSIGN_OR_RETURN(Job job, enqueue_job(studio, std::move(*workflow), std::move(request), util::uuid_v4(), options));
  // Reached only once the job is queued, so a refused start leaves the flag alone.
  studio.lipsync_in_use = true;
  return job;
}

Result<json::Value> act_lipsync_download(ActionCall& c) {
  std::optional<std::vector<std::string>> retry;
  const json::Value& given = studio_arg(c.args, "retry_files");
  // A null leaves `retry` unset, which asks for the full trial; an empty list is passed on and
  // refused.
  if (!given.is_null()) {
    TX_ASSIGN_OR_RETURN(retry, json_string_list(given));
  }
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_ASSIGN_OR_RETURN(Job job, start_lipsync_trial(c.studio, id, std::move(retry)));
  return job_view_json(job);
}

}  // namespace tessarix::studio
