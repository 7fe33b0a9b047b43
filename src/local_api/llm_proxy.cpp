// The language-model API: an authenticated pass-through to the local
// llama-server. Answers are not parsed, and requests only checked (what
// would crash or stall the engine is refused); the only replies composed
// here are errors and the empty model list.
#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <utility>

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

}  // namespace

awaitable<bool> proxy_llm_request(ServerCore& core, Connection& c, RequestHead& head) {
  // The head is moved into the body parser below; keep what is needed.
  const http::request<http::empty_body> req = head.get();
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  auto fail = [&](http::status status, std::string_view type, std::string_view message) {
    return write_reply(c, req, llm_api_error(path, status, type, message));
  };

  // The stop state comes before the key: a stopped API never says 401.
  Access access =
      check_llm_access(core.router->keys, header_of(req, http::field::authorization), header_of(req, "x-api-key"));
  if (access == Access::stopped) co_return co_await fail(http::status::service_unavailable, "api_error", kStopped);
  if (access == Access::refused)
    co_return co_await fail(http::status::unauthorized, "authentication_error", "API Key 无效或缺失。");

  auto model = studio::local_chat_endpoint(*core.router->studio);
  auto port = model ? engine_port(model->base) : std::nullopt;
  if (!model || !port || model->api_key.empty() || model->model_id.empty()) {
    if (path == "/v1/models")
      co_return co_await write_reply(c, req, json_reply(http::status::ok, R"({"data":[],"object":"list"})"));
    co_return co_await fail(http::status::service_unavailable, "api_error",
                            "请先在 AI Studio 的模型运行页启动本地模型。");
  }

  // HEAD is answered as GET without its body, whatever the engine makes of HEAD.
  bool head_only = req.method() == http::verb::head;
  http::request<http::string_body> out{head_only ? http::verb::get : req.method(), target, 11};
  out.set(http::field::host, "127.0.0.1:" + std::to_string(*port));
  out.set(http::field::authorization, "Bearer " + model->api_key);
  for (const char* name : {"anthropic-version", "anthropic-beta"})
    if (auto it = req.find(name); it != req.end()) out.set(name, it->value());
  platform::secure_wipe(model->api_key);
  if (req.method() == http::verb::post) {
    std::string body;
    switch (co_await read_request_body(core, c, head, kBodyLimit, body)) {
      case BodyRead::stopped: co_return co_await fail(http::status::service_unavailable, "api_error", kStopped);
      case BodyRead::too_large:
      case BodyRead::unreadable:
        co_return co_await fail(http::status::payload_too_large, "invalid_request_error",
                                "请求内容超过 4 MiB，或无法读取。");
      case BodyRead::malformed:
        co_return co_await fail(http::status::bad_request, "invalid_request_error", "请求内容的分块格式无效。");
      case BodyRead::ok: break;
    }
    if (auto refused = llm_request_refusal(path, body))
      co_return co_await fail(http::status::bad_request, "invalid_request_error", *refused);
    out.set(http::field::content_type, "application/json");
    out.body() = std::move(body);
  }
  out.prepare_payload();

  beast::error_code ec;
  auto engine_failed = [&]() {
    if (core.stopping) return fail(http::status::service_unavailable, "api_error", kStopped);
    return fail(http::status::bad_gateway, "api_error", "本地模型引擎暂时无法响应。");
  };
  if (core.stopping) co_return co_await fail(http::status::service_unavailable, "api_error", kStopped);
  // A kept-alive connection first; one the engine closed meanwhile fails
  // before any answer, and the request goes once more on a new one (never
  // another pooled one, which may be just as stale).
  std::optional<beast::tcp_stream> engine;
  beast::flat_buffer engine_buffer;
  // Reads take as much as the buffer has room for: without room, 512 bytes.
  engine_buffer.reserve(64 * 1024);
  std::optional<http::response_parser<http::buffer_body>> parsed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = attempt == 0 && take_idle_engine(core, *port, engine);
    if (!reused) {
      engine.emplace(core.io);
      EnginePhase phase(c, *engine);
      engine->expires_after(server_limits().engine_connect);
      co_await engine->async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), *port), on_error(ec));
      if (ec || core.stopping) co_return co_await engine_failed();
      engine->socket().set_option(tcp::no_delay(true), ec);
    }
    EnginePhase phase(c, *engine);
    engine->expires_after(server_limits().engine_read);
    co_await http::async_write(*engine, out, on_error(ec));
    if (!ec && !core.stopping) {
      parsed.emplace();
      parsed->body_limit(std::numeric_limits<std::uint64_t>::max());  // an answer may be of any size
      engine->expires_after(server_limits().engine_read);
      co_await http::async_read_header(*engine, engine_buffer, *parsed, on_error(ec));
    }
    if (core.stopping) co_return co_await engine_failed();
    if (!ec) break;
    bool stale = reused && engine_buffer.size() == 0 &&
                 (ec == net::error::eof || ec == http::error::end_of_stream || ec == net::error::connection_reset ||
                  ec == net::error::broken_pipe);
    if (!stale) co_return co_await engine_failed();
    engine.reset();
  }
  if (ec) co_return co_await engine_failed();
  auto& answer = *parsed;
  platform::secure_wipe(out.body());
  EnginePhase phase(c, *engine);

  // Only the status and the content type pass: never the engine's CORS
  // headers, which would let any web page read the answer.
  http::response<http::empty_body> relay{answer.get().result(), 11};
  relay.set(http::field::cache_control, "no-store");
  if (auto it = answer.get().find(http::field::content_type); it != answer.get().end())
    relay.set(http::field::content_type, it->value());
  relay.chunked(true);
  relay.keep_alive(c.body_read && req.keep_alive());
  http::response_serializer<http::empty_body> head_out(relay);
  c.stream.expires_after(server_limits().caller_io);
  co_await http::async_write_header(c.stream, head_out, on_error(ec));
  if (ec) co_return false;
  if (head_only) co_return relay.keep_alive();  // the engine's unread body goes with its connection

  char chunk[64 * 1024];
  while (!answer.is_done()) {
    answer.get().body().data = chunk;
    answer.get().body().size = sizeof chunk;
    engine->expires_after(server_limits().engine_read);
    co_await http::async_read_some(*engine, engine_buffer, answer, on_error(ec));
    if (ec == http::error::need_buffer) ec = {};
    // What has already arrived goes out in the same write: each engine
    // chunk on a write of its own would make the relay the slower side.
    while (!ec && !answer.is_done() && answer.get().body().size > 0 && engine_buffer.size() > 0) {
      std::size_t used = answer.put(engine_buffer.data(), ec);
      engine_buffer.consume(used);
      if (ec == http::error::need_buffer || ec == http::error::need_more) {
        ec = {};
        if (used == 0) break;
      } else if (used == 0) {
        break;
      }
    }
    std::size_t got = sizeof chunk - answer.get().body().size;
    if (got > 0 && !core.stopping) {
      beast::error_code wec;
      c.stream.expires_after(server_limits().caller_io);
      co_await net::async_write(c.stream, http::make_chunk(net::buffer(chunk, got)), on_error(wec));
      if (wec) co_return false;
    }
    if (core.stopping) break;  // the reply ends here, cleanly
    if (ec) co_return false;   // a broken answer cuts the caller's too
  }
  // llama-server closes the connection after every streamed (chunked)
  // answer, whatever its Keep-Alive header says.
  if (answer.is_done() && answer.keep_alive() && !answer.chunked() && !core.stopping)
    give_back_engine(core, *port, std::move(*engine));
  c.stream.expires_after(server_limits().caller_io);
  co_await net::async_write(c.stream, http::make_chunk_last(), on_error(ec));
  co_return !ec && relay.keep_alive() && !core.stopping;
}

}  // namespace tessarix::local_api
