// Where a lip-sync trial stands, as the job shows it: the stage in the job's
// `lipsync_trial` and its text in `message`. The runner's own stages arrive
// as JSON lines appended to a progress file; the reader looks only at the
// file's last 8 KiB and writes the job only when what it shows changed.
//
//   TrialProgressReader reader(path, [&](TrialStage s, auto node, auto steps) {
//     return record_trial_stage(studio, job.id, started_at, s, node, steps);
//   });
//   watch.on_output = [&](std::string_view) { return reader.poll(); };
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

inline constexpr std::size_t kProgressTailBytes = 8192;

// "正在验证 Triton CUDA 编译", … for each stage.
std::string_view trial_stage_text(TrialStage stage);

struct TrialEvent {
  TrialStage stage = TrialStage::checking_triton;
  std::optional<std::string> node;
  std::optional<TrialSteps> steps;
  bool operator==(const TrialEvent&) const = default;
};
// One line: {"stage":…,"node":…,"steps":…} or [stage, node, steps].
Result<TrialEvent> read_trial_event(std::string_view line);

// Under the job lock: unless the job's cancel was asked for, its message
// becomes the stage's text and its `lipsync_trial` this stage. "任务不存在"
// when the job is gone.
Status record_trial_stage(Studio& studio, const std::string& job_id, std::uint64_t started_at, TrialStage stage,
                          const std::optional<std::string>& node, const std::optional<TrialSteps>& steps);

using TrialStageRecorder =
    std::function<Status(TrialStage, const std::optional<std::string>&, const std::optional<TrialSteps>&)>;

// The reader of one runner process's progress file.
class TrialProgressReader {
 public:
  TrialProgressReader(std::filesystem::path file, TrialStageRecorder record)
      : file_(std::move(file)), record_(std::move(record)) {}
  // The newest complete, sound `sampling` or `encoding` line, recorded when
  // it differs from the last recorded one. Only a failed record is an error.
  Status poll();

 private:
  std::filesystem::path file_;
  TrialStageRecorder record_;
  std::optional<TrialEvent> last_;
};

}  // namespace tessarix::studio
