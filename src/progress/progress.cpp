#include "src/progress/progress.h"

#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "src/wire/url.h"

namespace tessarix::progress {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

nlohmann::ordered_json to_json(const AgentProgress& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["node"] = p.node;
  out["current"] = p.current;
  out["total"] = p.total;
  if (!p.stage.empty()) out["stage"] = p.stage;
  if (p.completed_nodes != 0) out["completed_nodes"] = p.completed_nodes;
  if (p.total_nodes != 0) out["total_nodes"] = p.total_nodes;
  return out;
}

nlohmann::ordered_json to_json(const std::optional<AgentProgress>& p) {
  return p ? to_json(*p) : nlohmann::ordered_json(nullptr);
}

namespace {

bool valid_node(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == ':')) return false;
  }
  return true;
}

// A non-negative JSON integer (no fraction, no exponent, no sign).
std::optional<std::uint64_t> whole(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

void parse_comfy_ws_message(std::string_view text, std::string_view prompt_id,
                            std::optional<AgentProgress>& record) {
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  const json* data = member(msg, "data");
  if (data == nullptr || !data->is_object()) return;
  const json* pid = member(*data, "prompt_id");
  if (pid == nullptr || !pid->is_string() || pid->get_ref<const std::string&>() != prompt_id) return;
  const json* type = member(msg, "type");
  if (type == nullptr || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  const json* node = member(*data, "node");
  bool node_ok = node != nullptr && valid_node(*node);
  std::uint64_t prev_completed = record ? record->completed_nodes : 0;
  std::uint64_t prev_total_nodes = record ? record->total_nodes : 0;

  if (t == "progress") {
    auto value = whole(member(*data, "value"));
    auto max = whole(member(*data, "max"));
    if (!value || !max || !node_ok || *max == 0 || *value > *max) return;
    record = AgentProgress{node->get<std::string>(), *value, *max, std::string(kStageSampling),
                           prev_completed, prev_total_nodes};
  } else if (t == "executing") {
    if (!node_ok) {
      record.reset();
      return;
    }
    AgentProgress next;
    next.node = node->get<std::string>();
    if (record && record->node == next.node && record->total != 0) {
      next.stage = kStageSampling;
      next.current = record->current;
      next.total = record->total;
    } else {
      next.stage = kStageNode;
    }
    next.completed_nodes = prev_completed;
    next.total_nodes = prev_total_nodes;
    record = next;
  } else if (t == "progress_state") {
    const json* nodes = member(*data, "nodes");
    if (nodes == nullptr || !nodes->is_object()) return;
    // nlohmann keeps object keys in ascending byte order.
    AgentProgress next;
    std::uint64_t finished = 0;
    for (auto it = nodes->begin(); it != nodes->end(); ++it) {
      const json* state = member(*it, "state");
      if (state == nullptr || !state->is_string()) continue;
      if (*state == "running") {
        next.node = it.key();
        next.current = whole(member(*it, "value")).value_or(0);
        next.total = whole(member(*it, "max")).value_or(0);
      } else if (*state == "finished") {
        ++finished;
      }
    }
    next.completed_nodes = finished;
    next.total_nodes = nodes->size();
    next.stage = next.total != 0 ? kStageSampling : !next.node.empty() ? kStageNode : kStageRunning;
    record = next;
  } else if (t == "execution_start") {
    record = AgentProgress{"", 0, 0, std::string(kStagePreparing), 0, 0};
  } else if (t == "execution_success" || t == "execution_error" || t == "execution_interrupted") {
    record.reset();
  }
}

bool valid_prompt_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> progress_ws_url(std::string_view comfy_origin, std::string_view prompt_id) {
  if (!valid_prompt_id(prompt_id)) return Error("invalid prompt id");
  auto origin = wire::normalize_api_url(comfy_origin, true);
  if (!origin) return Error("ComfyUI address is not a loopback address");
  bool tls = origin->starts_with("https://");
  std::string host_port = origin->substr(tls ? 8 : 7);
  // The normalised origin leaves out the port only when it is the scheme's
  // default, which is also the websocket scheme's default.
  return std::string(tls ? "wss://" : "ws://") + host_port + "/ws?clientId=" + std::string(prompt_id);
}

struct MonitorTask::Shared {
  std::string url;
  std::string prompt_id;
  std::shared_ptr<ProgressSlot> slot;
  MonitorTiming timing;
  asio::io_context ioc;
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint64_t> connections{0};

  void clear_slot() {
    std::lock_guard lock(slot->mu);
    slot->record.reset();
  }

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
    std::string rest = url.substr(t.tls ? 6 : 5);
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    t.target = rest.substr(slash);
    t.host_header = authority;
    if (!authority.empty() && authority.front() == '[') {
      std::size_t close = authority.find(']');
      t.host = authority.substr(1, close - 1);
      t.port = close + 1 < authority.size() ? authority.substr(close + 2) : "";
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
    ws.read_message_max(timing.max_message_bytes);
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws.async_read(buffer, [&](beast::error_code e, std::size_t) { ec = e; });
      ioc.restart();
      ioc.run();
      if (cancelled || ec) return;
      if (ws.got_text()) {
        std::string text = beast::buffers_to_string(buffer.data());
        std::lock_guard lock(slot->mu);
        parse_comfy_ws_message(text, prompt_id, slot->record);
      }
      buffer.consume(buffer.size());
    }
  }

  // Runs one asynchronous step on this thread; false when it failed, timed
  // out or the task was cancelled meanwhile.
  template <class Start>
  bool step(Start start) {
    beast::error_code result = asio::error::would_block;
    start([&](beast::error_code e, auto&&...) { result = e; });
    ioc.restart();
    ioc.run();
    return !cancelled && !result;
  }

  // Connect, optional TLS, websocket handshake, all within one time limit.
  template <class Ws, class TlsStep>
  void open_and_read(Ws& ws, const tcp::resolver::results_type& endpoints, const Target& t,
                     TlsStep tls_step) {
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_after(timing.connect_limit);
    if (!step([&](auto done) { tcp_layer.async_connect(endpoints, done); })) return;
    if (!tls_step()) return;
    if (!step([&](auto done) { ws.async_handshake(t.host_header, t.target, done); })) return;
    tcp_layer.expires_never();
    ++connections;
    read_loop(ws);
  }

  void connect_once() {
    Target t = split(url);
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    auto endpoints = resolver.resolve(t.host, t.port, ec);
    if (ec) return;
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
      SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str());
      ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(t.host));
      return step([&](auto done) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, done); });
    });
  }

  void run() {
    while (!cancelled) {
      connect_once();
      clear_slot();
      if (cancelled) return;
      asio::steady_timer pause(ioc, timing.retry_pause);
      pause.async_wait([](beast::error_code) {});
      ioc.restart();
      ioc.run();
    }
  }
};

MonitorTask::MonitorTask(std::string url, std::string prompt_id, std::shared_ptr<ProgressSlot> slot,
                         MonitorTiming timing)
    : shared_(std::make_shared<Shared>()) {
  shared_->url = std::move(url);
  shared_->prompt_id = std::move(prompt_id);
  shared_->slot = std::move(slot);
  shared_->timing = timing;
  thread_ = std::thread([s = shared_] { s->run(); });
}

MonitorTask::~MonitorTask() {
  cancel();
  thread_.join();
}

void MonitorTask::cancel() {
  if (shared_->cancelled.exchange(true)) return;
  // Posted rather than called: a stop() between two runs would be undone
  // by the thread's next restart(), a queued handler is not.
  auto* ioc = &shared_->ioc;
  asio::post(*ioc, [ioc] { ioc->stop(); });
}

std::uint64_t MonitorTask::connections() const { return shared_->connections; }

std::optional<AgentProgress> ProgressMonitor::reconcile(const MonitorInput& in) {
  std::lock_guard lock(mu_);
  bool eligible = in.running && in.bound && in.phase && in.prompt_id &&
                  (*in.phase == "leased" || *in.phase == "dispatching" || *in.phase == "submitted");
  std::optional<std::string> url;
  if (eligible) {
    auto made = progress_ws_url(in.comfy_url, *in.prompt_id);
    if (made) url = std::move(made).value();
  }
  if (!url) {
    running_.reset();  // the task's destructor cancels it
    return std::nullopt;
  }
  if (!running_ || running_->url != *url) {
    running_.reset();
    auto slot = std::make_shared<ProgressSlot>();
    auto task = std::make_unique<MonitorTask>(*url, *in.prompt_id, slot, timing_);
    running_ = Running{*url, std::move(slot), std::move(task)};
  }
  return running_->slot->copy();
}

std::optional<std::string> ProgressMonitor::url() const {
  std::lock_guard lock(mu_);
  if (!running_) return std::nullopt;
  return running_->url;
}

void ProgressMonitor::stop() {
  std::lock_guard lock(mu_);
  running_.reset();
}

}  // namespace tessarix::progress
