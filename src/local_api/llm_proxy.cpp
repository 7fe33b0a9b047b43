// The language-model API: an authenticated pass-through to the local
// llama-server. Answers are not parsed, and requests only checked (what
// would crash or stall the engine is refused); the only replies composed
// here are errors and the empty model list.
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "src/local_api/llm_request_check.h"
#include "src/local_api/route_io.h"
#include "src/local_api/server.h"
#include "studio-core/local_chat/llama_engine.h"

namespace tessarix::local_api {
namespace {

using net::awaitable;
constexpr std::size_t kBodyLimit = 4u << 20;
constexpr const char* kStopped = "本地 API 服务已停止。";

// The OpenAI form {"error":{…}}, or the Anthropic form with "type":"error"
// on /v1/messages; members in ascending key order.
http::response<http::string_body> llm_api_error(std::string_view path, http::status status, std::string_view type,
                                                std::string_view message) {
  json::Value inner = json::Value::object();
  inner["message"] = message;
  inner["type"] = type;
  json::Value body = json::Value::object();
  body["error"] = std::move(inner);
  if (path == "/v1/messages") body["type"] = "error";
  return json_reply(status, json::write(body));
}

std::optional<std::uint16_t> engine_port(std::string_view base) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!base.starts_with(kPrefix)) return std::nullopt;
  std::uint32_t port = 0;
  std::string_view digits = base.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + std::uint32_t(ch - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return std::uint16_t(port);
}

// Leaves the engine phase whatever way the coroutine ends.
struct EnginePhase {
  Connection& c;
  EnginePhase(Connection& conn, beast::tcp_stream& engine) : c(conn) {
    c.engine = &engine;
    c.phase = Connection::Phase::engine;
  }
  ~EnginePhase() {
    c.engine = nullptr;
    c.phase = Connection::Phase::other;
  }
};

constexpr std::size_t kIdleEngineConnections = 8;

// A pooled connection the engine has closed (or that holds bytes nobody
// asked for) is stale: it is dropped, never tried.
bool still_open(beast::tcp_stream& engine) {
  char probe;
  ssize_t n = ::recv(engine.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool take_idle_engine(ServerCore& core, std::uint16_t port, std::optional<beast::tcp_stream>& engine) {
  auto& idle = core.idle_engine;
  for (auto it = idle.end(); it != idle.begin();) {
    --it;
    if (it->first != port) continue;
    bool open = still_open(it->second);
    if (open) engine.emplace(std::move(it->second));
    it = idle.erase(it);
    if (open) return true;
  }
  return false;
}

void give_back_engine(ServerCore& core, std::uint16_t port, beast::tcp_stream engine) {
  engine.expires_never();
  if (core.idle_engine.size() >= kIdleEngineConnections) core.idle_engine.pop_front();
  core.idle_engine.emplace_back(port, std::move(engine));
}

// A refusal in the API's error shape: its status, type and message.
struct LlmError {
  http::status status;
  std::string_view type;
  std::string message;
};

LlmError stopped_error() { return {http::status::service_unavailable, "api_error", kStopped}; }

// The stop state comes before the key: a stopped API never says 401.
std::optional<LlmError> access_refusal(const ServerCore& core, const http::request<http::empty_body>& req) {
  Access access =
      check_llm_access(core.router->keys, header_of(req, http::field::authorization), header_of(req, "x-api-key"));
  if (access == Access::stopped) return stopped_error();
  if (access == Access::refused)
    return LlmError{http::status::unauthorized, "authentication_error", "API Key 无效或缺失。"};
  return std::nullopt;
}

// The running local model's engine on this machine, and the key it takes.
struct EngineTarget {
  std::uint16_t port;
  std::string api_key;
};

std::optional<EngineTarget> engine_target(studio::Studio& studio) {
  auto model = studio::local_chat_endpoint(studio);
  auto port = model ? engine_port(model->base) : std::nullopt;
  if (!model) return std::nullopt;
  if (!port || model->api_key.empty() || model->model_id.empty()) {
    platform::secure_wipe(model->api_key);
    return std::nullopt;
  }
  EngineTarget target{*port, model->api_key};
  platform::secure_wipe(model->api_key);
  return target;
}

// With no engine to ask, the model list is empty and every other route
// says how to start one.
http::response<http::string_body> answer_without_engine(std::string_view path) {
  if (path == "/v1/models") return json_reply(http::status::ok, R"({"data":[],"object":"list"})");
  return llm_api_error(path, http::status::service_unavailable, "api_error",
                       "请先在 AI Studio 的模型运行页启动本地模型。");
}

// The request as the engine gets it: the engine's own key in place of the
// caller's, and of the caller's other headers only Anthropic's version and
// betas. The key is wiped from `engine` once set.
http::request<http::string_body> engine_request(const http::request<http::empty_body>& req, const std::string& target,
                                                EngineTarget& engine) {
  // HEAD is answered as GET without its body, whatever the engine makes of HEAD.
  bool head_only = req.method() == http::verb::head;
  http::request<http::string_body> out{head_only ? http::verb::get : req.method(), target, 11};
  out.set(http::field::host, "127.0.0.1:" + std::to_string(engine.port));
  out.set(http::field::authorization, "Bearer " + engine.api_key);
  for (const char* name : {"anthropic-version", "anthropic-beta"})
    if (auto it = req.find(name); it != req.end()) out.set(name, it->value());
  platform::secure_wipe(engine.api_key);
  return out;
}

// Reads the caller's body and puts it in `out`; the refusal when it is
// unreadable or the engine must not see it.
awaitable<std::optional<LlmError>> take_body(ServerCore& core, Connection& c, RequestHead& head, std::string_view path,
                                             http::request<http::string_body>& out) {
  std::string body;
  switch (co_await read_request_body(core, c, head, kBodyLimit, body)) {
    case BodyRead::stopped: co_return stopped_error();
    case BodyRead::too_large:
    case BodyRead::unreadable:
      co_return LlmError{http::status::payload_too_large, "invalid_request_error", "请求内容超过 4 MiB，或无法读取。"};
    case BodyRead::malformed:
      co_return LlmError{http::status::bad_request, "invalid_request_error", "请求内容的分块格式无效。"};
    case BodyRead::ok: break;
  }
  if (auto refused = llm_request_refusal(path, body))
    co_return LlmError{http::status::bad_request, "invalid_request_error", std::move(*refused)};
  out.set(http::field::content_type, "application/json");
  out.body() = std::move(body);
  co_return std::nullopt;
}

// An answer's body as the parser finds it: where its pieces lie in the
// read buffer, so they go out from there, never copied.
struct BodyPieces {
  struct value_type {
    std::vector<net::const_buffer> pieces;
    std::size_t bytes = 0;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        net::const_buffer piece(*it);
        if (piece.size() == 0) continue;
        body_.pieces.push_back(piece);
        n += piece.size();
      }
      body_.bytes += n;
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The engine's connection and what it has sent of its answer.
struct EngineAnswer {
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<BodyPieces>> parser;
};

LlmError engine_failure(const ServerCore& core) {
  if (core.stopping) return stopped_error();
  return {http::status::bad_gateway, "api_error", "本地模型引擎暂时无法响应。"};
}

// Sends `out` to the engine on `port` and reads the head of its answer.
awaitable<std::optional<LlmError>> ask_engine(ServerCore& core, Connection& c, std::uint16_t port,
                                              const http::request<http::string_body>& out, EngineAnswer& answer) {
  beast::error_code ec;
  if (core.stopping) co_return stopped_error();
  // A kept-alive connection first; one the engine closed meanwhile fails
  // before any answer, and the request goes once more on a new one (never
  // another pooled one, which may be just as stale).
  std::optional<beast::tcp_stream>& engine = answer.stream;
  // Reads take as much as the buffer has room for: without room, 512 bytes.
  answer.buffer.reserve(64 * 1024);
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = attempt == 0 && take_idle_engine(core, port, engine);
    if (!reused) {
      engine.emplace(core.io);
      EnginePhase phase(c, *engine);
      engine->expires_after(server_limits().engine_connect);
      co_await engine->async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), on_error(ec));
      if (ec || core.stopping) co_return engine_failure(core);
      engine->socket().set_option(tcp::no_delay(true), ec);
    }
    EnginePhase phase(c, *engine);
    engine->expires_after(server_limits().engine_read);
    co_await http::async_write(*engine, out, on_error(ec));
    if (!ec && !core.stopping) {
      answer.parser.emplace();
      answer.parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // an answer may be of any size
      engine->expires_after(server_limits().engine_read);
      co_await http::async_read_header(*engine, answer.buffer, *answer.parser, on_error(ec));
    }
    if (core.stopping) co_return engine_failure(core);
    if (!ec) break;
    bool stale = reused && answer.buffer.size() == 0 &&
                 (ec == net::error::eof || ec == http::error::end_of_stream || ec == net::error::connection_reset ||
                  ec == net::error::broken_pipe);
    if (!stale) co_return engine_failure(core);
    engine.reset();
  }
  if (ec) co_return engine_failure(core);
  co_return std::nullopt;
}

// Only the status and the content type pass: never the engine's CORS
// headers, which would let any web page read the answer.
http::response<http::empty_body> relay_head(const http::response<BodyPieces>& answer, bool keep_alive) {
  http::response<http::empty_body> relay{answer.result(), 11};
  relay.set(http::field::cache_control, "no-store");
  if (auto it = answer.find(http::field::content_type); it != answer.end())
    relay.set(http::field::content_type, it->value());
  relay.chunked(true);
  relay.keep_alive(keep_alive);
  return relay;
}

// The time limit of each read and write of a streamed body. A socket
// stream's own limit sets and cancels a timer around every operation (a
// system call or two each, as many as the reads and writes themselves);
// this keeps one timer for the whole body, set again only when it fires
// before the operation under way is due, or when an operation is due
// before it fires.
class OperationLimit {
 public:
  explicit OperationLimit(net::io_context& io) : state_(std::make_shared<State>(io)) {}
  ~OperationLimit() {
    state_->over = true;
    state_->timer.cancel();
  }
  OperationLimit(const OperationLimit&) = delete;
  OperationLimit& operator=(const OperationLimit&) = delete;

  // An operation on `socket` starts, due within `limit`.
  void begin(tcp::socket& socket, std::chrono::milliseconds limit) {
    state_->socket = &socket;
    state_->due = std::chrono::steady_clock::now() + limit;
    if (!state_->armed || state_->due < state_->timer.expiry()) arm(state_);
  }
  void end() { state_->socket = nullptr; }

 private:
  struct State {
    explicit State(net::io_context& io) : timer(io) {}
    net::steady_timer timer;
    std::chrono::steady_clock::time_point due;
    tcp::socket* socket = nullptr;
    // Which setting of the timer is awaited; a replaced one's wait ends unheeded.
    std::uint64_t setting = 0;
    bool armed = false, over = false;
  };
  static void arm(const std::shared_ptr<State>& s) {
    s->armed = true;
    s->timer.expires_at(s->due);
    s->timer.async_wait([s, setting = ++s->setting](const beast::error_code&) {
      if (setting != s->setting || s->over) return;
      s->armed = false;
      if (!s->socket) return;
      if (std::chrono::steady_clock::now() < s->due) return arm(s);
      beast::error_code ignored;
      s->socket->cancel(ignored);
    });
  }
  std::shared_ptr<State> state_;
};

// Parses what the buffer holds of the answer, its body's pieces left in
// the answer's body; the bytes parsed, or the error of a broken answer.
std::size_t parse_buffered(EngineAnswer& engine, beast::error_code& ec) {
  auto& answer = *engine.parser;
  answer.get().body().pieces.clear();
  answer.get().body().bytes = 0;
  std::size_t parsed = 0;
  while (!answer.is_done() && parsed < engine.buffer.size()) {
    std::size_t used = answer.put(net::buffer(engine.buffer.data() + parsed), ec);
    parsed += used;
    if (ec == http::error::need_more) ec = {};
    if (ec || used == 0) break;
  }
  return parsed;
}

// One chunk to the caller around `pieces`: the pieces are sent from where
// they lie, unless there are so many small ones that gathering them would
// take the socket more than one call.
awaitable<bool> write_chunk(Connection& c, OperationLimit& limit, const BodyPieces::value_type& body,
                            std::vector<net::const_buffer>& out, std::string& gathered) {
  constexpr std::size_t kMostPieces = 60;  // with the framing, within one call's 64
  if (c.slot.dropped()) co_return false;
  char size_line[24];
  char* end = std::to_chars(size_line, size_line + 20, body.bytes, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  out.clear();
  out.emplace_back(size_line, std::size_t(end - size_line));
  if (body.pieces.size() <= kMostPieces) {
    out.insert(out.end(), body.pieces.begin(), body.pieces.end());
  } else {
    gathered.clear();
    for (const auto& piece : body.pieces) gathered.append(static_cast<const char*>(piece.data()), piece.size());
    out.emplace_back(gathered.data(), gathered.size());
  }
  out.emplace_back("\r\n", 2);
  beast::error_code ec;
  auto writing = c.slot.writing();
  limit.begin(c.stream.socket(), server_limits().caller_io);
  co_await net::async_write(c.stream.socket(), out, on_error(ec));
  limit.end();
  co_return !ec;
}

// Passes the answer's body on in chunks as it arrives; false when the
// caller could not be written to or the answer broke off. A stop ends the
// body early, cleanly. The relay holds at most one 64 KiB read of the
// answer, and what has already arrived from the engine goes out in one
// write: each engine chunk on a write of its own would make the relay the
// slower side.
awaitable<bool> relay_body(ServerCore& core, Connection& c, EngineAnswer& engine) {
  constexpr std::size_t kPiece = 64 * 1024;
  auto& answer = *engine.parser;
  beast::error_code ec;
  std::vector<net::const_buffer> out;
  std::string gathered;
  OperationLimit limit(core.io);
  for (;;) {
    // The head's read may have brought some of the body already.
    std::size_t parsed = parse_buffered(engine, ec);
    if (answer.get().body().bytes > 0 && !core.stopping) {
      if (!co_await write_chunk(c, limit, answer.get().body(), out, gathered)) co_return false;
    }
    engine.buffer.consume(parsed);
    if (core.stopping) break;  // the reply ends here, cleanly
    if (ec) co_return false;   // a broken answer cuts the caller's too
    if (answer.is_done()) break;
    // As much as the buffer has room for: without room, 512 bytes more.
    const std::size_t held = engine.buffer.size();
    limit.begin(engine.stream->socket(), server_limits().engine_read);
    std::size_t n = co_await engine.stream->socket().async_read_some(
        engine.buffer.prepare(held + 512 < kPiece ? kPiece - held : 512), on_error(ec));
    limit.end();
    engine.buffer.commit(n);
    if (ec == net::error::eof) {
      // An answer without a length ends with its connection.
      ec = {};
      if (answer.need_eof()) answer.put_eof(ec);
      else ec = http::error::partial_message;
    }
    if (core.stopping) break;
    if (ec) co_return false;
  }
  co_return true;
}

// Relays the engine's answer to the caller, chunked; the engine's
// connection goes back to the pool when it can carry another request.
awaitable<bool> relay_answer(ServerCore& core, Connection& c, const http::request<http::empty_body>& req,
                             std::uint16_t port, EngineAnswer& engine) {
  EnginePhase phase(c, *engine.stream);
  auto& answer = *engine.parser;
  http::response<http::empty_body> relay = relay_head(answer.get(), c.body_read && req.keep_alive());
  http::response_serializer<http::empty_body> head_out(relay);
  beast::error_code ec;
  if (c.slot.dropped()) co_return false;
  {
    auto writing = c.slot.writing();
    c.stream.expires_after(server_limits().caller_io);
    co_await http::async_write_header(c.stream, head_out, on_error(ec));
  }
  if (ec) co_return false;
  // The engine's unread body goes with its connection.
  if (req.method() == http::verb::head) co_return relay.keep_alive();

  if (!co_await relay_body(core, c, engine)) co_return false;
  // llama-server closes the connection after every streamed (chunked)
  // answer, whatever its Keep-Alive header says.
  if (answer.is_done() && answer.keep_alive() && !answer.chunked() && !core.stopping)
    give_back_engine(core, port, std::move(*engine.stream));
  auto writing = c.slot.writing();
  c.stream.expires_after(server_limits().caller_io);
  co_await net::async_write(c.stream, http::make_chunk_last(), on_error(ec));
  co_return !ec && relay.keep_alive() && !core.stopping;
}

}  // namespace

awaitable<bool> proxy_llm_request(ServerCore& core, Connection& c, RequestHead& head) {
  // The head is moved into the body parser below; keep what is needed.
  const http::request<http::empty_body> req = head.get();
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  auto fail = [&](const LlmError& e) { return write_reply(c, req, llm_api_error(path, e.status, e.type, e.message)); };

  if (auto refused = access_refusal(core, req)) co_return co_await fail(*refused);
  auto engine = engine_target(*core.router->studio);
  if (!engine) {
    auto reply = answer_without_engine(path);
    co_return co_await write_reply(c, req, std::move(reply));
  }
  http::request<http::string_body> out = engine_request(req, target, *engine);
  if (req.method() == http::verb::post) {
    auto refused = co_await take_body(core, c, head, path, out);
    if (refused) co_return co_await fail(*refused);
  }
  out.prepare_payload();
  EngineAnswer answer;
  auto failed = co_await ask_engine(core, c, engine->port, out, answer);
  if (failed) co_return co_await fail(*failed);
  platform::secure_wipe(out.body());
  co_return co_await relay_answer(core, c, req, engine->port, answer);
}

}  // namespace tessarix::local_api
