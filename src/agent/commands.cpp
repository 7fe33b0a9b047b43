// The owner workspace's worker commands, as the router calls them.
#include "src/agent/commands.h"

#include <thread>

#include "core/fs/atomic_write.h"
#include "core/json/reader.h"
#include "core/util/numbers.h"
#include "core/util/time.h"
#include "platform/secret/secret.h"
#include "src/agent/claimable_workflows.h"
#include "src/agent/platform_calls.h"
#include "src/wire/applications.h"
#include "src/wire/connection.h"
#include "src/wire/diagnostics.h"
#include "src/wire/history.h"
#include "src/wire/platform.h"
#include "src/wire/url.h"

namespace tessarix::desktop_agent {

namespace {
using OV = json::OrderedValue;
}  // namespace

namespace commands {

namespace {
// Runs the owner's worker commands: each function checks its arguments, calls the supervisor, the
// worker's files or the wire layer, and turns the outcome into ordered JSON. Errors pass through
// unchanged as the owner's text. Starting and binding hold the operation lock across the studio
// check and the action, while stop and sharing let the supervisor take that lock itself.
// Diagnostics joins two checks into one report, which it also saves to the state directory.
Result<OV> as_json(Result<AgentStatus> s) {
  if (!s.ok()) return s.error();
  return to_json(*s);
}

// The typed key with the typed address, or the saved connection, whose
// address a typed one replaces.
Result<wire::CloudConnection> resolve_connection(DesktopAgent& agent, const std::string& base_url,
                                                 const std::string& developer_key) {
  // A typed key never mixes with the saved connection: the address typed beside it must normalise
  // too, and the saved file is not read. With a blank key the saved key is used, and a blank
  // address keeps the saved one.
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
  // The studio is asked under the same hold, so it cannot take the machine
  // between its answer and the start.
  OperationHold held = agent.hold_operations();
  TX_TRY(agent.ensure_studio_idle());
  // Passes the hold on, because the form without it would wait for the lock this thread already
  // owns.
  auto started = agent.start(held);
  if (!started.ok()) agent.append_runtime_log("error", "agent_start_failed", "接单服务启动失败，请检查本机配置和安装组件。");
  return as_json(std::move(started));
}

Result<OV> stop_agent(DesktopAgent& agent) {
  // Takes the operation lock itself, so this command must not be called by a thread holding it.
  auto stopped = agent.stop_and_status();
  if (!stopped.ok()) {
    agent.append_runtime_log("warn", "agent_stop_failed", "接单服务暂时无法停止，请检查是否有任务或检测仍在执行。");
  }
  return as_json(std::move(stopped));
}

Result<OV> set_sharing(DesktopAgent& agent, bool enabled) {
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
  // The reply is the stored list, not the typed one, so the owner sees what trimming, the length
  // limit and duplicates left.
  TX_ASSIGN_OR_RETURN(auto stored, write_claimable_workflows(agent, slugs));
  return OV(stored);
}

Result<OV> get_comfy_queue(DesktopAgent& agent) {
  TX_ASSIGN_OR_RETURN(auto install, agent.files().install_config(agent.state_dir()));
  TX_ASSIGN_OR_RETURN(auto origin, normalize_comfy_url(install, std::nullopt));
  // The request is passed as a callable so that the poll decides whether to send it.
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
  // The addresses and the application number are checked before the lock is taken, so bad input is
  // refused without waiting for a running operation.
  auto comfy = wire::normalize_api_url(comfy_url, true);
  if (!comfy) return Error(std::string(wire::kComfyNotLoopbackMessage));
  std::string_view digits = application_id;
  // One leading plus is accepted, so "+42" binds application 42; zero is refused below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const std::optional<std::uint64_t> app = util::parse_u64(digits);
  if (!app || *app == 0) return Error("请选择已通过审核的接入申请。");
  OperationHold held = agent.hold_operations();
  TX_TRY(agent.ensure_studio_idle());
  auto bound = agent.bind_device(held, connection.base_url, *comfy, connection.key.str(), ApplicationId(*app));
  if (!bound.ok()) {
    agent.append_runtime_log("error", "binding_failed", "设备绑定失败，请检查接入申请、平台连接和本机配置。");
  }
  return as_json(std::move(bound));
}

Result<OV> run_diagnostics(DesktopAgent& agent, const std::optional<std::string>& comfy_url) {
  // A view into the caller's string, which outlives this call; absent stays distinct from an empty
  // address.
  std::optional<std::string_view> given;
  if (comfy_url) given = *comfy_url;
  TX_ASSIGN_OR_RETURN(auto origin, normalize_comfy_url(agent.state_dir(), given));
  // Kept as an unopened Result, so a missing worker program does not end the diagnosis here and
  // the ComfyUI check still runs.
  auto command = agent.build_agent_command("hardware");
  wire::DiagnosticsReport report;
  // The two checks run side by side; the hardware one is bounded, the queue
  // probe by its client's limit.
  std::optional<Result<json::Value>> hardware;
  // The thread writes only `hardware` and this thread only `report`, so neither needs a lock until
  // the join. Don't add an early return before the join: destroying a joinable thread terminates
  // the program.
  std::thread probe([&] { hardware = wire::run_hardware_probe(command); });
  report.comfyui = wire::probe_comfy_queue(agent.local_client(), origin);
  // Shares this fresh result with the overview's queue poll.
  agent.queue_poll().note(origin, report.comfyui);
  probe.join();
  // Empty only if the thread ended without storing a result; a probe that ran and failed holds an
  // error instead.
  if (!hardware) {
    report.hardware_error = "本机硬件检测已中断。";
  } else if (hardware->ok()) {
    report.hardware = std::move(*hardware).value();
  } else {
    report.hardware_error = hardware->error().text();
  }
  report.checked_at = util::format_rfc3339(agent.clock().now(),
                                           {util::Rfc3339Offset::kUtcNumeric, util::Rfc3339Fraction::kGroupsOfThree});
  // The file is a side copy: a failed write is ignored and the owner still gets the report.
  std::string bytes = wire::serialize_diagnostics_report(report);
  (void)fs::write_file_atomic(agent.state_dir() / "hardware-diagnostics.json", bytes);
  platform::secure_wipe(bytes);
  // Passing takes both halves: hardware found with ComfyUI unreachable still logs a warning.
  // Either way the command returns the report, not an error.
  if (report.hardware && report.comfyui.reachable) {
    agent.append_runtime_log("info", "diagnostics_passed", "本机硬件和 ComfyUI 连接检测已通过。");
  } else {
    agent.append_runtime_log("warn", "diagnostics_failed", "本机诊断发现异常，请检查硬件检测结果和 ComfyUI 连接。");
  }
  // Parsing the serialised text back gives the reply the same fields and order as the saved file.
  return json::parse_ordered(wire::serialize_diagnostics_report(report));
}

}  // namespace commands
}  // namespace tessarix::desktop_agent
