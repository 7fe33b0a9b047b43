// Many HTTP transfers at once on one thread of their own, over one libcurl
// multi handle: a slow peer holds no thread and delays no other transfer.
//
//   tessarix::http::AsyncClient client({.total_timeout = std::chrono::seconds(30)});
//   client.send(std::move(req), [](tessarix::Result<tessarix::http::Response> r) {
//     ...  // on the client's thread: hand the work on, never block here
//   });
//
// A request means what it means to Client::send (sinks, caps, cancel flag,
// stall timeout, per-request timeouts), except that redirects are never
// followed: a 3xx reply is the response.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/http/client.h"

namespace tessarix::http {

class AsyncClient {
 public:
  using Done = std::function<void(Result<Response>)>;

  explicit AsyncClient(ClientOptions options = {});
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // Starts the request beside every other; `done` runs once, on the
  // client's thread (at once on the caller's after stop()).
  void send(Request request, Done done);
  // Transfers started and not yet ended.
  std::size_t in_flight() const;
  // Ends every transfer with "request cancelled", then the thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarix::http
