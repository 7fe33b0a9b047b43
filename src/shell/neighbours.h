// The process-wide states the shell registers. The worker supervisor, the
// studio host, the assistant, the monitor, the updater and the cloud studio
// come from their modules; the locks and the identity are the shell's own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "platform/lock/file_lock.h"
#include "src/agent/desktop_agent.h"
#include "src/benchmark/identity.h"
#include "src/cloud_studio/state.h"
#include "src/studio_agent/registry.h"
#include "src/system_monitor/monitor.h"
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

// The assistant's run registry and model cache, from its own module.
using StudioAgent = studio_agent::StudioAgent;

// The cloud studio's state, from its own module.
using CloudStudioState = cloud_studio::CloudStudioState;
using CloudJob = cloud_studio::CloudJob;
using cloud_studio::load_cloud_studio_state;

// The platform address the installation is bound to, as stored (the caller
// cleans it); empty when there is none or it cannot be read.
std::string stored_platform_origin(const DesktopAgent& agent);

// The machine as the benchmark names it to the platform, from start-up.
using MachineIdentity = benchmark::MachineIdentity;

// The performance monitor, from its own module.
using Monitor = system_monitor::Monitor;

// The updater, from its own module.
using AppUpdater = updater::AppUpdater;

}  // namespace tessarix::desktop
