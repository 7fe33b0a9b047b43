// Following cloud tasks to their end: timed polls of each task's state and
// the result download into the assets folder.
//
// Every followed job lives on one event loop: its waits are timers and its
// requests non-blocking transfers side by side, so a slow poll or a
// trickling result of one job never holds up another, and hundreds of
// resumed jobs cost no thread each.
//
//   auto followups = std::make_shared<CloudFollowUps>(state, events, FollowUpOptions{});
//   followups->poll(origin, std::move(key), job.id, job.task_id);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/async_client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "platform/secret/secret.h"
#include "src/cloud_studio/api.h"
#include "src/cloud_studio/state.h"

namespace tessarix::cloud_studio {

inline constexpr std::string_view kAllowLoopbackMediaEnv = "TESSARIX_CLOUD_ALLOW_LOOPBACK_MEDIA";

struct FollowUpOptions {
  // The wait before poll number `counter` (1, 2, …): 2 s for the first
  // five, 3 s up to the 20th, 5 s after.
  std::function<std::chrono::milliseconds(std::uint32_t counter)> wait;
  std::uint32_t max_polls = 360;
  std::chrono::seconds poll_timeout{30};
  std::chrono::seconds download_timeout{180};
  // Results bigger than this are refused, the partial file removed.
  std::uint64_t max_result_bytes = 4ull << 30;
  // Lets result links to loopback hosts through (tests and benchmarks).
  bool allow_loopback_media = false;
};
std::chrono::milliseconds default_poll_wait(std::uint32_t counter);
// The defaults, with the loopback switch from the environment.
FollowUpOptions follow_up_options_from_env();

class CloudFollowUps {
 public:
  CloudFollowUps(std::shared_ptr<CloudStudioState> state, EventSink events, FollowUpOptions options);
  ~CloudFollowUps();
  CloudFollowUps(const CloudFollowUps&) = delete;
  CloudFollowUps& operator=(const CloudFollowUps&) = delete;

  // Polls the task until the job ends, then downloads its results.
  void poll(std::string origin, platform::SecretString key, std::string job_id, std::string task_id);
  // Downloads results the cloud already gave, then refreshes the points.
  void download(std::string origin, platform::SecretString key, std::string job_id, std::string mode,
                std::vector<std::string> links, std::optional<double> points_cost);

  // Jobs being followed now.
  std::size_t following() const;
  // Threads the follow-up runs (fixed, whatever the number of jobs).
  unsigned threads() const;
  // Ends every follow-up; in-flight requests are cut. Jobs keep the state
  // they had, so the next start resumes them.
  void stop();

 private:
  struct Follow;
  struct Loop;
  using FollowPtr = std::shared_ptr<Follow>;

  void start(FollowPtr f, bool poll);
  void wait_then_poll(FollowPtr f);
  void poll_now(FollowPtr f);
  enum class Next { poll, download, refresh, end };
  Next read_poll(Follow& f, const Result<http::Response>& response);
  void download_from(FollowPtr f, std::size_t i);
  void fetch_link(FollowPtr f, std::size_t i, Status allowed);
  void keep_result(Follow& f, std::size_t i, const Result<http::Response>& response, const std::filesystem::path& part);
  void end_download(FollowPtr f);
  void refresh_points(FollowPtr f);
  void finish(const FollowPtr& f);
  // Sends on the transfer thread; `then` runs on the loop.
  void send(http::Request request, std::function<void(Result<http::Response>)> then);
  // Changes the job under the lock unless it has gone or ended; saves and
  // announces when it changed. False when it was not changed.
  bool update_live_job(std::string_view id, const std::function<void(CloudJob&)>& change);

  std::shared_ptr<CloudStudioState> state_;
  EventSink events_;
  FollowUpOptions options_;

  mutable std::mutex mu_;
  std::size_t following_ = 0;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<Loop> loop_;
};

}  // namespace tessarix::cloud_studio
