#include "studio-core/host/studio_host.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/errors/system_error.h"
#include "platform/lock/file_lock.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/engines/engine_services.h"
#include "studio-core/files/file_io.h"
#include "studio-core/host/leftovers.h"
#include "studio-core/jobs/job_control.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_runner.h"
#include "studio-core/lipsync/pipeline.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/tela/tela_job.h"
#include "studio-core/tela/tela_reconcile.h"

namespace tessarix::studio {
namespace fs = std::filesystem;

namespace {

// Built-in workflows; stored copies under their ids would shadow them.
constexpr const char* kBuiltinWorkflows[] = {"sdxs-text", "sdxs-image", "tela-h3-video"};

Status put_job(StudioStore& store, const Job& job) { return put_record(store, "job", job.id, job, write_job); }

// Engines an earlier run on this folder left running (it was killed or
// crashed) would keep their ports and GPU memory beside the ones started
// now. A prompt such an engine has finished still has its outcome there,
// so its job is settled from it once before the engine goes.
void end_engines_left_running(Studio& studio) {
  std::vector<int> left = find_left_engines(studio.data_dir());
  if (left.empty()) return;
  if (auto jobs = list_records<Job>(studio.store(), "job", read_job); jobs.ok()) {
    for (const Job& job : *jobs) {
      if (job.status != "uncertain" || job.pid == 0) continue;
      if (std::find(left.begin(), left.end(), static_cast<int>(job.pid)) != left.end())
        (void)reconcile_jobs(studio, job.id);
    }
  }
  for (int pid : left) end_left_engine(pid);
}

}  // namespace

Status recover_jobs(StudioStore& store) {
  TX_ASSIGN_OR_RETURN(std::vector<Job> jobs, list_records<Job>(store, "job", read_job));
  for (Job& job : jobs) {
    const std::string& s = job.status;
    if (is_lipsync_job(job) && (s == "queued" || s == "preparing")) {
      job.status = "canceled";
      job.message = "上次下载已暂停，点击「重试下载」可继续。";
      job.cancel_requested = false;
      job.lipsync_trial.reset();
    } else if (s == "preparing") {
      job.status = "queued";
      job.message = "等待重新准备";
    } else if (s == "running" || s == "submitting") {
      job.status = "uncertain";
      job.message = "上次任务需要确认原引擎结果";
    } else {
      continue;
    }
    TX_TRY(put_job(store, job));
  }
  return {};
}

StudioHost::StudioHost(fs::path data_dir, fs::path settings_path, LocalApiSettings settings,
                       std::optional<std::string> settings_load_error, WorkerActivityProbe probe)
    : data_dir_(std::move(data_dir)),
      local_api_(std::move(settings_path), std::move(settings), settings_load_error),
      settings_error_(std::move(settings_load_error)),
      worker_probe_(std::move(probe)) {}

void StudioHost::set_services_factory(StudioServicesFactory factory) {
  std::lock_guard lock(slot_lock_);
  services_factory_ = std::move(factory);
}

void StudioHost::set_background(StudioBackground background) {
  std::lock_guard lock(slot_lock_);
  background_ = std::move(background);
}

std::shared_ptr<Studio> StudioHost::opened() const {
  std::lock_guard lock(slot_lock_);
  return studio_;
}

Result<std::shared_ptr<Studio>> StudioHost::open() {
  std::lock_guard lock(slot_lock_);
  if (studio_) return studio_;
  return open_locked();
}

Result<std::shared_ptr<Studio>> StudioHost::open_locked() {
  // The lock comes before the store, so a second window never touches the
  // store, let alone repairs the first window's jobs.
  fs::path state = data_dir_ / "state";
  std::error_code ec;
  fs::create_directories(state, ec);
  if (ec) return system_error(ec, state);
  platform::LockAttempt attempt = platform::try_lock_file(state / "studio.lock");
  if (attempt.outcome == platform::LockOutcome::held)
    return Error(kStudioLockedText).because(attempt.cause);
  if (!attempt.ok()) return Error(attempt.cause);

  TX_ASSIGN_OR_RETURN(std::unique_ptr<StudioStore> store, StudioStore::open(data_dir_));
  for (const char* id : kBuiltinWorkflows) TX_TRY(store->remove("workflow", id));
  TX_TRY(recover_jobs(*store));
  TX_TRY(pause_unfinished_transfers(*store));
  sweep_leftovers(*store, data_dir_);

  auto studio = std::make_shared<Studio>(std::move(store), nullptr, std::move(attempt.lock), worker_probe_);
  studio->set_services(services_factory_ ? services_factory_(*studio) : make_engine_services(*studio));
  end_engines_left_running(*studio);
  sweep_scratch_paths(studio->store());

  set_tela_job_runner(execute_tela_job);
  register_lipsync_pipeline();
  set_tela_job_reconciler(reconcile_tela_job);
  if (background_.job_runner) {
    background_.job_runner(studio);
  } else {
    TX_CHECK(spawn_job_runner_thread(studio).ok(), "the job runner thread starts");
  }
  if (background_.comfy_autostart) {
    background_.comfy_autostart(studio);
  } else {
    TX_CHECK(spawn_comfyui_autostart_thread(studio).ok(), "the ComfyUI autostart thread starts");
  }
  studio_ = studio;
  return studio;
}

namespace {

// Flags the studio as stopping, asks every task to stop and ends the engines.
void stop_studio(Studio& studio) {
  studio.stopping = true;
  studio.chat_stop = true;
  {
    std::lock_guard tasks(studio.active_tasks.lock);
    for (auto& [key, flag] : studio.active_tasks.tasks)
      if (flag) *flag = true;
  }
  // One slot at a time; each engine's tree ends as the taken process drops.
  // A start holds its slot through its health wait, which `stopping` ends
  // within a poll; the caller (the main thread at exit) waits that long at
  // most, and a start still holding its slot then drops its own engine.
  for (EngineSlot* slot : {&studio.comfy_process, &studio.llama_process, &studio.tela_process}) {
    std::optional<EngineProcess> taken;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      std::unique_lock held(slot->lock, std::try_to_lock);
      if (held.owns_lock()) {
        taken = std::exchange(slot->process, std::nullopt);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace

StudioHost::~StudioHost() { shutdown(); }

void StudioHost::shutdown() {
  local_api_.stop_server();
  std::shared_ptr<Studio> studio;
  {
    std::lock_guard lock(slot_lock_);
    studio = studio_;
    if (studio) stop_studio(*studio);
  }
  if (!studio) return;
  // Last, once everything they wait on is told to stop and the engines are
  // gone: the studio's threads end (the runner when woken) and are joined
  // here, on a thread that is none of theirs, so none outlives `main`. The
  // host's lock is not held, so a thread may still ask for the studio.
  wake_job_runner();
  studio->threads.close();
}

void run_open_studio_host_task(StudioHost& host) {
  auto studio = host.open();
  if (!studio.ok()) return;
  auto current = active_runtime((*studio)->store(), kEngineComfy);
  if (!current.ok() || !*current) return;
  (void)ensure_comfyui_running(**studio);
}

namespace {

bool engine_alive(EngineSlot& slot) {
  std::lock_guard lock(slot.lock);
  if (!slot.process) return false;
  auto done = slot.process->child.try_wait();
  return done.ok() && !done->has_value();
}

}  // namespace

Status StudioHost::ensure_studio_idle() const {
  std::lock_guard lock(slot_lock_);
  if (!studio_) return {};
  Studio& s = *studio_;
  if (s.install_hold) return Error(kStudioBusyText);
  std::unique_lock guard(s.operation_lock, std::try_to_lock);
  if (!guard.owns_lock()) return Error(kStudioBusyText);
  // The studio's ComfyUI is the one the worker runs its jobs on (it is
  // started for the worker after each worker start), so only Tela, which
  // the worker never uses, holds the machine by running.
  if (engine_alive(s.tela_process)) return Error(kStudioBusyText);
  {
    std::lock_guard tasks(s.active_tasks.lock);
    for (const auto& [key, flag] : s.active_tasks.tasks)
      if (key.starts_with("comfy") || key.starts_with("tela")) return Error(kStudioBusyText);
  }
  bool jobs = s.studio_in_use, lipsync = s.lipsync_in_use;
  if (!jobs && !lipsync) return {};
  auto listed = list_records<Job>(s.store(), "job", read_job);
  if (!listed.ok()) return Error(listed.error().chain());
  for (const Job& j : *listed) {
    if (j.status != "queued" && j.status != "preparing" && j.status != "submitting" && j.status != "running")
      continue;
    if (is_lipsync_job(j) ? lipsync : jobs) return Error(kStudioBusyText);
  }
  return {};
}

}  // namespace tessarix::studio
