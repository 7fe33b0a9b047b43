#include "core/comfy_ws/follow.h"

#include <atomic>
#include <charconv>
#include <future>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

namespace {

// One thread and event loop for every follower in the process: a studio job
// follows a socket of its own, and a thread per job cost more than reading
// its messages. Idle between followers; stopped and joined at exit.
class IoThread {
 public:
  static asio::io_context& context() {
    static IoThread io;
    return io.ioc_;
  }

 private:
  IoThread() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;
};

Target split(const std::string& url) {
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

// A numeric address, as the loopback engines give, needs no lookup.
std::optional<tcp::resolver::results_type> numeric_endpoints(const Target& t) {
  beast::error_code ec;
  auto address = asio::ip::make_address(t.host, ec);
  unsigned short port = 0;
  auto [end, perr] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
  if (ec || perr != std::errc() || end != t.port.data() + t.port.size()) return std::nullopt;
  return tcp::resolver::results_type::create(tcp::endpoint(address, port), t.host, t.port);
}

}  // namespace

// Everything below runs on the I/O thread, except cancel() and the counters.
struct Follower::Shared : std::enable_shared_from_this<Shared> {
  std::string url;
  OnText on_text;
  OnState on_state;
  FollowTiming timing;
  asio::io_context& ioc = IoThread::context();
  asio::steady_timer pause{ioc};
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint64_t> connections{0};
  // Aborts what the follower waits for now: a lookup, a socket or the pause.
  std::function<void()> stop_waiting;
  std::promise<void> finished;

  void start() {
    if (cancelled) return finish();
    Target t = split(url);
    if (auto endpoints = numeric_endpoints(t)) return connect(std::move(t), *endpoints);
    auto resolver = std::make_shared<tcp::resolver>(ioc);
    stop_waiting = [resolver] { resolver->cancel(); };
    resolver->async_resolve(t.host, t.port, [self = shared_from_this(), resolver, t](
                                                beast::error_code ec, tcp::resolver::results_type endpoints) {
      if (ec || self->cancelled) return self->attempt_ended();
      self->connect(t, endpoints);
    });
  }

  void connect(Target t, const tcp::resolver::results_type& endpoints);
  template <class Ws>
  struct Attempt;

  void attempt_ended() {
    stop_waiting = nullptr;
    on_state(false);
    if (cancelled) return finish();
    pause.expires_after(timing.retry_pause);
    stop_waiting = [this] { pause.cancel(); };
    pause.async_wait([self = shared_from_this()](beast::error_code) {
      self->stop_waiting = nullptr;
      self->start();
    });
  }

  void finish() { finished.set_value(); }
};

// One connection: connect, optional TLS, handshake, all within one time
// limit, then read until it ends.
template <class Ws>
struct Follower::Shared::Attempt : std::enable_shared_from_this<Attempt<Ws>> {
  std::shared_ptr<Shared> owner;
  Target t;
  std::unique_ptr<asio::ssl::context> tls;  // before the stream, which uses it
  Ws ws;
  beast::flat_buffer buffer;

  template <class... StreamArgs>
  Attempt(std::shared_ptr<Shared> o, Target target, std::unique_ptr<asio::ssl::context> ctx,
          StreamArgs&&... args)
      : owner(std::move(o)), t(std::move(target)), tls(std::move(ctx)), ws(std::forward<StreamArgs>(args)...) {}

  auto& socket() { return beast::get_lowest_layer(ws); }

  bool going(beast::error_code ec) {
    if (!ec && !owner->cancelled) return true;
    beast::error_code ignored;
    socket().socket().close(ignored);
    owner->attempt_ended();
    return false;
  }

  void run(const tcp::resolver::results_type& endpoints) {
    owner->stop_waiting = [weak = std::weak_ptr(this->shared_from_this())] {
      if (auto a = weak.lock()) a->socket().cancel();
    };
    socket().expires_after(owner->timing.connect_limit);
    socket().async_connect(endpoints, [a = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
      if (a->going(ec)) a->secure();
    });
  }

  void secure() {
    if constexpr (std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      handshake();
    } else {
      SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str());
      ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(t.host));
      ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                      [a = this->shared_from_this()](beast::error_code ec) {
                                        if (a->going(ec)) a->handshake();
                                      });
    }
  }

  void handshake() {
    ws.async_handshake(t.host_header, t.target, [a = this->shared_from_this()](beast::error_code ec) {
      if (!a->going(ec)) return;
      a->socket().expires_never();
      ++a->owner->connections;
      a->owner->on_state(true);
      a->ws.read_message_max(a->owner->timing.max_message_bytes);
      a->read();
    });
  }

  void read() {
    ws.async_read(buffer, [a = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (!a->going(ec)) return;
      if (a->ws.got_text()) {
        const auto data = a->buffer.cdata();
        a->owner->on_text(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      a->buffer.consume(a->buffer.size());
      a->read();
    });
  }
};

void Follower::Shared::connect(Target t, const tcp::resolver::results_type& endpoints) {
  if (!t.tls) {
    using Ws = websocket::stream<beast::tcp_stream>;
    std::make_shared<Attempt<Ws>>(shared_from_this(), std::move(t), nullptr, ioc)->run(endpoints);
    return;
  }
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto& context = *ctx;
  using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  std::make_shared<Attempt<Ws>>(shared_from_this(), std::move(t), std::move(ctx), ioc, context)->run(endpoints);
}

Follower::Follower(std::string url, OnText on_text, OnState on_state, FollowTiming timing)
    : shared_(std::make_shared<Shared>()) {
  shared_->url = std::move(url);
  shared_->on_text = std::move(on_text);
  shared_->on_state = on_state ? std::move(on_state) : [](bool) {};
  shared_->timing = timing;
  done_ = shared_->finished.get_future();
  asio::post(shared_->ioc, [s = shared_] { s->start(); });
}

Follower::~Follower() {
  cancel();
  done_.wait();
}

void Follower::cancel() {
  if (shared_->cancelled.exchange(true)) return;
  asio::post(shared_->ioc, [s = shared_] {
    if (s->stop_waiting) s->stop_waiting();
  });
}

std::uint64_t Follower::connections() const { return shared_->connections; }

}  // namespace tessarix::comfy_ws
