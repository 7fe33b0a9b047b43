// The supervisor: the worker child process, its start and stop, the
// sharing switch and the status read from the worker's files.
#include "src/agent/desktop_agent.h"

#include <sys/stat.h>

#include <thread>

#include "core/util/test_switches.h"
#include "core/util/time.h"
#include "src/agent/markers.h"
#include "src/wire/platform.h"
#include "src/wire/url.h"

namespace tessarix::desktop_agent {

namespace {
// Supervises one worker process through two locks and a set of files. The operation lock makes a
// whole start, stop or sharing change run alone, and the process lock guards the child record for
// short stretches; where both are needed, the operation lock comes first. Marker files carry the
// owner's wishes to the worker, and its state and status files carry the answers back. Stopping
// therefore asks for a pause, waits until the files confirm it, and only then ends the process.
constexpr const char* kMissingProgram = "安装包缺少 接单服务组件，请重新安装。";
}  // namespace

// Members initialise in the order the class declares them, so `o_` and `clock_` must stay declared
// ahead of the log and the queue poll, which use the clock.
DesktopAgent::DesktopAgent(AgentOptions options)
    : o_(std::move(options)),
      clock_(o_.clock ? o_.clock : &util::real_clock()),
      log_(o_.state_dir, *clock_),
      monitor_(o_.monitor_timing),
      queue_poll_(*clock_) {
  if (!o_.platform_client) o_.platform_client = wire::make_platform_client();
  if (!o_.local_client) o_.local_client = wire::make_platform_client(std::chrono::seconds(4));
}

DesktopAgent::~DesktopAgent() { monitor_.stop(); }

void DesktopAgent::append_runtime_log(std::string_view level, std::string_view event, std::string_view message) {
  log_.append(level, event, message);
}

// The subcommand comes first, then the state directory: start passes "run", the diagnostics
// command "hardware".
Result<platform::ProcessOptions> DesktopAgent::build_agent_command(std::string_view sub) const {
  if (!o_.program) return Error(kMissingProgram);
  platform::ProcessOptions p;
  p.program = *o_.program;
  p.args = {std::string(sub), "--state-dir", o_.state_dir.string()};
  // A desktop started for tests starts its worker the same way.
  if (util::test_switches_enabled()) p.args.push_back("--automation");
  p.env_set = {{"TESSARIX_APP_VERSION", o_.app_version}};
  return p;
}

// Also records an exit: the first call after the child ends stores its code in `last_exit` and
// forgets the child, so later calls just return false. If the process state can't be read, the
// record stays as it was. The caller holds `process_mu_`.
Result<bool> DesktopAgent::child_alive(Process& p) {
  if (!p.child) return false;
  auto ended = p.child->try_wait();
  if (!ended.ok()) return Error("无法读取 接单服务进程状态。").because(ended.error());
  if (!*ended) return true;
  p.last_exit = "接单服务已退出（代码 " + std::to_string((*ended)->code) + "）。";
  p.child.reset();
  p.started_at.reset();
  return false;
}

// Clearing `last_exit` last matters: child_alive may just have set it, and status would then show
// "agent_error" after a requested stop. When the kill fails, the child stays tracked so that a
// later call can try again.
Status DesktopAgent::kill_tracked_child(Process& p) {
  TX_ASSIGN_OR_RETURN(bool alive, child_alive(p));
  if (alive) {
    // The worker writes every file by rename, so ending it at any moment
    // leaves each file whole.
    Status killed = p.child->kill_tree(std::chrono::milliseconds(2000));
    if (!killed.ok()) return Error("无法停止接单服务进程。").because(killed.error());
  }
  p.child.reset();
  p.started_at.reset();
  p.last_exit.reset();
  return ok_status();
}

// Takes only the process lock, so an operation still waiting for a pause can't hold up the exit
// for its whole run.
void DesktopAgent::stop_on_exit() {
  std::lock_guard lock(process_mu_);
  (void)kill_tracked_child(process_);
  monitor_.stop();
}

void DesktopAgent::force_exit() { stop_on_exit(); }

// Owning some lock is not enough: it must be this supervisor's own, or two operations could
// overlap.
void DesktopAgent::check_held(const OperationHold& held) const {
  TX_CHECK(held.owns_lock() && held.mutex() == &operation_lock_, "an operation runs under this supervisor's lock");
}

// The temporary hold lives until the inner call has returned, so the lock covers the whole start.
Result<AgentStatus> DesktopAgent::start() { return start(hold_operations()); }

// Does nothing but report status when a worker already runs, whether it is this child or one
// started elsewhere. An unbound device is refused first.
Result<AgentStatus> DesktopAgent::start(const OperationHold& held) {
  check_held(held);
  {
    std::lock_guard lock(process_mu_);
    TX_ASSIGN_OR_RETURN(auto install, read_install_config(o_.state_dir));
    if (!install) return Error("请先绑定此设备。");
    TX_ASSIGN_OR_RETURN(bool alive, child_alive(process_));
    if (!alive) {
      TX_ASSIGN_OR_RETURN(bool elsewhere, is_agent_running(o_.state_dir));
      if (!elsewhere) {
        // Read before the spawn, so it tells how this child began; wait_for_pause relies on it
        // later.
        TX_ASSIGN_OR_RETURN(bool paused, marker_exists(o_.state_dir / "paused"));
        TX_TRY(remove_marker(o_.state_dir / "desktop-run", true));
        TX_ASSIGN_OR_RETURN(auto command, build_agent_command("run"));
        // Taken before the spawn, so even the child's first report is not older than its start
        // time and status keeps it.
        auto at = clock_->now();
        auto child = platform::spawn_process(command);
        if (!child.ok()) return Error("无法启动 接单服务组件。").because(child.error());
        process_.child = std::move(child).value();
        process_.started_at = at;
        process_.last_exit.reset();
        process_.started_paused = paused;
      }
    }
  }
  // Called after the block has released `process_mu_`, which status locks again and which is not
  // recursive.
  return status();
}

Result<AgentStatus> DesktopAgent::status() {
  std::lock_guard lock(process_mu_);
  // Must be read before child_alive, which clears the child on exit; the pair lets one status call
  // log the exit once.
  bool had_child = process_.child.has_value();
  TX_ASSIGN_OR_RETURN(bool alive, child_alive(process_));
  if (had_child && !alive) {
    log_.append("error", "agent_exited", "接单服务进程异常退出，请检查本机配置和安装组件。");
  }
  AgentStatus s;
  s.running = alive;
  if (!alive) {
    // With no child of its own, the desktop still shows a worker that another process started.
    TX_ASSIGN_OR_RETURN(s.running, is_agent_running(o_.state_dir));
  }
  TX_ASSIGN_OR_RETURN(auto install, files_.install_config(o_.state_dir));
  TX_ASSIGN_OR_RETURN(auto binding, files_.binding_record(o_.state_dir / "desktop-binding.json"));
  TX_ASSIGN_OR_RETURN(auto state_file, files_.state_json(o_.state_dir / "state.json"));
  // The report's time is the one of the version read, from the same look.
  std::optional<std::chrono::system_clock::time_point> report_time;
  TX_ASSIGN_OR_RETURN(auto report, files_.status_json(o_.state_dir / "status.json", &report_time));
  DiskState state = state_file.value_or(DiskState{});
  if (report && alive && process_.started_at) {
    // A report older than this child belongs to an earlier run.
    if (!report_time || *report_time < *process_.started_at) report.reset();
  }
  // The order decides which state wins: revoked hides everything, a running worker hides an old
  // exit text, and a failed start shows even on an unbound device.
  if (state.revoked) {
    s.state = "disabled";
    s.reason = "设备已在平台停用，请联系平台处理此设备。";
  } else if (s.running && report) {
    s.state = report->state;
    s.reason = translate_agent_reason(report->reason);
    s.reason_asks_owner = agent_reason_asks_owner(report->reason);
  } else if (s.running) {
    s.state = "starting";
  } else if (process_.last_exit) {
    s.state = "agent_error";
    s.reason = process_.last_exit;
  } else if (!install) {
    s.state = "unbound";
  } else {
    s.state = "stopped";
  }
  if (process_.child) s.process_id = process_.child->pid();
  if (alive && process_.started_at) {
    s.started_at = util::format_rfc3339(
        *process_.started_at, {util::Rfc3339Offset::kUtcNumeric, util::Rfc3339Fraction::kGroupsOfThree});
  }
  s.device_id = format_opt_u64(state.device_id);
  // A revoked device keeps its id in the view but no longer counts as bound, so sharing can't be
  // switched on.
  s.bound = s.device_id.has_value() && !state.revoked;
  s.configured = install.has_value();
  if (install) {
    TX_ASSIGN_OR_RETURN(bool paused, marker_exists(o_.state_dir / "paused"));
    s.sharing = !paused;
    s.base_url = install->base_url;
    s.comfy_url = install->comfy_url;
  } else {
    s.comfy_url = std::string(wire::kDefaultComfyUrl);
  }
  if (binding) {
    s.application_id = binding->application_id;
  } else if (install) {
    s.application_id = install->application_id;
  }
  if (report) {
    s.updated_at = report->updated_at;
    if (!report->runtime_backend.empty()) s.runtime_backend = report->runtime_backend;
  }
  // Only an attempt that is neither detached nor carrying a probe revision is shown, so a workflow
  // check does not appear as a job.
  if (state.active && state.active->phase != "detached" && state.active->probe_revision.empty()) {
    s.active_attempt = ActiveAttemptView{format_opt_u64(state.active->job.attempt_id),
                                         format_opt_u64(state.active->job.task_id), state.active->phase,
                                         state.active->prompt_id};
  }
  return s;
}

Result<AgentStatus> DesktopAgent::status_with_progress() {
  // status has released the process lock by the time the monitor is reconciled.
  TX_ASSIGN_OR_RETURN(auto s, status());
  progress::MonitorInput in;
  in.running = s.running;
  in.bound = s.bound;
  if (s.active_attempt) {
    in.phase = s.active_attempt->phase;
    in.prompt_id = s.active_attempt->prompt_id;
  }
  in.comfy_url = s.comfy_url;
  s.progress = monitor_.reconcile(in);
  return s;
}

// Needs the marker in place and `process_mu_` free, as each pass locks it. Succeeds when the child
// has ended, or when the pause is confirmed and no claim is open.
Status DesktopAgent::wait_for_pause(bool was_paused,
                                    std::optional<std::chrono::system_clock::time_point> started_at,
                                    bool started_paused) {
  const auto paused_path = o_.state_dir / "paused";
  struct stat st {};
  if (::stat(paused_path.c_str(), &st) != 0) return Error("无法确认 接单服务暂停时间。");
  auto threshold = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Only reports at or after both the pause and the child's start count. With the marker at
  // 10:00:10 and a start at 10:00:02, a report from 10:00:08 proves nothing.
  if (started_at && *started_at > threshold) threshold = *started_at;
  // A child that began paused and is still paused needs no new report.
  bool confirmed_from_start = was_paused && started_paused;
  auto deadline = clock_->steady_now() + o_.stop_deadline;
  std::optional<std::string> previous_paused_report;
  for (;;) {
    {
      // Held just for the check, so status queries can run between polls.
      std::lock_guard lock(process_mu_);
      TX_ASSIGN_OR_RETURN(bool alive, child_alive(process_));
      if (!alive) break;
    }
    TX_ASSIGN_OR_RETURN(auto report, read_status_json(o_.state_dir / "status.json"));
    if (report) {
      auto at = util::parse_rfc3339(report->updated_at);
      if (!at.ok() || *at < threshold) report.reset();
    }
    TX_ASSIGN_OR_RETURN(auto state, read_state_json(o_.state_dir / "state.json"));
    // An active attempt refuses the stop at once instead of using up the deadline.
    if (state && state->active && state->active->phase != "detached") {
      return Error("已暂停新接单，接单服务进程仍在运行。当前任务或工作流检测完成后，可再次停止或退出。");
    }
    bool confirmed = confirmed_from_start || (state && state->revoked);
    if (report) {
      if (report->state == "paused" && report->reason.empty()) {
        // Two different paused reports are needed. One from 10:00:11 read on two polls counts
        // once; the next, from 10:00:12, confirms.
        if (previous_paused_report && *previous_paused_report != report->updated_at) confirmed = true;
        previous_paused_report = report->updated_at;
      } else if (report->reason == "等待平台确认工作流检测" || report->reason == "平台已暂停该设备接单" ||
                 report->reason == "等待 ComfyUI") {
        confirmed = true;
      }
    }
    // An unsettled claim overrides any confirmation, because the worker might still receive a job
    // from it.
    bool claim_pending = state && !state->claim_request_id.empty();
    if (confirmed && !claim_pending) break;
    // Tested after a full look at the files, so even a zero deadline gets one look.
    if (clock_->steady_now() >= deadline) {
      if (claim_pending) {
        return Error("上一次接单结果尚未确认。请恢复平台连接并开启接单完成确认，然后再停止或退出。");
      }
      return Error("已请求暂停新接单。接单服务正在确认状态，请稍后再停止或退出。");
    }
    std::this_thread::sleep_for(o_.stop_poll);
  }
  return ok_status();
}

Status DesktopAgent::stop(bool explicit_stop) { return stop(hold_operations(), explicit_stop); }

Status DesktopAgent::stop(const OperationHold& held, bool explicit_stop) {
  check_held(held);
  const auto paused_path = o_.state_dir / "paused";
  bool had_child = false;
  std::optional<std::chrono::system_clock::time_point> started_at;
  bool started_paused = false;
  {
    // Copies what the wait needs and lets go of the lock, which the wait takes again on each pass.
    std::lock_guard lock(process_mu_);
    TX_ASSIGN_OR_RETURN(had_child, child_alive(process_));
    started_at = process_.started_at;
    started_paused = process_.started_paused;
  }
  bool wait = had_child;
  if (!had_child) {
    TX_ASSIGN_OR_RETURN(bool elsewhere, is_agent_running(o_.state_dir));
    if (elsewhere) {
      // Another process's worker is not ended from here: an explicit stop is refused, while the
      // exit flow simply goes on.
      if (explicit_stop) return Error("接单服务由其他进程启动，请在原进程中停止。");
      return ok_status();
    }
  }
  if (wait) {
    TX_ASSIGN_OR_RETURN(bool was_paused, marker_exists(paused_path));
    // The true argument leaves the marker present, as wait_for_pause reads its time next. An
    // existing marker is left alone, so its older time stands.
    if (!was_paused) TX_TRY(remove_marker(paused_path, true));
    // A refused stop keeps sharing paused, as its message tells the owner;
    // the paused worker still settles a claim left unconfirmed.
    TX_TRY(wait_for_pause(was_paused, started_at, started_paused));
  }
  {
    std::lock_guard lock(process_mu_);
    // Comes after the wait, so a refused stop keeps the marker for the next launch.
    if (explicit_stop) TX_TRY(remove_marker(o_.state_dir / "desktop-run", false));
    TX_TRY(kill_tracked_child(process_));
  }
  if (had_child) log_.append("info", "agent_stopped", "接单服务已停止。");
  return ok_status();
}

Result<AgentStatus> DesktopAgent::stop_and_status() { return stop_and_status(hold_operations()); }

Result<AgentStatus> DesktopAgent::stop_and_status(const OperationHold& held) {
  TX_TRY(stop(held, true));
  return status();
}

Result<AgentStatus> DesktopAgent::set_sharing(bool enabled) { return set_sharing(hold_operations(), enabled); }

// Switching off writes the marker and does not wait for the worker; switching on needs a bound,
// configured device and a readable status.
Result<AgentStatus> DesktopAgent::set_sharing(const OperationHold& held, bool enabled) {
  check_held(held);
  const auto paused_path = o_.state_dir / "paused";
  // Pausing needs only the marker: a worker file that cannot be read must
  // not keep the owner from switching sharing off.
  if (!enabled) {
    std::error_code ec;
    bool configured = std::filesystem::exists(o_.state_dir / "install.json", ec);
    // Without an installation there is nothing to pause, so no marker is written.
    if (ec || !configured) return status();
    bool was_sharing = !std::filesystem::exists(paused_path, ec);
    TX_TRY(remove_marker(paused_path, true));
    if (was_sharing) log_.append("info", "sharing_paused", "已暂停领取新任务。");
    return status();
  }
  TX_ASSIGN_OR_RETURN(auto current, status());
  if (!current.bound) return Error("设备绑定完成后才能开启共享。");
  if (!current.configured) return status();
  TX_TRY(remove_marker(paused_path, false));
  {
    std::lock_guard lock(process_mu_);
    // The child may now take work, so a later stop must see its reports again; a stale true would
    // confirm the next pause from the start alone.
    process_.started_paused = false;
  }
  if (!current.sharing) log_.append("info", "sharing_enabled", "已开启共享接单。");
  return status();
}

void DesktopAgent::restore_sharing_after_update() {
  // Takes the operation lock, so the caller must not hold it.
  auto restored = set_sharing(true);
  if (restored.ok()) {
    log_.append("info", "update_sharing_restored", "软件升级完成，已自动恢复本机接单。");
  } else {
    log_.append("warn", "update_sharing_restore_failed", "软件升级完成，但未能自动恢复本机接单：" + restored.error().text());
  }
}

void DesktopAgent::record_start_failure(const Error& failure) {
  std::lock_guard lock(process_mu_);
  // Status shows this text only while no worker runs and the device isn't revoked.
  process_.last_exit = failure.text();
}

Result<bool> DesktopAgent::probe_worker_activity() {
  bool alive = false;
  {
    std::lock_guard lock(process_mu_);
    TX_ASSIGN_OR_RETURN(alive, child_alive(process_));
  }
  // Asked even when the child is gone, since a worker started elsewhere may hold the machine.
  TX_ASSIGN_OR_RETURN(bool held, is_agent_running(o_.state_dir));
  if (!alive && !held) return true;
  TX_ASSIGN_OR_RETURN(bool paused, marker_exists(o_.state_dir / "paused"));
  if (!paused) return false;
  TX_ASSIGN_OR_RETURN(auto state, read_state_json(o_.state_dir / "state.json"));
  // A paused worker gives way only without an attempt in hand; a missing state file or a detached
  // attempt counts as none.
  return !state || !state->active || state->active->phase == "detached";
}

}  // namespace tessarix::desktop_agent
