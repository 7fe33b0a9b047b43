// The platform calls that need the worker's files: the ComfyUI address,
// the platform's workflow list and the device binding.
#include "src/agent/platform_calls.h"

#include "core/json/writer.h"
#include "core/text/text.h"
#include "core/util/time.h"
#include "platform/secret/secret.h"
#include "platform/system/system.h"
#include "src/agent/markers.h"
#include "src/wire/connection.h"
#include "src/wire/platform.h"
#include "src/wire/url.h"

namespace tessarix::desktop_agent {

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
  auto hex64 = [](const std::string& t) { return t.size() == 64 && text::is_hex(t, text::HexLetters::any); };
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

}  // namespace tessarix::desktop_agent
