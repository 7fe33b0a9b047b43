/*
 * Keeps a websocket open from one background thread, which alternates between a connection attempt
 * and a pause until it is cancelled. The thread drives asynchronous operations one at a time: it
 * starts one, restarts the io_context and runs it until the work is done or stopped. The callbacks
 * are called from that same thread, between operations, so a slow callback delays reading. The
 * cancelled flag and the connection counter are atomic because the owner's thread uses them too.
 */
#include "core/comfy_ws/follow.h"

#include <atomic>
#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tessarix::comfy_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Follower::Shared {
  std::string url;
  OnText on_text;
  OnState on_state;
  FollowTiming timing;
  asio::io_context ioc;
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint64_t> connections{0};

  struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
    std::string host_header;
  };

  static Target split(const std::string& url) {
    Target t;
    t.tls = url.starts_with("wss://");
    std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    t.target = slash == std::string::npos ? "/" : rest.substr(slash);
    t.host_header = authority;
    if (!authority.empty() && authority.front() == '[') {
      std::size_t close = authority.find(']');
      t.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      t.port = close != std::string::npos && close + 2 <= authority.size() ? authority.substr(close + 2) : "";
    } else {
      std::size_t colon = authority.rfind(':');
      t.host = authority.substr(0, colon);
      t.port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    }
    if (t.port.empty()) t.port = t.tls ? "443" : "80";
    return t;
  }

  template <class Stream>
  void read_loop(websocket::stream<Stream>& ws) {
    // A message over this limit fails the read, which ends the connection and leads to the retry
    // pause.
    ws.read_message_max(timing.max_message_bytes);
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws.async_read(buffer, [&](beast::error_code e, std::size_t) { ec = e; });
      ioc.restart();
      ioc.run();
      if (cancelled || ec) return;
      if (ws.got_text()) {
        const auto data = buffer.cdata();
        // The view points into the buffer that is consumed just below, so it is valid only during
        // the call.
        on_text(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      buffer.consume(buffer.size());
    }
  }

  // Runs one asynchronous step on this thread; false when it failed, timed
  // out or the follower was cancelled meanwhile.
  template <class Start>
  bool step(Start start) {
    // Starts as an error so that a run() stopped before the handler was called counts as a
    // failure, not as a success.
    beast::error_code result = asio::error::would_block;
    start([&](beast::error_code e, auto&&...) { result = e; });
    ioc.restart();
    ioc.run();
    return !cancelled && !result;
  }

  // Connect, optional TLS, websocket handshake, all within one time limit.
  template <class Ws, class TlsStep>
  void open_and_read(Ws& ws, const tcp::resolver::results_type& endpoints, const Target& t, TlsStep tls_step) {
    auto& tcp_layer = beast::get_lowest_layer(ws);
    // Set once for all three steps, so time spent connecting is taken from what TLS and the
    // handshake have left. It has to be lifted before read_loop, or a connection with no traffic
    // would be dropped when the limit passes.
    tcp_layer.expires_after(timing.connect_limit);
    if (!step([&](auto done) { tcp_layer.async_connect(endpoints, done); })) return;
    if (!tls_step()) return;
    if (!step([&](auto done) { ws.async_handshake(t.host_header, t.target, done); })) return;
    tcp_layer.expires_never();
    // Counted before the callback, so an owner that asks for connections() inside on_state(true)
    // already sees this one.
    ++connections;
    on_state(true);
    read_loop(ws);
  }

  void connect_once() {
    Target t = split(url);
    beast::error_code ec;
    tcp::resolver::results_type endpoints;
    // A numeric address, as the loopback engines give, needs no lookup.
    auto address = asio::ip::make_address(t.host, ec);
    unsigned short port = 0;
    // The whole port text must be a number that fits 16 bits; "80x" or "70000" goes to the
    // resolver instead.
    auto [end, perr] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
    if (!ec && perr == std::errc() && end == t.port.data() + t.port.size()) {
      endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, port), t.host, t.port);
    } else {
      tcp::resolver resolver(ioc);
      endpoints = resolver.resolve(t.host, t.port, ec);
      if (ec) return;
    }
    if (!t.tls) {
      websocket::stream<beast::tcp_stream> ws(ioc);
      open_and_read(ws, endpoints, t, [] { return true; });
      return;
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
    open_and_read(ws, endpoints, t, [&] {
      // Both calls must come before the TLS handshake: the first names the host to the server, the
      // second makes the handshake fail if the certificate is for another name.
      SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str());
      ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(t.host));
      return step([&](auto done) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, done); });
    });
  }

  void run() {
    while (!cancelled) {
      connect_once();
      // Reported after every attempt, including one that never connected and one ended by
      // cancel(), so the owner can get false several times in a row.
      on_state(false);
      if (cancelled) return;
      // A timer on the io_context instead of a sleep, so that the stop posted by cancel() also
      // cuts the pause short.
      asio::steady_timer pause(ioc, timing.retry_pause);
      pause.async_wait([](beast::error_code) {});
      ioc.restart();
      ioc.run();
    }
  }
};

Follower::Follower(std::string url, OnText on_text, OnState on_state, FollowTiming timing)
    : shared_(std::make_shared<Shared>()) {
  shared_->url = std::move(url);
  shared_->on_text = std::move(on_text);
  shared_->on_state = on_state ? std::move(on_state) : [](bool) {};
  shared_->timing = timing;
  // Started last, since the thread reads the fields filled in above without a lock.
  thread_ = std::thread([s = shared_] { s->run(); });
}

Follower::~Follower() {
  cancel();
  // No callback runs once this returns. The destructor must not be reached from a callback,
  // because a thread cannot join itself.
  thread_.join();
}

void Follower::cancel() {
  if (shared_->cancelled.exchange(true)) return;
  // Posted rather than called: a stop() between two runs would be undone
  // by the thread's next restart(), a queued handler is not.
  auto* ioc = &shared_->ioc;
  asio::post(*ioc, [ioc] { ioc->stop(); });
}

std::uint64_t Follower::connections() const { return shared_->connections; }

}  // namespace tessarix::comfy_ws
