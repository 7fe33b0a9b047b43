// `run`: prepare the state directory, hold the agent lock, and drive the
// engine until a signal or the tray stops it.

#include <cstdlib>
#include <memory>

#include "agent/engine.h"
#include "agent/main.h"
#include "agent/os.h"
#include "agent/state.h"
#include "agent/tray.h"
#include "core/util/test_switches.h"

namespace tessarix::agent {

namespace {

// Only tests shorten the loop's pauses; the desktop never sets these.
std::chrono::milliseconds pause_after(bool failed) {
  if (auto v = util::test_switch("TESSARIX_AGENT_TICK_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v->c_str(), &end, 10);
    // Only a wholly numeric, positive value counts: "250" gives 250 ms, while "250x", "" and "0"
    // fall through to the normal pauses.
    if (end != v->c_str() && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return failed ? std::chrono::seconds(8) : std::chrono::seconds(3);
}

bool env_on(const char* name) { return util::test_switch(name) == "1"; }

}  // namespace

Status run_agent(const CommandLine& cl) {
  const std::string& root = cl.state_dir;
  TX_TRY(make_state_dir(root));
  // Taken once the directory exists and before the state is read, so two workers cannot load and
  // rewrite the same state. The lock is declared ahead of the engine and therefore outlives it.
  TX_ASSIGN_OR_RETURN(std::unique_ptr<AgentLock> lock, lock_agent(join_path(root, "agent.lock")));
  std::string config_path = cl.config.empty() ? join_path(root, "install.json") : cl.config;
  auto config = read_config(config_path);
  if (!config.ok()) return Error("installation configuration unavailable: " + config.error().text());
  TX_ASSIGN_OR_RETURN(DiskState state, read_state(root, config->base_url));
  // A stored state without a tenant adopts the configured one; a different stored tenant ends the
  // run before anything is written back.
  if (!state.tenant_id.empty() && state.tenant_id != config->tenant_id)
    return Error("existing device is registered to a different tenant");
  state.tenant_id = config->tenant_id;
  state.probe_revision.clear();
  state.probe_backend.clear();
  if (!state.credential_slot.empty() && state.credential_slot != state.installation_id)
    return Error("installation and credential slot disagree");
  TX_ASSIGN_OR_RETURN(std::string token, device_token(root, state));
  // Runs under the lock and after the state is read, because the active attempt's prompt id
  // decides which cached result stays.
  remove_leftovers(root, state.active ? state.active->prompt_id : "");
  TX_ASSIGN_OR_RETURN(PlatformClient platform, PlatformClient::create(config->base_url, token));
  platform.set_tenant(config->tenant_id);
  TX_ASSIGN_OR_RETURN(ComfyClient comfy, ComfyClient::create(config->comfy_url));

  EngineOptions options;
  options.hardware = system_hardware_sources();
  options.allow_loopback_media = env_on("TESSARIX_AGENT_ALLOW_LOOPBACK_MEDIA");
  Engine engine(root, config_path, *config, std::move(platform), std::move(comfy), std::move(state), token,
                std::move(options));
  TX_TRY(engine.save());

  StopSignal stop;
  std::unique_ptr<Tray> tray;
  // The callback holds `stop` by reference, so `stop` must be declared before the tray and be
  // destroyed after it.
  if (cl.tray) tray = start_tray(root, [&stop] { stop.stop(); });

  while (true) {
    auto st = engine.tick(stop.flag());
    // Tested ahead of the error, so a tick that fails because of the stop is neither logged nor
    // shown as "waiting".
    if (stop.stopped()) break;
    if (!st.ok()) {
      std::string text = scrub_urls(st.error().text());
      log_line("agent operation: " + text);
      engine.status("waiting", text);
    }
    // A fresh claim goes straight to the next tick; other successful ticks pause 3 seconds and
    // failed ones 8.
    if (st.ok() && engine.just_claimed()) continue;
    if (stop.wait_for(pause_after(!st.ok()))) break;
  }
  return ok_status();
}

}  // namespace tessarix::agent
