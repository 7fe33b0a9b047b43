// The one plain-HTTP server on 127.0.0.1 that carries the local APIs.
//
//   auto listener = bind_loopback(14325);            // Result<std::unique_ptr<Listener>>
//   auto server = start_local_api_server(std::move(*listener), build_local_api_router(studio, key, 14325));
//   server->publish_key(new_key);                      // later requests need the new key
//   server->stop();                                    // 503 from now on; ends when requests finish
//
// Each server runs on a thread of its own; stopping never waits for the
// requests in flight, only for the listener to close, so the port can be
// bound again at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "studio-core/studio/local_api.h"
#include "studio-core/studio/studio.h"

namespace tessarix::local_api {

// Time limits of the server and of its client of the local engine;
// process-wide so that tests can shorten them.
struct ServerLimits {
  std::chrono::milliseconds engine_connect{3000};
  // Each read from the engine: the response head, then every later chunk.
  std::chrono::milliseconds engine_read{180000};
  // Reading a request's head or body, and writing to a slow caller.
  std::chrono::milliseconds caller_io{180000};
  // A kept-alive connection that sends no further request.
  std::chrono::milliseconds idle{60000};
  // How long a connection whose body was left unread is drained after the
  // reply, so the caller reads the reply instead of a reset.
  std::chrono::milliseconds linger{1000};
  // Connections served at once; 0: a quarter of the open-file limit, so
  // callers never take the files the desktop itself needs.
  std::size_t max_connections = 0;
  // How long a reply may wait for its caller to take it before the
  // connection is among the first to give way when the server is full.
  std::chrono::milliseconds unread_grace{1000};
};
ServerLimits& server_limits();

struct ServerCore;
struct Router;

// A bound, not yet serving listener; dropping it closes the port.
class Listener {
 public:
  explicit Listener(std::shared_ptr<ServerCore> core);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::shared_ptr<ServerCore> release();

 private:
  std::shared_ptr<ServerCore> core_;
};

// Binds 127.0.0.1:`port` (listen queue 128). Failure: "无法监听本机端口 <port>：<system text>".
Result<std::unique_ptr<Listener>> bind_loopback(std::uint16_t port);

// Starts serving `router` on `listener` on a thread of the router's
// studio; never blocks. Null when no thread can serve (the studio has
// shut down).
std::unique_ptr<studio::LocalApiServer> start_local_api_server(std::unique_ptr<Listener> listener,
                                                               std::unique_ptr<Router> router);

}  // namespace tessarix::local_api
