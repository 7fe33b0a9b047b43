// Every change of a stored job is one read-modify-write under the studio's
// job lock, followed by the same time stamps: `started_at` on first entering
// an active status, `finished_at` on first entering a final one.
//
//   auto job = update_job(studio, id, [](Job& j) { j.message = "…"; });
//   mark_job_running(studio, id, prompt_id, submitted_id);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kJobMissingText = "任务不存在";
inline constexpr const char* kJobRunningText = "ComfyUI 正在执行";

// state/jobs/<id> under the studio data directory: the job's copied inputs,
// its receipt "execution.json" and its saved history entry "history.json".
std::filesystem::path job_folder(Studio& studio, std::string_view id);

// Whole Unix seconds of the clock that stamps jobs (0 before 1970). Tests
// swap the clock; nullptr puts the system clock back.
using JobClock = std::function<std::int64_t()>;
void set_job_clock(JobClock clock);
std::uint64_t job_clock_now();

// What a job takes on when its prompt is handed to the engine.
struct Submission {
  std::string remote_id;
  std::string instance;
  std::string base;
  std::uint32_t pid = 0;
  std::string prefix;
};

// Reads, changes, stamps and writes one job under `studio.job_lock`. A
// missing job fails with "任务不存在"; a failed write leaves the stored
// record as it was. A change that returns an error writes nothing. An
// unflushed write is only for a state whose loss to a power cut restart
// recovery cannot tell from the state before it (see each one's reason).
Result<Job> update_job(Studio& studio, const std::string& id,
                       const std::function<void(Job&)>& change, Commit commit = Commit::flushed);
Result<Job> update_job_checked(Studio& studio, const std::string& id,
                               const std::function<Status(Job&)>& change, Commit commit = Commit::flushed);
// Reads without the lock; for flags only.
Result<Job> load_job(Studio& studio, const std::string& id);

// The stamps that `update_job` applies after a change from `before`.
void stamp_job_times(Job& job, std::string_view before, std::uint64_t now);

Result<Job> mark_job_preparing_text(Studio& studio, const std::string& id);
// Canceled instead ("在提交前已取消") when a cancel was asked for.
Result<Job> mark_job_submitting(Studio& studio, const std::string& id, const Submission& s);
// Unflushed when ComfyUI took the prompt under the id the job was submitted
// with: restart recovery makes the same `uncertain` record of a `submitting`
// job with that id as of a `running` one.
Result<Job> mark_job_running(Studio& studio, const std::string& id, const std::string& prompt_id,
                             const std::string& submitted_id);
Result<Job> mark_inference_started(Studio& studio, const std::string& id, double at);
Result<Job> mark_job_failed(Studio& studio, const std::string& id, const std::string& rejection);
Status mark_job_uncertain(Studio& studio, const std::string& id);
Status mark_job_canceled(Studio& studio, const std::string& id);
Status set_job_message(Studio& studio, const std::string& id, const std::string& text);

// Stores a job's end (`change`, which copies what it needs). When the store
// refuses it the end is kept in the studio's unstored ends, shown in the job
// list with the refusal and written again by store_unstored_job_ends; only
// a job that no longer exists is an error.
Status settle_job_end(Studio& studio, const std::string& id, std::function<void(Job&)> change);
// Writes each kept end again; what the store takes (or what belongs to a
// job no longer there) is forgotten, and the job list reads it again.
void store_unstored_job_ends(Studio& studio);

}  // namespace tessarix::studio
