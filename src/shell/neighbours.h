// The process-wide states the shell registers. The worker supervisor, the
// studio host and the cloud studio come from their modules; the others
// (assistant, monitor, updater) are here in the least form the shell needs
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
#include "src/updater/update_task.h"
#include "studio-core/host/studio_host.h"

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

// The studio host, from its own module.
using StudioHost = studio::StudioHost;
using LocalApiSettings = studio::LocalApiSettings;
using WorkerActivityProbe = studio::WorkerActivityProbe;

class StudioAgent {
 public:
  void shutdown();
};

// The cloud studio's state, from its own module.
using CloudStudioState = cloud_studio::CloudStudioState;
using CloudJob = cloud_studio::CloudJob;
using cloud_studio::load_cloud_studio_state;

class Monitor {};

// The updater, from its own module.
using AppUpdater = updater::AppUpdater;

}  // namespace tessarix::desktop
