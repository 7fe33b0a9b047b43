/*
 * Settles a job left `uncertain` by trying the surest evidence first. A video job with an
 * acceptable address and task id is asked about at the engine, and a finished video is downloaded,
 * recorded as an asset and completed. When the engine gives no usable answer, the job record
 * decides: a requested cancel, then lost storyboard or image results, then whether the engine
 * process still exists. An error leaves the record as the failing step left it and goes back to
 * the caller.
 */
#include "studio-core/tela/tela_reconcile.h"

#include "core/json/reader.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "studio-core/engines/comfy_launch.h"
#include "studio-core/jobs/result_files.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/tela/tela_engine.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/tela/tela_settings.h"
#include "studio-core/tela/tela_shots.h"
#include "studio-core/tela/tela_video.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

namespace {

// Requests go only to a Tela server on this machine, and the task id
// only names a task: a record cannot send us elsewhere.
bool local_base(const std::string& base) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!base.starts_with(kPrefix)) return false;
  std::string_view port = std::string_view(base).substr(kPrefix.size());
  // The whole rest must be one port number: "8188" passes, while "8188/x" stops the parse early,
  // "65536" is out of range and an empty rest has no digits.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && value > 0 && value < 65536;
}

// The id becomes one segment of the request path, so "/", "?" and "%" are refused, and so are "."
// and "..", which a URL treats as path steps.
bool plain_task_id(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return id != "." && id != "..";
}

bool process_alive(std::uint32_t pid) {
  // A larger value would turn negative in the cast, and kill() reads negative numbers as process
  // groups.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
  // belongs to someone else. Pid 0 would test our own group, so the caller rules it out first.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Result<bool> settle(Studio& studio, const std::string& id, const char* status, const std::string& message) {
  TX_TRY(update_job(studio, id, [&](Job& j) {
    j.status = status;
    j.message = message;
  }));
  return true;
}

Result<bool> settle_canceled(Studio& studio, const std::string& id) {
  TX_TRY(mark_tela_job_canceled(studio, id));
  return true;
}

// The engine's word on a video task: settled, or nothing when it cannot
// be asked.
std::optional<Result<bool>> ask_video_task(Studio& studio, const Job& job) {
  const http::Client& client = studio.engine_client();
  const std::string url = job.base + "/v1/videos/" + job.remote_id;
  auto reply = client.get(url);
  // No value here, unlike an error, lets the caller fall back to the pid check.
  if (!reply.ok() || reply->status >= 400) return std::nullopt;
  auto task = json::parse_or_null(reply->body);
  if (!task.is_object()) return std::nullopt;
  std::string status = task.contains("status") && task["status"].is_string() ? task["status"].get<std::string>() : "";
  if (status == "failed" || status == "error" || status == "canceled" || status == "cancelled")
    return settle(studio, job.id, "failed", tela_failure_text(task).value_or("Tela 视频渲染失败"));
  // Any other status, even a missing one, keeps the job open and skips the pid check, because the
  // engine did answer.
  if (status != "completed" && status != "succeeded") return Result<bool>(false);
  http::Request content;
  content.url = url + "/content";
  content.total_timeout = tela_limits().download_total;
  content.max_body_bytes = tela_limits().download_max_bytes;
  auto video = client.send(content);
  if (!video.ok()) return Result<bool>(Error("下载 Tela 生成的视频失败").because(video.error()));
  if (video->status >= 400) return Result<bool>(Error("Tela 视频内容拉取失败"));
  // Our copy is recorded before the DELETE below, so a failed save leaves the engine's video in
  // place for another try.
  auto asset = record_output_asset(studio, job.id, "video.mp4", video->body);
  if (!asset.ok()) return Result<bool>(asset.error());
  http::Request del;
  del.method = "DELETE";
  del.url = url;
  (void)client.send(del);
  double seconds = task.contains("elapsed_s") && task["elapsed_s"].is_number() ? task["elapsed_s"].get<double>()
                                                                              : job.inference_time.value_or(0);
  auto done = complete_tela_job(studio, job.id, {std::move(*asset)}, seconds);
  if (!done.ok()) return Result<bool>(done.error());
  return Result<bool>(true);
}

}  // namespace

Result<bool> reconcile_tela_job(Studio& studio, const Job& job) {
  if (job.status != "uncertain") return true;
  const bool video = !job.remote_id.empty();
  if (video && local_base(job.base) && plain_task_id(job.remote_id)) {
    // Cancel comes before asking, so a video that finished meanwhile is dropped, not recorded. The
    // DELETE's outcome is ignored: the job settles as canceled even if the engine is gone.
    if (job.cancel_requested) {
      http::Request del;
      del.method = "DELETE";
      del.url = job.base + "/v1/videos/" + job.remote_id;
      (void)studio.engine_client().send(del);
      return settle_canceled(studio, job.id);
    }
    if (auto answer = ask_video_task(studio, job)) return std::move(*answer);
  }
  // Reached by canceled jobs that have no engine task we may address.
  if (job.cancel_requested) return settle_canceled(studio, job.id);
  // A storyboard's render, and an image request, ended with the run that
  // left the job open: their results cannot be asked for again.
  if (!valid_tela_shots(job.request).empty()) return settle(studio, job.id, "failed", kTelaShotsLost);
  if (!video) return settle(studio, job.id, "failed", kTelaImageLost);
  // With no pid there is nothing to test, so the job stays open. With pid 4321 recorded and that
  // process gone, it settles as failed.
  if (job.pid == 0 || process_alive(job.pid)) return false;
  return settle(studio, job.id, "failed", kTelaEngineGone);
}

}  // namespace tessarix::studio
