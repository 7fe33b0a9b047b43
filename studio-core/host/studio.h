// The parts of the studio object that the store, the model library and the
// migrations rely on: its store, its locks and the bookkeeping of running
// work. Engine control and the workflow catalogue are reached through
// `StudioServices`, which the engine and catalogue code implements.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

class StudioServices {
 public:
  virtual ~StudioServices() = default;
  // Takes the engine out of its slot and ends its process tree.
  virtual void stop_comfy() = 0;
  virtual void stop_llama() = 0;
  virtual Result<RuntimeSpec> validate_llama_server_program(const std::filesystem::path& program,
                                                            bool managed) = 0;
  virtual Result<RuntimeSpec> validate_comfyui_dir(const std::filesystem::path& dir,
                                                   bool managed) = 0;
  // Runs `program --version` without a console; returns its exit code.
  virtual Result<int> run_version(const std::filesystem::path& program) = 0;
  virtual Result<std::optional<std::filesystem::path>> ensure_ffmpeg() = 0;
  // Starts ComfyUI from `spec`, runs the self-check prompt, stops it again.
  virtual Status selfcheck_comfyui(const RuntimeSpec& spec,
                                   const std::optional<std::filesystem::path>& ffmpeg) = 0;
  // Ids of the model records that a workflow references, each once, ascending.
  virtual std::vector<std::string> workflow_model_refs(const Workflow& workflow,
                                                       const std::vector<Model>& models) = 0;
};

class Studio {
 public:
  Studio(std::unique_ptr<StudioStore> store, std::shared_ptr<StudioServices> services)
      : store_(std::move(store)), services_(std::move(services)) {}

  StudioStore& store() { return *store_; }
  StudioServices& services() { return *services_; }

  // Held by engine start and stop, runtime activation and migrations; the
  // maintenance operations only try it.
  std::mutex engine_lock;
  // Held by every model import from first step to last, and by the model
  // library migration.
  std::mutex import_lock;

  // Running install and download tasks by key, each with its stop flag.
  std::mutex tasks_lock;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> active_tasks;

  // Downloads in flight, and the mark the model cleanup sets to keep new
  // ones (and a second cleanup) out.
  std::mutex downloads_lock;
  int downloads_running = 0;
  bool downloads_held = false;

  // Set while one workflow is being processed.
  std::atomic<bool> workflow_busy{false};

 private:
  std::unique_ptr<StudioStore> store_;
  std::shared_ptr<StudioServices> services_;
};

// Any job preparing, submitting or running.
Result<bool> has_active_jobs(StudioStore& store);

}  // namespace tessarix::studio
