/*
 * Switches the loopback server on, off, to another port or to another key, and starts it at
 * launch. Both functions work inside `state.with` on the same fields: key, port, enabled flag,
 * error and server. Configuring returns its errors before it touches those fields; launch has no
 * caller to tell and leaves the error in them.
 */
#include "src/local_api/configure.h"

#include "src/local_api/router.h"
#include "src/local_api/server.h"
#include "src/local_api/settings.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/runtimes/resolve.h"

namespace tessarix::local_api {

Result<json::Value> configure_local_api(studio::LocalApiState& state, const std::shared_ptr<studio::Studio>& studio,
                                        bool enabled, std::uint16_t port, bool rotate) {
  if (port == 0) return Error("固定端口必须在 1–65535 之间。");
  return state.with([&](studio::LocalApiFields& f) -> Result<json::Value> {
    // A server never runs without a key: an empty one would let any
    // "Bearer " through.
    std::string key = rotate || f.key.empty() ? generate_local_api_key() : f.key;
    // Binding again would fail here, as the running server still holds this port.
    bool keeps_serving = enabled && f.server && f.server_port == port && f.server->running();
    std::unique_ptr<Listener> listener;
    if (enabled && !keeps_serving) {
      auto bound = bind_loopback(port);
      if (!bound.ok()) return bound.error();
      listener = std::move(*bound);
    }
    // Dropping an unused listener closes it.
    TX_TRY(save_local_api_settings(state.settings_path(), {enabled, port, key}));
    if (keeps_serving) {
      if (rotate) f.server->publish_key(key);
    } else {
      // When disabling there is no listener: `next` stays null, the old server goes and
      // `server_port` becomes 0.
      std::unique_ptr<studio::LocalApiServer> next;
      if (listener) next = start_local_api_server(std::move(listener), build_local_api_router(studio, key, port));
      if (f.server) f.server->stop();
      f.server = std::move(next);
      f.server_port = f.server ? port : 0;
    }
    // `key` is a copy by now, so the old characters can be wiped before the move replaces them.
    platform::secure_wipe(f.key);
    f.key = std::move(key);
    f.port = port;
    f.enabled = enabled;
    f.error.reset();
    return studio::local_api_status(f, *studio);
  });
}

void start_local_api_at_launch(studio::StudioHost& host) {
  host.local_api().with([&](studio::LocalApiFields& f) {
    if (!f.enabled || f.server) return;
    if (f.key.empty()) f.key = generate_local_api_key();
    auto studio = host.open();
    if (!studio.ok()) {
      f.error = studio.error().text();
      return;
    }
    auto bound = bind_loopback(f.port);
    if (!bound.ok()) {
      f.error = bound.error().text();
      return;
    }
    f.server = start_local_api_server(std::move(*bound), build_local_api_router(*studio, f.key, f.port));
    f.server_port = f.server ? f.port : 0;
  });
  // Reached after every early return above, so also when the server is disabled or could not bind.
  studio::run_open_studio_host_task(host);
}

}  // namespace tessarix::local_api
