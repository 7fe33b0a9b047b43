#include "src/local_api/server.h"

#include <algorithm>
#include <future>
#include <limits>
#include <utility>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/errors/owner_text.h"
#include "core/errors/system_error.h"
#include "core/http/client.h"
#include "platform/system/system.h"
#include "src/local_api/exchange.h"
#include "src/local_api/framing.h"
#include "src/local_api/route_io.h"
#include "src/local_api/router.h"

namespace tessarix::local_api {
namespace {

using net::awaitable;
constexpr std::size_t kHeaderLimit = 64 * 1024;
// What is read and dropped of a body nobody wanted, at most.
constexpr std::size_t kMaxDrain = 64u << 20;

// Half-closes and reads what the caller still sends for a while, so a
// caller in the middle of an upload reads the reply instead of a reset.
awaitable<void> close_gracefully(Connection& c, bool drain) {
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (drain && !ec) {
    c.stream.expires_after(server_limits().linger);
    char sink[16 * 1024];
    for (std::size_t drained = 0; drained < kMaxDrain;) {
      drained += co_await c.stream.async_read_some(net::buffer(sink), on_error(ec));
      if (ec) break;
    }
  }
  c.stream.socket().close(ec);
}

// Freed heads and buffers go back to the system a moment after a burst of
// connections, not with each one.
void release_memory_soon(const std::shared_ptr<ServerCore>& core) {
  if (core->trim_pending) return;
  core->trim_pending = true;
  auto timer = std::make_shared<net::steady_timer>(core->io, std::chrono::milliseconds(500));
  timer->async_wait([core, timer](const beast::error_code&) {
    core->trim_pending = false;
    platform::release_free_memory();
  });
}

awaitable<void> serve_connection(std::shared_ptr<ServerCore> core, tcp::socket socket) {
  Connection c(core->slots, std::move(socket));
  core->connections.insert(&c);
  bool drain = false;
  while (!core->stopping && !c.slot.dropped()) {
    c.phase = Connection::Phase::idle;
    c.slot.awaiting_head();
    c.body_read = false;
    RequestHead head;
    head.header_limit(kHeaderLimit);
    // Each route reads its body under a limit of its own; the head alone
    // refuses nothing for its declared length.
    head.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    c.stream.expires_after(server_limits().idle);
    co_await http::async_read_header(c.stream, c.buffer, head, on_error(ec));
    if (ec) {
      // A malformed or oversized head gets its answer; a closed or idle
      // connection just ends.
      if (ec == http::error::header_limit) {
        auto reply = empty_reply(http::status::request_header_fields_too_large);
        reply.keep_alive(false);
        co_await write_reply(c, head.get(), std::move(reply));
      } else if (is_malformed(ec)) {
        auto reply = empty_reply(http::status::bad_request);
        reply.keep_alive(false);
        co_await write_reply(c, head.get(), std::move(reply));
      }
      break;
    }
    c.phase = Connection::Phase::other;
    // Known from the head alone, before any route's work: a caller without
    // the key is the first to give way when the server is full.
    c.slot.serving(check_llm_access(core->router->keys, header_of(head.get(), http::field::authorization),
                                    header_of(head.get(), "x-api-key")) == Access::allowed);
    if (framing_is_ambiguous(head.get()) || !take_absolute_form(head.get())) {
      // Whatever follows on this connection may be another reader's body:
      // it is read and dropped, never answered.
      auto reply = empty_reply(http::status::bad_request);
      reply.keep_alive(false);
      co_await write_reply(c, head.get(), std::move(reply));
      drain = true;
      break;
    }
    c.body_read = head.is_done();
    bool keep = co_await route_request(*core, c, head);
    if (!c.body_read || !c.slot.keyed()) {
      // Without the key a caller gets one reply per connection, so a queue
      // of its requests never keeps the server writing refusals; what it
      // sent after is read and dropped, so it reads its reply, not a reset.
      drain = true;
      break;
    }
    if (!keep || !head.get().keep_alive()) break;
  }
  // Heads that came near their limit leave buffers behind.
  const bool large = c.buffer.capacity() > 16 * 1024;
  c.buffer = beast::flat_buffer();
  if (large) release_memory_soon(core);
  // A connection on its way out is the first to make room.
  c.phase = Connection::Phase::idle;
  c.slot.leaving();
  co_await close_gracefully(c, drain && !c.slot.dropped());
  core->connections.erase(&c);
}

awaitable<void> accept_loop(std::shared_ptr<ServerCore> core) {
  while (!core->stopping) {
    tcp::socket socket(core->io);
    beast::error_code ec;
    co_await core->acceptor.async_accept(socket, on_error(ec));
    if (core->stopping) break;
    if (ec) {
      // One lost connection (or a full descriptor table for a moment)
      // never ends the server.
      net::steady_timer pause(core->io, std::chrono::milliseconds(20));
      co_await pause.async_wait(on_error(ec));
      continue;
    }
    if (!core->slots.make_room()) {
      // Every slot serves a keyed caller that reads: this one waits no longer.
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    bound_unread_output(socket);
    net::co_spawn(core->io, serve_connection(core, std::move(socket)), net::detached);
  }
}

void begin_stop(ServerCore& core) {
  core.stopping = true;
  beast::error_code ec;
  core.acceptor.close(ec);
  for (Connection* c : core.connections) c->on_stop();
}

class ServerHandle final : public studio::LocalApiServer {
 public:
  ServerHandle(std::shared_ptr<ServerCore> core, std::shared_ptr<std::atomic<bool>> ended)
      : core_(std::move(core)), ended_(std::move(ended)) {}
  ~ServerHandle() override { stop(); }

  void publish_key(const std::string& key) override { core_->router->keys.publish(key); }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    core_->router->keys.stop();
    if (*ended_) return;
    // Waits only for the listener to close, so the port is free on return.
    std::promise<void> closed;
    auto done = closed.get_future();
    net::post(core_->io, [core = core_, &closed] {
      begin_stop(*core);
      closed.set_value();
    });
    // A thread that has ended runs nothing more, and nothing listens then.
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      if (*ended_) break;
  }

  bool running() const override { return !*ended_; }

 private:
  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<std::atomic<bool>> ended_;
  bool stopped_ = false;
};

}  // namespace

ServerLimits& server_limits() {
  static ServerLimits limits;
  return limits;
}

void Connection::on_stop() {
  beast::error_code ec;
  if (phase == Phase::idle || phase == Phase::reading_body) stream.socket().cancel(ec);
  if (phase == Phase::engine && engine) engine->socket().cancel(ec);
}

Listener::Listener(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
Listener::~Listener() {
  if (!core_) return;
  beast::error_code ec;
  core_->acceptor.close(ec);
}
std::shared_ptr<ServerCore> Listener::release() { return std::move(core_); }

Result<std::unique_ptr<Listener>> bind_loopback(std::uint16_t port) {
  auto core = std::make_shared<ServerCore>();
  tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec;
  auto failed = [&] {
    std::string fixed = "无法监听本机端口 " + std::to_string(port) + "：";
    if (ec.category() == boost::system::system_category()) return Error(owner_text(fixed, system_error(ec.value())));
    return Error(fixed + ec.message()).with_kind(tessarix::system_kind(ec));
  };
  core->acceptor.open(at.protocol(), ec);
  if (ec) return failed();
  // A port left in TIME_WAIT by the previous server binds again; one that
  // another program listens on still does not.
  core->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  core->acceptor.bind(at, ec);
  if (ec) return failed();
  core->acceptor.listen(128, ec);
  if (ec) return failed();
  return std::make_unique<Listener>(std::move(core));
}

std::unique_ptr<studio::LocalApiServer> start_local_api_server(std::unique_ptr<Listener> listener,
                                                               std::unique_ptr<Router> router) {
  std::shared_ptr<ServerCore> core = listener->release();
  core->router = std::move(router);
  const std::size_t cap = server_limits().max_connections;
  core->slots.set_cap(cap ? cap : default_connection_cap());
  core->slots.set_unread_grace(server_limits().unread_grace);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  net::co_spawn(core->io, accept_loop(core), net::detached);
  // The thread keeps the core (and the studio) until the last request has
  // finished. A stop does not wait for it; the studio's shutdown, whose
  // thread group it is in, does.
  studio::Studio& owner = *core->router->studio;
  Status started = owner.threads.spawn([core, ended]() mutable {
    core->io.run();
    core->router->studio.reset();
    *ended = true;
  });
  if (!started.ok()) {
    // No thread to serve on (the studio is shutting down): the accept loop
    // ends here, letting go of the core, and nothing listens.
    begin_stop(*core);
    core->io.run();
    return nullptr;
  }
  return std::make_unique<ServerHandle>(std::move(core), std::move(ended));
}

}  // namespace tessarix::local_api
