// The process-wide states the shell registers. The worker supervisor and
// the cloud studio come from their modules; the others (studio host,
// assistant, monitor, updater) are here in the least form the shell needs
// until each owning module lands and replaces its part with its own type.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/result.h"
#include "platform/lock/file_lock.h"
#include "src/agent/desktop_agent.h"
#include "src/cloud_studio/state.h"

namespace tessarix::desktop {

// An exclusive whole-file lock held for as long as this lives.
struct HeldLock {
  platform::FileLock lock;
};

// The worker supervisor, from its own module.
using DesktopAgent = desktop_agent::DesktopAgent;

// The single-instance lock, held as a process-wide state for the life of
// the process.
struct DesktopLock {
  std::unique_ptr<HeldLock> lock;
};

using WorkerActivityProbe = std::function<Result<bool>()>;

struct LocalApiSettings {
  bool enabled = false;
  uint16_t port = 14325;
  std::string key;
};

class StudioHost {
 public:
  StudioHost(std::filesystem::path studio_dir, std::filesystem::path settings_path, LocalApiSettings settings,
             std::optional<std::string> settings_load_error, WorkerActivityProbe probe);
  void shutdown();
  // The studio's refusal while it holds the machine; the studio is never
  // opened in this build, so it never does.
  Status ensure_studio_idle() const { return ok_status(); }
  LocalApiSettings settings() const;
  const std::optional<std::string>& settings_load_error() const { return settings_error_; }

 private:
  std::filesystem::path studio_dir_;
  std::filesystem::path settings_path_;
  mutable std::mutex mu_;
  LocalApiSettings settings_;
  std::optional<std::string> settings_error_;
  WorkerActivityProbe probe_;
};

class StudioAgent {
 public:
  void shutdown();
};

// The cloud studio's state, from its own module.
using CloudStudioState = cloud_studio::CloudStudioState;
using CloudJob = cloud_studio::CloudJob;
using cloud_studio::load_cloud_studio_state;

class Monitor {};

class AppUpdater {
 public:
  explicit AppUpdater(std::filesystem::path updates_dir) : updates_dir_(std::move(updates_dir)) {}

 private:
  std::filesystem::path updates_dir_;
};

}  // namespace tessarix::desktop
