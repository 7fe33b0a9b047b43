// The commands on followed jobs: cancelling one, and resuming the
// unfinished ones at start-up.
#include "src/cloud_studio/job_commands.h"

#include <algorithm>

#include "src/cloud_studio/account.h"
#include "src/cloud_studio/api.h"
#include "src/cloud_studio/job_list.h"
#include "src/wire/url.h"

namespace tessarix::cloud_studio {
namespace sfs = std::filesystem;
using OV = json::OrderedValue;
using namespace std::chrono_literals;

Result<OV> cloud_studio_cancel(CloudStudioState& state, const sfs::path& agent_dir, const EventSink& events,
                               std::string_view job_id) {
  auto job = find_cloud_job(state, job_id);
  if (!job) return Error("云端任务不存在");
  if (!job->task_id.empty()) {
    // Whatever the cloud answers, or when it cannot be reached, the owner
    // asked for the job to end and it ends here.
    if (auto creds = resolve_cloud_credentials(state, agent_dir); creds.ok()) {
      auto client = cloud_http_client(15s);
      (void)client.send(bearer_request(
          "POST", creds->origin + "/api/v1/tasks/" + percent_encode_component(job->task_id) + "/cancel",
          creds->key.view()));
    }
  }
  // Unsaved, the job would be followed (and billed) again after a restart:
  // the owner is told, and the list keeps what the disk holds.
  TX_ASSIGN_OR_RETURN(bool found, commit_cloud_job(state, job_id, [](CloudJob& j) {
                        j.status = "canceled";
                        j.message = "已取消云端任务";
                        j.finished_at = now_unix_seconds();
                      }));
  if (found) announce_job(events, job_id);
  auto now = find_cloud_job(state, job_id);
  if (!now) return Error("云端任务不存在");
  return cloud_job_json(*now);
}

std::vector<std::pair<std::string, std::string>> cloud_jobs_to_resume(CloudStudioState& state) {
  {
    std::lock_guard lock(state.auth->mu);
    if (wire::is_blank(state.auth->value.api_key)) return {};
  }
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(state.jobs->mu);
  for (const auto& j : state.jobs->value)
    if ((j.status == "downloading" || j.status == "running" || j.status == "queued") && !j.task_id.empty())
      out.emplace_back(j.id, j.task_id);
  return out;
}

void resume_cloud_jobs(CloudStudioState& state, CloudFollowUps& followups) {
  std::string origin = resolve_cloud_api_origin(state);
  platform::SecretString key;
  {
    std::lock_guard lock(state.auth->mu);
    key = platform::SecretString(state.auth->value.api_key);
  }
  for (auto& [id, task] : cloud_jobs_to_resume(state))
    followups.poll(origin, platform::SecretString(key.str()), std::move(id), std::move(task));
  if (wire::is_blank(key.view())) return;
  // Results the cloud gave at once have no task to poll: their links are
  // fetched again.
  std::vector<CloudJob> fetch;
  {
    std::lock_guard lock(state.jobs->mu);
    for (const auto& j : state.jobs->value)
      if (j.status == "downloading" && j.task_id.empty() && !j.remote_urls.empty()) fetch.push_back(j);
  }
  for (auto& j : fetch)
    followups.download(origin, platform::SecretString(key.str()), std::move(j.id), std::move(j.mode),
                       std::move(j.remote_urls), j.points_cost);
}


}  // namespace tessarix::cloud_studio
