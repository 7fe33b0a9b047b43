// The worker's run state and its state machine. One tick does one step of
// registration, heartbeat, probing, claiming or the active job; every step
// that changes what must survive a restart saves state.json around it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent/comfy.h"
#include "agent/hardware.h"
#include "agent/platform.h"
#include "agent/state.h"
#include "core/result.h"
#include "core/util/clock.h"

namespace tessarix::agent {

inline constexpr const char* kFailureMediaPrefix = "下载工作流输入媒体失败: ";
inline constexpr const char* kMediaDownloadFailed = "failed to download workflow media input";
inline constexpr const char* kInvalidJob = "invalid platform job";
inline constexpr const char* kDisabledReason = "设备已停用，请从 PC 端重新下载安装包";
inline constexpr const char* kCredentialsLostReason = "设备凭据文件丢失，请从 PC 端重新绑定设备";

// One media input of a job, whose address the platform gave: https to a
// public host only (loopback too when allowed), reached directly whatever
// proxy the environment names, since the address judged must be the one
// connected to. At most 100 MiB, no redirects.
Result<std::string> download_job_media(const std::atomic<bool>* cancel, const std::string& url,
                                       bool allow_loopback);

// The test workflow the platform offers for the claimable workflows.
struct ProbeSpec {
  std::string revision;
  std::string prompt;  // raw JSON
  std::string output_node;
  std::vector<std::string> required_nodes;
  std::vector<std::string> required_models;
};

struct EngineOptions {
  util::Clock* clock = nullptr;  // real clock when null
  HardwareSources hardware;
  // Media inputs from loopback addresses (and plain http there); only the
  // tests turn this on.
  bool allow_loopback_media = false;
  // The version reported to the platform.
  std::string reported_version;
};

class Engine {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Engine(std::string root, std::string config_path, InstallConfig config, PlatformClient platform,
         ComfyClient comfy, DiskState state, std::string token, EngineOptions options);

  Status tick(const std::atomic<bool>* cancel);
  Status save();
  void status(const std::string& state, const std::string& reason);

  const DiskState& state() const { return state_; }
  const InstallConfig& config() const { return config_; }
  const std::string& token() const { return token_; }
  const std::string& last_error() const { return last_error_; }
  // A job was claimed in the last tick: its submission should not wait for
  // the loop's pause.
  bool just_claimed() const { return just_claimed_; }

 private:
  // Registration, heartbeat, credentials.
  Status read_replacement_ticket();
  Status drop_replacement(const std::string& path, Error why);
  Status set_aside_replacement(const std::string& path, const Error& why);
  // A registered device whose token file is gone: only a new binding helps.
  bool credentials_lost() const { return !state_.device_id.empty() && token_.empty(); }
  Status rotate_revoked_credentials(const InstallConfig& replacement);
  Status register_device(const std::atomic<bool>* cancel);
  Status heartbeat(const std::atomic<bool>* cancel, bool busy, bool ready, const std::string& diagnostic);
  void refresh_hardware();
  // The platform said the device is disabled.
  Status mark_revoked();

  // Probing and claiming.
  std::string probe_exclusions();
  void defer_probe(const std::string& revision);
  void invalidate_probe();
  Status request_probe(const std::atomic<bool>* cancel, const std::vector<std::string>& slugs);
  Status start_probe(const std::atomic<bool>* cancel);
  Status recheck_capabilities(const std::atomic<bool>* cancel);
  // A failed preflight: a transient one is retried soon, a mismatch defers
  // the revision.
  void probe_failed(const Error& e);
  Status claim(const std::atomic<bool>* cancel);

  // The active job.
  Status process(const std::atomic<bool>* cancel);
  Status submit(const std::atomic<bool>* cancel);
  Status resume_dispatch(const std::atomic<bool>* cancel);
  Status detach(const std::atomic<bool>* cancel);
  Status prepare_media_inputs(const std::atomic<bool>* cancel);
  Status collect(const std::atomic<bool>* cancel);
  Status report_submission(const std::atomic<bool>* cancel);
  Status event(const std::atomic<bool>* cancel, const std::string& event_id, const std::string& type,
               const std::string& error);
  Status report_terminal(const std::atomic<bool>* cancel);
  Status forget();
  // Counts a refusal of the active attempt's request that no retry changes;
  // true once there were enough to give the attempt up.
  bool refusal_limit_reached(const Error& e);
  Status give_up_attempt(const std::atomic<bool>* cancel, const std::string& request, const Error& e);
  // Counts a fetch of outputs ComfyUI no longer has; true at the limit.
  bool output_gone_for_good(const Error& e);

  std::string job_path(const std::string& action) const;
  std::string result_path() const;
  bool is_probe_attempt() const { return state_.active && !state_.active->probe_revision.empty(); }
  TimePoint now() const { return clock_->steady_now(); }
  int64_t unix_now() const;
  bool ahead(TimePoint t) const { return t != TimePoint{} && now() < t; }
  bool after(TimePoint t) const { return now() > t; }

  std::string root_;
  std::string config_path_;
  InstallConfig config_;
  PlatformClient platform_;
  ComfyClient comfy_;
  DiskState state_;
  std::string token_;
  EngineOptions options_;
  util::Clock* clock_;

  TimePoint next_probe_{};
  ProbeSpec last_probe_;
  std::map<std::string, TimePoint> deferred_probes_;
  std::string last_claimable_key_;
  TimePoint next_check_{};
  TimePoint next_capability_check_{};
  ComfyCapability local_capability_;
  std::optional<HardwareInventory> hardware_;
  TimePoint next_hardware_check_{};
  TimePoint last_hardware_report_{};
  std::optional<std::array<uint8_t, 32>> reported_hardware_;
  std::string last_error_;
  bool server_paused_ = false;
  bool platform_ready_ = false;
  // Malformed jobs the platform sent for the stored claim request.
  int invalid_claims_ = 0;
  bool just_claimed_ = false;
  // The prompt whose dispatching this run began; one found dispatching
  // otherwise was left so by an earlier run.
  std::string dispatched_prompt_;
  // Preflights in a row that did not reach ComfyUI.
  int comfy_failures_ = 0;
  // Counts the same failure for one attempt or prompt; a new key starts
  // the count again.
  struct Strikes {
    std::string key;
    int count = 0;
    bool reached(const std::string& for_key, int limit) {
      if (key != for_key) {
        key = for_key;
        count = 0;
      }
      return ++count >= limit;
    }
  };
  Strikes refusals_;
  Strikes outputs_gone_;
  // The last unreadable replacement installer logged and left in place.
  std::string replacement_note_;
};

// TESSARIX_APP_VERSION trimmed, or the agent's own version.
std::string reported_version();

// The GPU time reported for a finished attempt, when known.
std::optional<int64_t> gpu_seconds(const DiskAttempt& a, int64_t now_unix);

// An error text with the query of every URL in it removed (signed links).
std::string scrub_urls(const std::string& text);

}  // namespace tessarix::agent
