/*
 * Turns a lip-sync runner's progress lines into the stage and text shown on the job. poll() loads
 * the end of the progress file, walks its complete lines from newest to oldest until one passes
 * the checks, and hands that event to the recorder given at construction. record_trial_stage does
 * the writing to the job, and can also be called directly for stages that do not come from the
 * file. The reader keeps the last event it recorded, so polling unchanged progress writes nothing.
 */
#include "studio-core/lipsync/trial_progress.h"

#include <fstream>

#include "core/json/json.h"
#include "studio-core/files/paths.h"
#include "studio-core/files/text.h"
#include "studio-core/jobs/job_status.h"

namespace tessarix::studio {

namespace {

const json::Record<TrialEvent>& trial_event_record() {
  static const auto r = json::Record<TrialEvent>("TrialEvent")
                            .required("stage", &TrialEvent::stage)
                            .optional("node", &TrialEvent::node)
                            .optional("steps", &TrialEvent::steps);
  return r;
}

}  // namespace

std::string_view trial_stage_text(TrialStage stage) {
  switch (stage) {
    case TrialStage::checking_triton: return "正在验证 Triton CUDA 编译";
    case TrialStage::starting: return "正在启动 ComfyUI";
    case TrialStage::checking_nodes: return "正在检查 CUDA 和工作流节点";
    case TrialStage::preparing_media: return "正在准备示例图片和音频";
    case TrialStage::sampling: return "正在生成示例视频";
    case TrialStage::encoding: return "正在解码并封装 MP4";
    case TrialStage::verifying: return "正在校验并保存 MP4";
  }
  return "";
}

Result<TrialEvent> read_trial_event(std::string_view line) {
  return json::read_text<TrialEvent>(line, json::RecordCodec<TrialEvent, &trial_event_record>{});
}

Status record_trial_stage(Studio& studio, const std::string& job_id, std::uint64_t started_at, TrialStage stage,
                          const std::optional<std::string>& node, const std::optional<TrialSteps>& steps) {
  auto written = update_job(studio, job_id, [&](Job& j) {
    if (j.cancel_requested) return;
    j.message = std::string(trial_stage_text(stage));
    j.lipsync_trial = TrialProgress{stage, node, steps, started_at};
  });
  // A job left alone because of its cancel still ends in success here; only a failed update_job is
  // passed on.
  if (!written.ok()) return written.error();
  return {};
}

Status TrialProgressReader::poll() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  // A file of 10000 bytes is read from offset 1808; one of 500 bytes is read whole.
  const std::streamoff from = size > static_cast<std::streamoff>(kProgressTailBytes)
                                  ? size - static_cast<std::streamoff>(kProgressTailBytes)
                                  : 0;
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.seekg(from);
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // The read may deliver less than was asked for, so the unused zero fill is cut off.
  tail.resize(static_cast<std::size_t>(in.gcount()));
  // A character cut by the window makes this call see nothing; the next
  // call's window starts elsewhere.
  if (!valid_utf8(tail)) return {};
  // With "a\nb\nc" the last line feed is at 3, so "a\nb" is examined and "c" waits for a later
  // poll.
  const std::size_t end = tail.rfind('\n');
  if (end == std::string::npos) return {};
  std::string_view complete(tail.data(), end);  // a line still being written stays out

  // Newest first; the window's first line may be cut and then reads as
  // malformed, like any other bad line.
  std::optional<TrialEvent> current;
  while (!current) {
    const std::size_t start = complete.rfind('\n');
    const std::string_view line = start == std::string_view::npos ? complete : complete.substr(start + 1);
    auto event = read_trial_event(trim_text(line));
    // Steps may be absent, but when given they must make a usable fraction: 20 of 20 passes, 12 of
    // 10 and 0 of 0 do not.
    if (event.ok() && (event->stage == TrialStage::sampling || event->stage == TrialStage::encoding) &&
        (!event->steps || (event->steps->total != 0 && event->steps->completed <= event->steps->total)))
      current = std::move(*event);
    if (start == std::string_view::npos) break;
    complete = complete.substr(0, start);
  }
  if (!current || current == last_) return {};
  TX_TRY(record_(current->stage, current->node, current->steps));
  // Set only after the record succeeded, so an event whose write failed is tried again by the next
  // poll.
  last_ = std::move(current);
  return {};
}

}  // namespace tessarix::studio
