#include "src/agent/desktop_agent.h"
#include "core/errors/system_error.h"
#include "platform/secret/secret.h"

#include <sys/stat.h>

#include <set>
#include <thread>

#include "core/fs/atomic_write.h"
#include "core/json/writer.h"
#include "core/util/test_switches.h"
#include "core/util/time.h"
#include "core/json/reader.h"
#include "platform/lock/file_lock.h"
#include "platform/system/system.h"
#include "src/wire/applications.h"
#include "src/wire/connection.h"
#include "src/wire/diagnostics.h"
#include "src/wire/history.h"
#include "src/wire/platform.h"
#include "src/wire/url.h"

namespace tessarix::desktop_agent {

namespace {
using OV = json::OrderedValue;
constexpr const char* kProcessBroken = "接单服务进程管理暂不可用。";
constexpr const char* kMissingProgram = "安装包缺少 接单服务组件，请重新安装。";

OV opt(const std::optional<std::string>& v) { return v ? OV(*v) : OV(nullptr); }
}  // namespace

// ---- markers and probes ----

Result<bool> is_agent_running(const std::filesystem::path& dir) {
  auto probe = platform::probe_file_lock(dir / "agent.lock");
  switch (probe.outcome) {
    case platform::LockOutcome::acquired: return false;
    case platform::LockOutcome::held: return true;
    case platform::LockOutcome::open_failed: return Error("无法打开本地接单服务 锁文件。").because(probe.cause);
    default: return Error("无法检查接单服务是否正在运行。").because(probe.cause);
  }
}

Result<bool> marker_exists(const std::filesystem::path& path) {
  std::error_code ec;
  bool there = std::filesystem::exists(path, ec);
  if (ec) return Error(std::string(wire::kStateUnreadable)).because(tessarix::system_error(ec));
  return there;
}

Status remove_marker(const std::filesystem::path& path, bool create) {
  if (create) return fs::write_file_atomic(path, "");
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Error("无法保存本地接单服务 设置。").because(tessarix::system_error(ec));
  return ok_status();
}

// ---- status texts ----

std::optional<std::string> translate_agent_reason(std::string_view r) {
  static const std::pair<std::string_view, std::string_view> kExact[] = {
      {"HTTP 401", "平台拒绝了 接单服务请求，请检查设备绑定和接入权限。"},
      {"HTTP 403", "平台拒绝了 接单服务请求，请检查设备绑定和接入权限。"},
      {"HTTP 409", "平台设备绑定状态已变更，请检查接入申请。"},
      {"HTTP 429", "平台请求过于频繁，接单服务将稍后重试。"},
      {"等待 ComfyUI", "本地算力推理环境正在初始化与预热中，请稍候。"},
      {"正在注册设备", "正在向平台注册设备。"},
      {"平台已暂停该设备接单", "平台已暂停该设备接单。"},
      {"等待平台确认工作流检测", "等待平台确认工作流检测。"},
      {"等待平台发布检测工作流", "所选工作流暂未在平台启用领单策略，或当前硬件不满足要求。"},
      {"ComfyUI 返回的节点定义无效", "本地推理环境状态异常，正在重新校准。"},
      {"未开启任何可接单的工作流", "未开启任何可接单的工作流，请在工作流页开启已准备好的工作流。"},
      {"ComfyUI 缺少工作流所需的节点", "本地推理环境缺少工作流所需的组件。"},
      {"ComfyUI 缺少工作流所需的模型", "本地推理环境缺少工作流所需的模型。"},
      {"ComfyUI 未报告可验证的运行后端", "ComfyUI 未报告可验证的运行后端。"},
      {"ComfyUI 环境已变更，等待重新检测", "本地推理环境已变更，正在重新校准。"},
      {"ComfyUI 工作流校验失败，等待重新检测", "工作流环境校准未通过，正在重新检测。"},
      {"ComfyUI execution failed or returned an invalid image", "本地推理执行异常，请查看运行日志。"},
      {"installation ticket missing; download a new installer", "本机缺少安装票据，请重新提交设备绑定。"},
      {"当前 ComfyUI 运行后端与检测工作流不匹配", "当前 ComfyUI 运行后端与检测工作流不匹配。"},
  };
  if (r.empty()) return std::nullopt;
  for (const auto& [worker, shown] : kExact) {
    if (r == worker) return std::string(shown);
  }
  auto prefixed = [&](std::string_view prefix, std::string_view head) -> std::optional<std::string> {
    if (r.size() < 25 || !r.starts_with(prefix)) return std::nullopt;
    std::string_view rest = r;
    while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    rest = wire::trim_space(rest);
    if (rest.empty()) return std::string(head) + "。";
    return std::string(head) + "：" + std::string(rest);
  };
  if (auto s = prefixed("ComfyUI node unavailable:", "本地推理环境缺少工作流所需的组件")) return s;
  if (auto s = prefixed("ComfyUI model unavailable:", "本地推理环境缺少工作流所需的模型")) return s;
  return "接单服务暂未完成当前操作，稍后会重试。";
}

void serialize_active_attempt(OV& out, const std::optional<ActiveAttemptView>& a) {
  if (!a) {
    out["active_attempt"] = nullptr;
    return;
  }
  OV o = OV::object();
  o["attempt_id"] = opt(a->attempt_id);
  o["task_id"] = opt(a->task_id);
  o["phase"] = a->phase;
  o["prompt_id"] = opt(a->prompt_id);
  out["active_attempt"] = std::move(o);
}

void serialize_job_progress(OV& out, const std::optional<progress::AgentProgress>& p) {
  out["progress"] = OV(progress::to_json(p));
}

OV to_json(const AgentStatus& s) {
  OV o = OV::object();
  o["running"] = s.running;
  o["process_id"] = s.process_id ? OV(*s.process_id) : OV(nullptr);
  o["started_at"] = opt(s.started_at);
  o["bound"] = s.bound;
  o["configured"] = s.configured;
  o["sharing"] = s.sharing;
  o["device_id"] = opt(s.device_id);
  o["application_id"] = opt(s.application_id);
  o["base_url"] = opt(s.base_url);
  o["comfy_url"] = s.comfy_url;
  o["state"] = s.state;
  o["reason"] = opt(s.reason);
  o["updated_at"] = opt(s.updated_at);
  o["runtime_backend"] = opt(s.runtime_backend);
  serialize_active_attempt(o, s.active_attempt);
  serialize_job_progress(o, s.progress);
  return o;
}

// ---- the supervisor ----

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

void DesktopAgent::stop_on_exit() {
  std::lock_guard lock(process_mu_);
  (void)kill_tracked_child(process_);
  monitor_.stop();
}

void DesktopAgent::force_exit() { stop_on_exit(); }

Result<AgentStatus> DesktopAgent::start() {
  {
    std::lock_guard lock(process_mu_);
    TX_ASSIGN_OR_RETURN(auto install, read_install_config(o_.state_dir));
    if (!install) return Error("请先绑定此设备。");
    TX_ASSIGN_OR_RETURN(bool alive, child_alive(process_));
    if (!alive) {
      TX_ASSIGN_OR_RETURN(bool elsewhere, is_agent_running(o_.state_dir));
      if (!elsewhere) {
        TX_ASSIGN_OR_RETURN(bool paused, marker_exists(o_.state_dir / "paused"));
        TX_TRY(remove_marker(o_.state_dir / "desktop-run", true));
        TX_ASSIGN_OR_RETURN(auto command, build_agent_command("run"));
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
  return status();
}

Result<AgentStatus> DesktopAgent::status() {
  std::lock_guard lock(process_mu_);
  bool had_child = process_.child.has_value();
  TX_ASSIGN_OR_RETURN(bool alive, child_alive(process_));
  if (had_child && !alive) {
    log_.append("error", "agent_exited", "接单服务进程异常退出，请检查本机配置和安装组件。");
  }
  AgentStatus s;
  s.running = alive;
  if (!alive) {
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
  if (state.revoked) {
    s.state = "disabled";
    s.reason = "设备已在平台停用，请联系平台处理此设备。";
  } else if (s.running && report) {
    s.state = report->state;
    s.reason = translate_agent_reason(report->reason);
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
  if (state.active && state.active->phase != "detached" && state.active->probe_revision.empty()) {
    s.active_attempt = ActiveAttemptView{format_opt_u64(state.active->job.attempt_id),
                                         format_opt_u64(state.active->job.task_id), state.active->phase,
                                         state.active->prompt_id};
  }
  return s;
}

Result<AgentStatus> DesktopAgent::status_with_progress() {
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

Status DesktopAgent::wait_for_pause(bool was_paused,
                                    std::optional<std::chrono::system_clock::time_point> started_at,
                                    bool started_paused) {
  const auto paused_path = o_.state_dir / "paused";
  struct stat st {};
  if (::stat(paused_path.c_str(), &st) != 0) return Error("无法确认 接单服务暂停时间。");
  auto threshold = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (started_at && *started_at > threshold) threshold = *started_at;
  bool confirmed_from_start = was_paused && started_paused;
  auto deadline = clock_->steady_now() + o_.stop_deadline;
  std::optional<std::string> previous_paused_report;
  for (;;) {
    {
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
    if (state && state->active && state->active->phase != "detached") {
      return Error("已暂停新接单，接单服务进程仍在运行。当前任务或工作流检测完成后，可再次停止或退出。");
    }
    bool confirmed = confirmed_from_start || (state && state->revoked);
    if (report) {
      if (report->state == "paused" && report->reason.empty()) {
        if (previous_paused_report && *previous_paused_report != report->updated_at) confirmed = true;
        previous_paused_report = report->updated_at;
      } else if (report->reason == "等待平台确认工作流检测" || report->reason == "平台已暂停该设备接单" ||
                 report->reason == "等待 ComfyUI") {
        confirmed = true;
      }
    }
    bool claim_pending = state && !state->claim_request_id.empty();
    if (confirmed && !claim_pending) break;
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

Status DesktopAgent::stop(bool explicit_stop) {
  const auto paused_path = o_.state_dir / "paused";
  bool had_child = false;
  std::optional<std::chrono::system_clock::time_point> started_at;
  bool started_paused = false;
  {
    std::lock_guard lock(process_mu_);
    TX_ASSIGN_OR_RETURN(had_child, child_alive(process_));
    started_at = process_.started_at;
    started_paused = process_.started_paused;
  }
  bool wait = had_child;
  if (!had_child) {
    TX_ASSIGN_OR_RETURN(bool elsewhere, is_agent_running(o_.state_dir));
    if (elsewhere) {
      if (explicit_stop) return Error("接单服务由其他进程启动，请在原进程中停止。");
      return ok_status();
    }
  }
  if (wait) {
    TX_ASSIGN_OR_RETURN(bool was_paused, marker_exists(paused_path));
    if (!was_paused) TX_TRY(remove_marker(paused_path, true));
    // A refused stop keeps sharing paused, as its message tells the owner;
    // the paused worker still settles a claim left unconfirmed.
    TX_TRY(wait_for_pause(was_paused, started_at, started_paused));
  }
  {
    std::lock_guard lock(process_mu_);
    if (explicit_stop) TX_TRY(remove_marker(o_.state_dir / "desktop-run", false));
    TX_TRY(kill_tracked_child(process_));
  }
  if (had_child) log_.append("info", "agent_stopped", "接单服务已停止。");
  return ok_status();
}

Result<AgentStatus> DesktopAgent::stop_and_status() {
  TX_TRY(stop(true));
  return status();
}

Result<AgentStatus> DesktopAgent::set_sharing(bool enabled) {
  const auto paused_path = o_.state_dir / "paused";
  // Pausing needs only the marker: a worker file that cannot be read must
  // not keep the owner from switching sharing off.
  if (!enabled) {
    std::error_code ec;
    bool configured = std::filesystem::exists(o_.state_dir / "install.json", ec);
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
    process_.started_paused = false;
  }
  if (!current.sharing) log_.append("info", "sharing_enabled", "已开启共享接单。");
  return status();
}

void DesktopAgent::restore_sharing_after_update() {
  auto restored = set_sharing(true);
  if (restored.ok()) {
    log_.append("info", "update_sharing_restored", "软件升级完成，已自动恢复本机接单。");
  } else {
    log_.append("warn", "update_sharing_restore_failed", "软件升级完成，但未能自动恢复本机接单：" + restored.error().text());
  }
}

void DesktopAgent::record_start_failure(const Error& failure) {
  std::lock_guard lock(process_mu_);
  process_.last_exit = failure.text();
}

Result<bool> DesktopAgent::probe_worker_activity() {
  bool alive = false;
  {
    std::lock_guard lock(process_mu_);
    TX_ASSIGN_OR_RETURN(alive, child_alive(process_));
  }
  TX_ASSIGN_OR_RETURN(bool held, is_agent_running(o_.state_dir));
  if (!alive && !held) return true;
  TX_ASSIGN_OR_RETURN(bool paused, marker_exists(o_.state_dir / "paused"));
  if (!paused) return false;
  TX_ASSIGN_OR_RETURN(auto state, read_state_json(o_.state_dir / "state.json"));
  return !state || !state->active || state->active->phase == "detached";
}

// ---- claimable workflows ----

Result<std::vector<std::string>> write_claimable_workflows(const DesktopAgent& agent,
                                                           const std::vector<std::string>& slugs) {
  std::set<std::string> kept;
  for (const auto& s : slugs) {
    std::string_view t = wire::trim_space(s);
    if (!t.empty() && t.size() <= 64) kept.emplace(t);
  }
  std::vector<std::string> list(kept.begin(), kept.end());
  std::int64_t now = util::unix_seconds(agent.clock().now());
  json::Writer w;
  w.begin_object();
  w.key("slugs");
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
  w.key("updated_at");
  w.number(static_cast<std::uint64_t>(now < 0 ? 0 : now));
  w.end_object();
  std::string bytes = w.take();
  Status written = fs::write_file_atomic(agent.state_dir() / "claimable-workflows.json", bytes);
  platform::secure_wipe(bytes);
  if (!written.ok()) return written.error();
  return list;
}

// ---- platform calls that need the worker's files ----

Result<std::string> normalize_comfy_url(const std::filesystem::path& dir, std::optional<std::string_view> given) {
  TX_ASSIGN_OR_RETURN(auto install, read_install_config(dir));
  return normalize_comfy_url(install, given);
}

Result<std::string> normalize_comfy_url(const std::optional<wire::InstallConfig>& install,
                                        std::optional<std::string_view> given) {
  std::string address = given && !wire::is_blank(*given) ? std::string(wire::trim_space(*given))
                        : install                         ? install->comfy_url
                                                          : std::string(wire::kDefaultComfyUrl);
  auto origin = wire::normalize_api_url(address, true);
  if (!origin) return Error(std::string(wire::kComfyNotLoopbackMessage));
  return *origin;
}

Result<std::vector<wire::CloudWorkflowItem>> list_platform_workflows(const DesktopAgent& agent) {
  auto device = read_device_credentials(agent.state_dir());
  if (device.ok()) return wire::fetch_workflows_as_device(agent.platform_client(), *device);
  TX_ASSIGN_OR_RETURN(auto saved, wire::load_cloud_connection(agent.state_dir()));
  return wire::fetch_workflows_with_key(agent.platform_client(), saved.base_url, saved.key.str());
}

Result<AgentStatus> bind_device_with_platform(DesktopAgent& agent, const std::string& base_url,
                                              const std::string& comfy_url, const std::string& developer_key,
                                              std::uint64_t application_id) {
  const auto& dir = agent.state_dir();
  const std::string revoked = "当前设备已在平台停用，无法在此安装中重新绑定。";
  TX_ASSIGN_OR_RETURN(auto install, read_install_config(dir));
  TX_ASSIGN_OR_RETURN(auto binding, read_binding_record(dir / "desktop-binding.json"));
  TX_ASSIGN_OR_RETURN(auto state_file, read_state_json(dir / "state.json"));
  DiskState state = state_file.value_or(DiskState{});
  if (state.revoked) return Error(revoked);
  const std::string app = std::to_string(application_id);
  if (!install) {
    TX_ASSIGN_OR_RETURN(bool running, is_agent_running(dir));
    if (format_opt_u64(state.device_id) || !state.base_url.empty() || binding || running) {
      return Error("发现已有Tessarin数据，但安装配置缺失。请恢复配置后继续。");
    }
  } else {
    std::optional<std::string> bound_app = binding ? std::optional(binding->application_id) : install->application_id;
    if (install->base_url != base_url || install->comfy_url != comfy_url || bound_app != app) {
      return Error("当前安装已有绑定记录，无法更换平台、账号申请或 ComfyUI 地址。");
    }
    if (format_opt_u64(state.device_id)) return agent.start();
    std::int64_t now = util::unix_seconds(agent.clock().now());
    auto expiry = binding && binding->expires_at ? binding->expires_at : install->expires_at;
    if (!install->ticket.empty() && (!expiry || *expiry > now)) return agent.start();
  }
  TX_TRY(agent.build_agent_command("run"));

  auto req = wire::build_platform_request(agent.platform_client(), "POST",
                                          base_url + "/api/v1/idle-compute/desktop/binding");
  json::Writer body;
  body.begin_object();
  body.key("application_id");
  body.number(application_id);
  // The system the worker will report too: one device, one system.
  const auto identity = platform::platform_identity();
  body.key("arch");
  body.string(std::string(identity.arch));
  body.key("comfy_url");
  body.string(comfy_url);
  body.key("os");
  body.string(std::string(identity.os));
  body.end_object();
  req.set_json_body(body.take());
  TX_ASSIGN_OR_RETURN(req, wire::set_bearer_auth(std::move(req), developer_key));
  TX_ASSIGN_OR_RETURN(auto reply, wire::send_platform_request<wire::InstallConfig>(
                                      std::move(req), false, wire::read_install_config_value));

  const std::string invalid = "平台返回了无效或已过期的设备安装配置。";
  std::int64_t now = util::unix_seconds(agent.clock().now());
  auto hex64 = [](const std::string& t) {
    if (t.size() != 64) return false;
    for (char c : t) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
  };
  if (wire::normalize_api_url(reply.base_url, false) != base_url ||
      wire::normalize_api_url(reply.comfy_url, true) != comfy_url || !reply.tenant_id.identity() ||
      !hex64(reply.ticket) || !reply.expires_at || *reply.expires_at <= now) {
    platform::secure_wipe(reply.ticket);
    return Error(invalid);
  }
  wire::InstallConfig record;
  record.base_url = base_url;
  record.comfy_url = comfy_url;
  record.tenant_id = reply.tenant_id;
  record.ticket = reply.ticket;
  record.expires_at = reply.expires_at;
  record.application_id = app;
  platform::secure_wipe(reply.ticket);

  TX_ASSIGN_OR_RETURN(auto again_file, read_state_json(dir / "state.json"));
  DiskState again = again_file.value_or(DiskState{});
  if (again.revoked) return Error(revoked);
  if (format_opt_u64(again.device_id)) return agent.start();

  std::filesystem::path target = dir / "install.json";
  if (!install) {
    // The worker must start with sharing off.
    TX_TRY(remove_marker(dir / "paused", true));
  } else {
    auto tenant = record.tenant_id.identity();
    auto state_tenant = format_opt_u64(again.tenant_id);
    if (install->tenant_id.identity() != tenant || (again.tenant_id && state_tenant != tenant)) {
      return Error("新安装配置与本地设备所属租户不一致。");
    }
    TX_ASSIGN_OR_RETURN(auto st, agent.status());
    if (st.running) target = dir / "install-next.json";
  }
  Status written = wire::write_install_config(target, record);
  platform::secure_wipe(record.ticket);
  TX_TRY(written);
  TX_TRY(wire::write_binding_record(dir / "desktop-binding.json", {app, record.expires_at}));
  agent.append_runtime_log("info", "device_bind_requested", "已保存设备绑定申请，等待平台注册。");
  return agent.start();
}

// ---- commands ----

namespace commands {

namespace {
Result<OV> as_json(Result<AgentStatus> s) {
  if (!s.ok()) return s.error();
  return to_json(*s);
}

// The typed key with the typed address, or the saved connection, whose
// address a typed one replaces.
Result<wire::CloudConnection> resolve_connection(DesktopAgent& agent, const std::string& base_url,
                                                 const std::string& developer_key) {
  if (!wire::is_blank(developer_key)) {
    auto o = wire::normalize_api_url(base_url, false);
    if (!o) return Error(std::string(wire::kBadPlatformUrlMessage));
    return wire::CloudConnection{*o, platform::SecretString(developer_key)};
  }
  TX_ASSIGN_OR_RETURN(auto saved, wire::load_cloud_connection(agent.state_dir()));
  if (!wire::is_blank(base_url)) {
    auto o = wire::normalize_api_url(base_url, false);
    if (!o) return Error(std::string(wire::kBadPlatformUrlMessage));
    saved.base_url = *o;
  }
  return saved;
}
}  // namespace

Result<OV> start_agent(DesktopAgent& agent) {
  std::lock_guard lock(agent.operation_lock());
  TX_TRY(agent.ensure_studio_idle());
  auto started = agent.start();
  if (!started.ok()) agent.append_runtime_log("error", "agent_start_failed", "接单服务启动失败，请检查本机配置和安装组件。");
  return as_json(std::move(started));
}

Result<OV> stop_agent(DesktopAgent& agent) {
  std::lock_guard lock(agent.operation_lock());
  auto stopped = agent.stop_and_status();
  if (!stopped.ok()) {
    agent.append_runtime_log("warn", "agent_stop_failed", "接单服务暂时无法停止，请检查是否有任务或检测仍在执行。");
  }
  return as_json(std::move(stopped));
}

Result<OV> set_sharing(DesktopAgent& agent, bool enabled) {
  std::lock_guard lock(agent.operation_lock());
  return as_json(agent.set_sharing(enabled));
}

Result<OV> get_agent_status(DesktopAgent& agent) { return as_json(agent.status_with_progress()); }

Result<OV> get_runtime_logs(DesktopAgent& agent) {
  TX_ASSIGN_OR_RETURN(auto entries,
                      collect_runtime_logs(agent.state_dir(), util::unix_seconds(agent.clock().now())));
  OV out = OV::array();
  for (const auto& e : entries) out.push_back(to_json(e));
  return out;
}

Result<OV> get_claimable_workflows(DesktopAgent& agent) {
  TX_ASSIGN_OR_RETURN(auto slugs, read_claimable_workflows(agent.state_dir()));
  return OV(slugs);
}

Result<OV> set_claimable_workflows(DesktopAgent& agent, const std::vector<std::string>& slugs) {
  TX_ASSIGN_OR_RETURN(auto stored, write_claimable_workflows(agent, slugs));
  return OV(stored);
}

Result<OV> get_comfy_queue(DesktopAgent& agent) {
  TX_ASSIGN_OR_RETURN(auto install, agent.files().install_config(agent.state_dir()));
  TX_ASSIGN_OR_RETURN(auto origin, normalize_comfy_url(install, std::nullopt));
  return wire::to_json(
      agent.queue_poll().probe(origin, [&] { return wire::probe_comfy_queue(agent.local_client(), origin); }));
}

Result<OV> get_order_history(DesktopAgent& agent) {
  TX_ASSIGN_OR_RETURN(auto device, read_device_credentials(agent.state_dir()));
  TX_ASSIGN_OR_RETURN(auto history, wire::fetch_job_history(agent.platform_client(), device));
  return wire::to_json(history);
}

Result<OV> list_applications(DesktopAgent& agent, const std::string& base_url, const std::string& developer_key) {
  TX_ASSIGN_OR_RETURN(auto connection, resolve_connection(agent, base_url, developer_key));
  return wire::fetch_applications(agent.platform_client(), connection.base_url, connection.key.str());
}

Result<OV> bind_device(DesktopAgent& agent, const std::string& base_url, const std::string& developer_key,
                       const std::string& application_id, const std::string& comfy_url) {
  TX_ASSIGN_OR_RETURN(auto connection, resolve_connection(agent, base_url, developer_key));
  auto comfy = wire::normalize_api_url(comfy_url, true);
  if (!comfy) return Error(std::string(wire::kComfyNotLoopbackMessage));
  std::string_view digits = application_id;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t app = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9' || app > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
      ok = false;
      break;
    }
    app = app * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!ok || app == 0) return Error("请选择已通过审核的接入申请。");
  std::lock_guard lock(agent.operation_lock());
  TX_TRY(agent.ensure_studio_idle());
  auto bound = bind_device_with_platform(agent, connection.base_url, *comfy, connection.key.str(), app);
  if (!bound.ok()) {
    agent.append_runtime_log("error", "binding_failed", "设备绑定失败，请检查接入申请、平台连接和本机配置。");
  }
  return as_json(std::move(bound));
}

Result<OV> run_diagnostics(DesktopAgent& agent, const std::optional<std::string>& comfy_url) {
  std::optional<std::string_view> given;
  if (comfy_url) given = *comfy_url;
  TX_ASSIGN_OR_RETURN(auto origin, normalize_comfy_url(agent.state_dir(), given));
  auto command = agent.build_agent_command("hardware");
  wire::DiagnosticsReport report;
  // The two checks run side by side; the hardware one is bounded, the queue
  // probe by its client's limit.
  std::optional<Result<json::Value>> hardware;
  std::thread probe([&] { hardware = wire::run_hardware_probe(command); });
  report.comfyui = wire::probe_comfy_queue(agent.local_client(), origin);
  agent.queue_poll().note(origin, report.comfyui);
  probe.join();
  if (!hardware) {
    report.hardware_error = "本机硬件检测已中断。";
  } else if (hardware->ok()) {
    report.hardware = std::move(*hardware).value();
  } else {
    report.hardware_error = hardware->error().text();
  }
  report.checked_at = util::format_rfc3339(agent.clock().now(),
                                           {util::Rfc3339Offset::kUtcNumeric, util::Rfc3339Fraction::kGroupsOfThree});
  std::string bytes = wire::serialize_diagnostics_report(report);
  (void)fs::write_file_atomic(agent.state_dir() / "hardware-diagnostics.json", bytes);
  platform::secure_wipe(bytes);
  if (report.hardware && report.comfyui.reachable) {
    agent.append_runtime_log("info", "diagnostics_passed", "本机硬件和 ComfyUI 连接检测已通过。");
  } else {
    agent.append_runtime_log("warn", "diagnostics_failed", "本机诊断发现异常，请检查硬件检测结果和 ComfyUI 连接。");
  }
  return json::parse_ordered(wire::serialize_diagnostics_report(report));
}

}  // namespace commands
}  // namespace tessarix::desktop_agent
