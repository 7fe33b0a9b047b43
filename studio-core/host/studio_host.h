// The process-wide studio host: the studio data directory, the local API
// state, the worker probe and, once opened, the one `Studio`. Opening is
// lazy and happens at most once successfully; shutdown stops what the
// studio runs and waits for the studio's threads to end.
//
//   StudioHost host(dir, dir / "state/local-api.json", settings, std::nullopt, probe);
//   auto studio = host.open();   // Result<std::shared_ptr<Studio>>
//   host.shutdown();             // on the final exit
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "studio-core/studio/local_api.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

// The background work an open starts: each gets a non-owning reference.
// Without a ComfyUI autostart of its own the host starts the engines' one.
struct StudioBackground {
  std::function<void(std::weak_ptr<Studio>)> job_runner;
  std::function<void(std::weak_ptr<Studio>)> comfy_autostart;
};

// Builds the engine and catalogue services of a studio being opened; the
// engines' own when none is set.
using StudioServicesFactory = std::function<std::shared_ptr<StudioServices>(Studio&)>;

inline constexpr const char* kStudioLockedText = "这个 Studio 数据目录已由另一个Tessarin窗口打开";
inline constexpr const char* kStudioBusyText =
    "AI Studio 正在占用本机运行环境。请等待任务结束，并在 AI Studio 停止运行环境后再启动接单服务。";

class StudioHost {
 public:
  StudioHost(std::filesystem::path data_dir, std::filesystem::path settings_path,
             LocalApiSettings settings, std::optional<std::string> settings_load_error,
             WorkerActivityProbe probe);
  // Shuts down, so no thread of the studio outlives its host.
  ~StudioHost();
  StudioHost(const StudioHost&) = delete;
  StudioHost& operator=(const StudioHost&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  LocalApiState& local_api() { return local_api_; }
  LocalApiSettings settings() { return local_api_.settings(); }
  const std::optional<std::string>& settings_load_error() const { return settings_error_; }

  // Set once before the first open; later changes do not reach a studio
  // that is already open.
  void set_services_factory(StudioServicesFactory factory);
  void set_background(StudioBackground background);

  // The shared studio, opened on the first call (and again after a failed
  // open). Only one open runs at a time.
  Result<std::shared_ptr<Studio>> open();
  // The studio when one is open, without opening it.
  std::shared_ptr<Studio> opened() const;

  // Stops the local API server, flags the studio as stopping, asks every
  // task to stop, ends the three engines and joins the studio's threads.
  // Never fails; safe to repeat. Not for a thread of the studio's own.
  void shutdown();

  // The worker supervision's check before the worker takes the machine:
  // refuses while the studio uses it.
  Status ensure_studio_idle() const;

 private:
  Result<std::shared_ptr<Studio>> open_locked();

  std::filesystem::path data_dir_;
  LocalApiState local_api_;
  std::optional<std::string> settings_error_;
  WorkerActivityProbe worker_probe_;
  mutable std::mutex slot_lock_;
  std::shared_ptr<Studio> studio_;
  StudioServicesFactory services_factory_;
  StudioBackground background_;
};

// The background open after the worker agent was started, sharing switched
// on or a device bound: opens the studio and makes sure the owner's current
// ComfyUI runs for the worker. A ComfyUI that discovery merely found is not
// started unasked. Failures are dropped.
void run_open_studio_host_task(StudioHost& host);

// Repairs the jobs a previous run left in flight; each changed job is
// written back at once.
Status recover_jobs(StudioStore& store);

}  // namespace tessarix::studio
