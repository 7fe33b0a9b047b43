// The drain and the installer's start: a platform job the worker runs and
// the owner's studio work are never cut off by an update that was not
// asked to go ahead at once.
#include <mutex>
#include <optional>
#include <thread>

#include "core/fs/atomic_write.h"
#include "core/util/sha256.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "src/updater/update_task.h"

namespace tessarix::updater {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The attempt the worker is on, named by its task or else its attempt.
std::optional<std::string> job_label(const desktop_agent::AgentStatus& s) {
  if (!s.active_attempt) return std::nullopt;
  if (s.active_attempt->task_id) return s.active_attempt->task_id;
  return s.active_attempt->attempt_id;
}

// Tells the next start to switch sharing back on; a failure only costs
// the owner a click.
void write_restore_flag(const fs::path& updates_dir) {
  (void)tessarix::fs::write_atomic(updates_dir / kRestoreSharingFlag, "1", tessarix::fs::desktop_write_options());
}

std::string draining_text(const std::string& version, const std::optional<std::string>& label) {
  if (!label) return "新版 v" + version + " 已下载就绪，正在等待本机当前推理任务完成后自动升级...";
  return "新版 v" + version + " 已下载就绪，已暂停接新单；正在等待当前任务（" + *label + "）验收完成后自动升级，不会丢单...";
}

struct Drained {
  bool waited = false;
  bool paused_sharing = false;
};

// Passes every `timing.drain_pass` until neither the worker nor the studio
// holds the machine. A status that cannot be read counts as busy: treating
// it as idle would cut off a job that is running.
Drained drain(const UpdateServices& services, const UpdateTiming& timing, const InstallJob& job) {
  auto& agent = *services.agent;
  Drained out;
  bool pause_decided = false;
  const std::uint64_t total = std::max(job.total, job.downloaded);
  for (;;) {
    auto status = agent.status_with_progress();
    std::optional<std::string> label = status.ok() ? job_label(*status) : std::nullopt;
    bool worker_busy = !status.ok() || label.has_value();
    bool studio_busy = services.studio_idle && !services.studio_idle().ok();
    if (!worker_busy && !studio_busy) return out;
    out.waited = true;

    // Decided once, on the first busy pass that could see the switch.
    if (!pause_decided && status.ok()) {
      pause_decided = true;
      if (status->sharing) {
        write_restore_flag(job.updates_dir);
        out.paused_sharing = agent.set_sharing(false).ok();
        agent.append_runtime_log("info", "update_drain_started",
                                 "新版安装包已下载就绪，已暂停领取新单，等待当前任务验收完成后自动静默升级。");
      }
    }
    auto sent = Clock::now();
    services.emit(update_state("draining", job.downloaded, total, draining_text(job.version, label)));
    std::this_thread::sleep_until(sent + timing.drain_pass);
  }
}

Status verify_again(const InstallJob& job) {
  auto digest = util::sha256_file(job.installer);
  if (!digest.ok()) return Error("启动静默安装程序失败: " + digest.error().chain());
  if (!digest_matches(job.sha256, digest->hex)) {
    std::error_code ec;
    fs::remove(job.installer, ec);
    return Error(kBadDigestText);
  }
  return ok_status();
}

// An update that stops after the drain paused sharing puts it back as the
// owner had it, and the next start has nothing to restore.
void give_sharing_back(desktop_agent::DesktopAgent& agent, const fs::path& updates_dir) {
  (void)agent.set_sharing(true);
  std::error_code ec;
  fs::remove(updates_dir / kRestoreSharingFlag, ec);
}

}  // namespace

Status drain_and_install(const UpdateServices& services, const UpdateTiming& timing, const InstallJob& job) {
  auto& agent = *services.agent;
  // A file changed since it was verified ends the update before the worker
  // is paused or stopped, and again after a drain that waited, while
  // sharing can still be put back.
  TX_TRY(verify_again(job));
  if (!job.force_now) {
    Drained drained = drain(services, timing, job);
    if (drained.waited) {
      if (auto s = verify_again(job); !s.ok()) {
        if (drained.paused_sharing) give_sharing_back(agent, job.updates_dir);
        return s;
      }
    }
  }

  const std::uint64_t total = std::max(job.total, job.downloaded);
  services.emit(update_state("installing", job.downloaded, total, "安装中，正在安全停止后台服务..."));
  {
    desktop_agent::OperationHold held = agent.hold_operations();
    // The stop pauses sharing; a worker that was sharing shares again
    // after the update, whether or not a drain paused it first.
    if (!job.force_now) {
      auto status = agent.status();
      if (status.ok() && status->running && status->sharing) write_restore_flag(job.updates_dir);
    }
    // Its result does not matter: a worker child still running is ended below.
    (void)agent.stop(held, job.force_now);
  }
  if (services.shutdown_assistant) services.shutdown_assistant();
  if (services.shutdown_studio) services.shutdown_studio();
  agent.stop_on_exit();
  services.emit(update_state("installing", job.downloaded, total, "正在静默安装更新，完成后将自动重启..."));
  std::this_thread::sleep_for(timing.install_pause);

  auto program = platform::executable_path();
  if (!program.ok()) return Error("无法获取当前程序路径: " + program.error().chain());
  if (!program->has_parent_path()) return Error("无法确定当前安装目录");
  const fs::path install_dir = program->parent_path();

  // The file waited through the drain: it is run only as it was verified.
  TX_TRY(verify_again(job));
  platform::ProcessOptions o;
  o.program = job.installer;
  // The target switch takes the rest of its argument verbatim, spaces and all.
  o.args = {"/S", "/D=" + install_dir.string()};
  o.out = platform::Stdio::inherit();
  o.err = platform::Stdio::inherit();
  auto started = platform::spawn_detached(o);
  if (!started.ok()) return Error("启动静默安装程序失败: " + started.error().chain());
  if (services.exit_app) services.exit_app(0);
  return ok_status();
}

}  // namespace tessarix::updater
