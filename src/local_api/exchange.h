// What the server's routes share: the server's core (its io_context and
// router) and one connection with the request being answered.
// Everything here runs on the server's own thread, one connection at a
// time, so nothing but the key channel needs a lock; work that may block
// (the store, files) goes to `run_blocking`.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <list>
#include <optional>
#include <type_traits>

#include <boost/asio.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "src/local_api/router.h"
#include "src/local_api/slots.h"

namespace tessarix::local_api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using RequestHead = http::request_parser<http::empty_body>;

struct Connection;

inline std::string_view text_of(beast::string_view v) { return {v.data(), v.size()}; }

struct ServerCore {
  // Which connection gives way when every slot is taken; outlives the
  // context, whose coroutines give their slots back when dropped.
  Slots slots{256, std::chrono::seconds(1)};
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  // Set when the server starts serving.
  std::unique_ptr<Router> router;
  // The server's thread only.
  bool stopping = false;
  std::set<Connection*> connections;
  // A return of freed memory to the system is due.
  bool trim_pending = false;
  // Kept-alive connections to the engine, by its port, newest last.
  std::list<std::pair<std::uint16_t, beast::tcp_stream>> idle_engine;
  // Where store reads and file opens run, so that no stream the server's
  // thread relays waits behind them.
  net::thread_pool blocking{4};
};

struct Connection {
  Connection(Slots& slots, tcp::socket socket) : stream(std::move(socket)), slot(slots, stream.socket()) {}
  enum class Phase { idle, reading_body, engine, other };

  beast::tcp_stream stream;
  // Its standing when a new caller needs room; writes to the caller are
  // marked on it (`slot.writing()`).
  Slot slot;
  beast::flat_buffer buffer;
  Phase phase = Phase::idle;
  // The request's body has been read to its end, so the connection can
  // carry another request.
  bool body_read = false;
  // While the engine is asked or relayed.
  beast::tcp_stream* engine = nullptr;

  // The stop signal: whatever this connection waits for gives up.
  void on_stop();
};

// `work()` on the core's pool; the coroutine resumes on the server's
// thread with its result. `work` must not touch the connection.
template <class F>
net::awaitable<std::invoke_result_t<F&>> run_blocking(ServerCore& core, F work) {
  std::optional<std::invoke_result_t<F&>> result;
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [&core, &work, &result](auto handler) {
        // The server's thread keeps running until the result is back.
        auto guard = net::make_work_guard(core.io);
        net::post(core.blocking, [&work, &result, handler = std::move(handler), guard = std::move(guard)]() mutable {
          result.emplace(work());
          auto back = net::get_associated_executor(handler, guard.get_executor());
          net::post(back, std::move(handler));
        });
      },
      net::use_awaitable);
  co_return std::move(*result);
}

// Answers one request by its route; false when the connection must close
// afterwards.
net::awaitable<bool> route_request(ServerCore& core, Connection& c, RequestHead& head);

// The language-model routes (GET /v1/models, POST /v1/chat/completions,
// /v1/responses and /v1/messages); false when the connection must close.
net::awaitable<bool> proxy_llm_request(ServerCore& core, Connection& c, RequestHead& head);

// The media routes (workflows, jobs, assets): nothing when `path` is none
// of them, else whether the connection may carry another request.
std::optional<net::awaitable<bool>> route_media_request(ServerCore& core, Connection& c, RequestHead& head,
                                                        std::string_view path);

}  // namespace tessarix::local_api
