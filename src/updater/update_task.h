// The update task: one at a time, it downloads the installer into the
// updates folder while hashing it, verifies it against the release's
// SHA-256, waits until the machine is idle (the drain), stops the
// background services, starts the installer silently and ends the
// application. Every step is reported on the event "app-update://state".
//
//   updater::UpdateServices services = ...;       // from the application's states
//   Status s = updater::run_update_task(updater, services,
//                                       {.download_url = url, .sha256 = hex, .version = "1.2.0"});
//   // returns only on failure; on success the application has been told to exit
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "src/agent/desktop_agent.h"

namespace tessarix::updater {

inline constexpr const char* kUpdateStateEvent = "app-update://state";
inline constexpr const char* kRestoreSharingFlag = "restore-sharing.flag";

// The payload of "app-update://state".
struct AppUpdateState {
  std::string stage;  // downloading, verifying, draining, installing
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // 0: the size is not known
  std::uint32_t percent = 0;
  std::string message;
};
json::OrderedValue to_json(const AppUpdateState& state);
// downloaded / total in percent, capped at 100; with no total, 100 for
// "verifying" and "installing" and 0 otherwise.
std::uint32_t update_percent(std::string_view stage, std::uint64_t downloaded, std::uint64_t total);
AppUpdateState update_state(std::string stage, std::uint64_t downloaded, std::uint64_t total, std::string message);

// What the task needs of the rest of the application.
struct UpdateServices {
  std::function<void(const AppUpdateState&)> emit;
  desktop_agent::DesktopAgent* agent = nullptr;
  // Empty while the local studio leaves the machine alone.
  std::function<Status()> studio_idle;
  std::function<void()> shutdown_assistant;
  std::function<void()> shutdown_studio;
  // Ends the application; in the application it does not return.
  std::function<void(int code)> exit_app;
};

struct UpdateTiming {
  std::chrono::milliseconds connect_timeout{20000};
  // A download that receives nothing for this long has stalled.
  std::chrono::milliseconds stall_timeout{60000};
  std::chrono::milliseconds progress_every{120};
  std::chrono::milliseconds drain_pass{2000};
  std::chrono::milliseconds install_pause{250};
};

// The process-wide updater: its folder and the single-flight flag.
class AppUpdater {
 public:
  explicit AppUpdater(std::filesystem::path updates_dir, UpdateTiming timing = {})
      : updates_dir_(std::move(updates_dir)), timing_(timing) {}

  const std::filesystem::path& updates_dir() const { return updates_dir_; }
  const UpdateTiming& timing() const { return timing_; }

  // Sets the in-progress flag; false when it was already set.
  bool try_begin();
  void end();
  bool in_progress() const;

 private:
  std::filesystem::path updates_dir_;
  UpdateTiming timing_;
  mutable std::mutex mu_;
  bool in_progress_ = false;
};

struct UpdateRequest {
  std::string download_url;
  std::string sha256;
  std::string version;
  bool force_now = false;
  // The installer's size as the release states it; 0 when not stated.
  std::uint64_t bytes = 0;
};

inline constexpr const char* kUpdateBusyText = "更新正在进行中，请勿重复操作";
inline constexpr const char* kBadDigestText = "安装包 SHA-256 校验未通过，已取消安装";

// The expected digest is not empty and equals the actual one, letters in
// either case.
bool digest_matches(std::string_view expected, std::string_view actual);

// The installer's name part from the version: ASCII letters, digits, ".",
// "-" and "_" kept, "latest" when nothing is left.
std::string installer_file_version(std::string_view version);
std::filesystem::path installer_path(const std::filesystem::path& updates_dir, std::string_view version);

// The whole task. On success the application's exit has been asked for;
// every failure clears the in-progress flag and returns the owner's text.
Status run_update_task(AppUpdater& updater, const UpdateServices& services, const UpdateRequest& request);

// The second half, once a verified installer lies at `installer`: the
// drain (unless `force_now`), the stops, the installer's start and the exit.
struct InstallJob {
  std::filesystem::path updates_dir;
  std::filesystem::path installer;
  std::string sha256;  // checked again just before the start
  std::string version;
  bool force_now = false;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};
Status drain_and_install(const UpdateServices& services, const UpdateTiming& timing, const InstallJob& job);

}  // namespace tessarix::updater
