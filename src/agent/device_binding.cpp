// The supervisor's device binding: the platform's ticket and the
// installation files the worker registers from.
#include "core/json/writer.h"
#include "core/text/text.h"
#include "core/util/time.h"
#include "platform/secret/secret.h"
#include "platform/system/system.h"
#include "src/agent/desktop_agent.h"
#include "src/agent/markers.h"
#include "src/wire/platform.h"
#include "src/wire/url.h"

namespace tessarix::desktop_agent {

// Takes the operation lock for a caller that does not hold it yet. The temporary hold lives until
// the end of the full expression, so it covers the whole binding, including the request and the
// start.
Result<AgentStatus> DesktopAgent::bind_device(const std::string& base_url, const std::string& comfy_url,
                                              const std::string& developer_key, const ApplicationId& application) {
  return bind_device(hold_operations(), base_url, comfy_url, developer_key, application);
}

// Binds in three stages: local files are checked first, then the platform is asked for a ticket,
// then the files are checked again and written before start() runs. Both addresses must arrive
// already normalised, because the reply's addresses are normalised and compared with them as they
// stand.
Result<AgentStatus> DesktopAgent::bind_device(const OperationHold& held, const std::string& base_url,
                                              const std::string& comfy_url, const std::string& developer_key,
                                              const ApplicationId& application) {
  check_held(held);
  const auto& dir = o_.state_dir;
  const std::string revoked = "当前设备已在平台停用，无法在此安装中重新绑定。";
  TX_ASSIGN_OR_RETURN(auto install, read_install_config(dir));
  TX_ASSIGN_OR_RETURN(auto binding, read_binding_record(dir / "desktop-binding.json"));
  TX_ASSIGN_OR_RETURN(auto state_file, read_state_json(dir / "state.json"));
  DiskState state = state_file.value_or(DiskState{});
  if (state.revoked) return Error(revoked);
  // With no install.json, a device id, a stored platform address, a binding record or a running
  // worker each shows that this directory was used before, so a new binding must not be laid over
  // it.
  if (!install) {
    TX_ASSIGN_OR_RETURN(bool running, is_agent_running(dir));
    if (format_opt_u64(state.device_id) || !state.base_url.empty() || binding || running) {
      return Error("发现已有Tessarin数据，但安装配置缺失。请恢复配置后继续。");
    }
  } else {
    // The binding record's application wins over install.json's. If neither names one, the
    // comparison with application.text fails and the binding is refused.
    std::optional<std::string> bound_app = binding ? std::optional(binding->application_id) : install->application_id;
    if (install->base_url != base_url || install->comfy_url != comfy_url || bound_app != application.text) {
      return Error("当前安装已有绑定记录，无法更换平台、账号申请或 ComfyUI 地址。");
    }
    if (format_opt_u64(state.device_id)) return start(held);
    std::int64_t now = util::unix_seconds(clock_->now());
    // The ticket is reused, with no request sent, while it is unexpired. The binding record's
    // expiry comes before install.json's, a ticket without an expiry counts as usable, and one
    // expiring exactly now does not.
    auto expiry = binding && binding->expires_at ? binding->expires_at : install->expires_at;
    if (!install->ticket.empty() && (!expiry || *expiry > now)) return start(held);
  }
  // Only the error matters here: if the worker's command cannot be built, the call ends before a
  // ticket is requested.
  TX_TRY(build_agent_command("run"));

  auto req = wire::build_platform_request(o_.platform_client, "POST", base_url + "/api/v1/idle-compute/desktop/binding");
  json::Writer body;
  body.begin_object();
  body.key("application_id");
  body.number(application.number);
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
  // Read after the reply, so the time spent on the request counts against the ticket's expiry.
  std::int64_t now = util::unix_seconds(clock_->now());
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
  record.application_id = application.text;
  platform::secure_wipe(reply.ticket);

  // The state may have changed while the request was out, so revocation and registration are
  // checked once more before anything is written.
  TX_ASSIGN_OR_RETURN(auto again_file, read_state_json(dir / "state.json"));
  DiskState again = again_file.value_or(DiskState{});
  if (again.revoked) return Error(revoked);
  if (format_opt_u64(again.device_id)) return start(held);

  std::filesystem::path target = dir / "install.json";
  if (!install) {
    // The worker must start with sharing off.
    TX_TRY(remove_marker(dir / "paused", true));
  } else {
    // A renewed ticket must belong to the tenant already installed, and to the one in state.json
    // when that file names one.
    auto tenant = record.tenant_id.identity();
    auto state_tenant = format_opt_u64(again.tenant_id);
    if (install->tenant_id.identity() != tenant || (again.tenant_id && state_tenant != tenant)) {
      return Error("新安装配置与本地设备所属租户不一致。");
    }
    TX_ASSIGN_OR_RETURN(auto st, status());
    // While a worker runs, its install.json is left alone and the new record goes beside it.
    if (st.running) target = dir / "install-next.json";
  }
  // The status is held back so that the ticket is wiped before a write failure can return.
  Status written = wire::write_install_config(target, record);
  platform::secure_wipe(record.ticket);
  TX_TRY(written);
  TX_TRY(wire::write_binding_record(dir / "desktop-binding.json", {application.text, record.expires_at}));
  log_.append("info", "device_bind_requested", "已保存设备绑定申请，等待平台注册。");
  return start(held);
}

}  // namespace tessarix::desktop_agent
