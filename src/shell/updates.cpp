#include "src/shell/updates.h"

#include "src/shell/exit_flow.h"

namespace tessarix::desktop {
namespace pd = platform::desktop;
using OV = json::OrderedValue;

void emit_update_state(pd::App& app, const updater::AppUpdateState& state) {
  app.emit_ordered(updater::kUpdateStateEvent, updater::to_json(state));
}

updater::UpdateServices app_update_services(pd::App& app) {
  pd::App* a = &app;
  updater::UpdateServices s;
  s.emit = [a](const updater::AppUpdateState& st) { emit_update_state(*a, st); };
  s.agent = app.states().get<DesktopAgent>().get();
  s.studio_idle = [a]() -> Status {
    auto host = a->states().get<StudioHost>();
    return host ? host->ensure_studio_idle() : ok_status();
  };
  s.shutdown_assistant = [a] {
    if (auto assistant = a->states().get<StudioAgent>()) assistant->shutdown();
  };
  s.shutdown_studio = [a] {
    if (auto host = a->states().get<StudioHost>()) host->shutdown();
  };
  s.exit_app = [a](int code) { exit_app_with_code(*a, code); };
  return s;
}

namespace {

// The router checks the states of a command's row; the updater and the
// worker supervisor it drains are looked up here, with the router's text
// when start-up has not made them.
Result<std::shared_ptr<AppUpdater>> updater_of(CommandCall& c) {
  auto u = c.app.states().get<AppUpdater>();
  if (!u) return Error("state not managed for field `updater` on command `download_and_install_update`");
  if (!c.app.states().get<DesktopAgent>())
    return Error("state not managed for field `agent` on command `download_and_install_update`");
  return u;
}

}  // namespace

Result<OV> check_app_update(CommandCall& c) {
  std::optional<std::string> base;
  if (c.args.has("baseUrl")) base = c.args["baseUrl"].get<std::string>();
  auto agent = c.app.states().get<DesktopAgent>();
  TX_ASSIGN_OR_RETURN(auto info, updater::fetch_app_update_info(base, *agent));
  OV out = updater::to_json(info);
  // Without any platform address nothing was asked: the page says so
  // rather than calling this version the latest.
  out["source_configured"] = updater::resolve_update_origin(base, *agent).has_value();
  return out;
}

Result<OV> download_and_install_update(CommandCall& c) {
  TX_ASSIGN_OR_RETURN(auto u, updater_of(c));
  updater::UpdateRequest r;
  r.download_url = c.args["downloadUrl"].get<std::string>();
  r.sha256 = c.args["sha256"].get<std::string>();
  r.version = c.args["version"].get<std::string>();
  r.force_now = c.args.has("forceNow") && c.args["forceNow"].get<bool>();
  if (c.args.has("bytes")) r.bytes = c.args["bytes"].get<std::uint64_t>();
  TX_TRY(updater::run_update_task(*u, app_update_services(c.app), r));
  return OV(nullptr);
}

}  // namespace tessarix::desktop
