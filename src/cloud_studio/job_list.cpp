// The cloud job list: finding a job, putting one in, ending one as failed,
// and the compact form the commands reply with.
#include "src/cloud_studio/job_list.h"

#include <algorithm>

#include "core/json/reader.h"

namespace tessarix::cloud_studio {
using OV = json::OrderedValue;

namespace {

// New jobs enter at the front, so the cut at this size takes the ones added longest ago.
constexpr std::size_t kMaxJobs = 200;

}  // namespace

bool job_ended(std::string_view status) { return status == "done" || status == "failed" || status == "canceled"; }

std::optional<CloudJob> find_cloud_job(CloudStudioState& state, std::string_view id) {
  std::lock_guard lock(state.jobs->mu);
  for (const auto& j : state.jobs->value)
    if (j.id == id) return j;
  return std::nullopt;
}

// The lock is held across the save as well. Otherwise two callers could write in the wrong order
// and leave the older list on disk.
Status upsert_cloud_job(CloudStudioState& state, CloudJob job) {
  std::lock_guard lock(state.jobs->mu);
  auto& list = state.jobs->value;
  auto it = std::find_if(list.begin(), list.end(), [&](const CloudJob& j) { return j.id == job.id; });
  if (it != list.end()) {
    *it = std::move(job);
  } else {
    // With 200 jobs held, the insert makes 201 and the resize drops the last one. A replacement
    // never changes the size.
    list.insert(list.begin(), std::move(job));
    if (list.size() > kMaxJobs) list.resize(kMaxJobs);
  }
  return save_cloud_jobs(state.dir, list);
}

void mark_cloud_job_failed(CloudStudioState& state, const EventSink& events, std::string_view id,
                           std::string_view message) {
  {
    std::lock_guard lock(state.jobs->mu);
    auto& list = state.jobs->value;
    auto it = std::find_if(list.begin(), list.end(), [&](const CloudJob& j) { return j.id == id; });
    // A job canceled while its follow-up was still failing keeps its canceled state and message.
    if (it != list.end() && !job_ended(it->status)) {
      it->status = "failed";
      it->message = std::string(message);
      it->finished_at = now_unix_seconds();
      // Unsaved, the job is followed again at the next start.
      (void)save_cloud_jobs(state.dir, list);
    }
  }
  // Sent after the lock is released, because a sink may look the job up and would need that lock.
  announce_job(events, id);
}

// Goes through the same serializer as the saved file, so both carry the same members in the same
// order.
OV cloud_job_json(const CloudJob& job) {
  json::Writer w;
  serialize_CloudJob(job, w);
  auto parsed = json::parse_ordered(w.take());
  TX_CHECK(parsed.ok(), "a written job reads back");
  return std::move(*parsed);
}

}  // namespace tessarix::cloud_studio
