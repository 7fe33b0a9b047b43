#include "src/studio_agent/mcp_endpoint.h"

#include <cctype>
#include <chrono>
#include <iterator>
#include <limits>
#include <thread>
#include <utility>  // before asio, which needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/errors/system_error.h"
#include "core/json/reader.h"
#include "core/util/uuid.h"
#include "platform/secret/secret.h"
#include "src/local_api/framing.h"
#include "src/local_api/key_channel.h"
#include "src/local_api/slots.h"
#include "studio-core/store/store.h"

namespace tessarix::studio_agent {

namespace {

constexpr std::size_t kCatalogSize = 16;
constexpr std::size_t kBodyLimit = 2u << 20;

McpHttpReply json_rpc_response(const json::Value& value) { return {200, json::write(value)}; }

McpHttpReply rpc_error(const json::Value& id, int code, std::string_view message) {
  return json_rpc_response(
      json::Value{{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", std::string(message)}}}});
}

McpHttpReply rpc_result(const json::Value& id, json::Value result) {
  return json_rpc_response(json::Value{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

json::Value text_content(const std::string& text, bool is_error) {
  return json::Value{{"content", json::Value::array({json::Value{{"text", text}, {"type", "text"}}})},
                     {"isError", is_error}};
}

json::Value studio_workflows(const McpEndpointState& state) {
  auto workflows = studio::list_records<studio::Workflow>(state.studio->store(), "workflow", studio::read_workflow);
  if (!workflows.ok()) return text_content("无法读取工作流", true);
  // Declared order: format, id, name.
  json::OrderedValue entries = json::OrderedValue::array();
  for (const auto& e : mcp_catalog(*workflows))
    entries.push_back(json::OrderedValue{{"format", e.format}, {"id", e.id}, {"name", e.name}});
  return text_content(json::write(entries), false);
}

}  // namespace

std::vector<McpCatalogEntry> mcp_catalog(const std::vector<studio::Workflow>& newest_first) {
  std::vector<McpCatalogEntry> out;
  for (const auto& w : newest_first) {
    if (out.size() == kCatalogSize) break;
    out.push_back({w.canvas ? "canvas" : "api", w.id, w.name});
  }
  return out;
}

bool mcp_authorized(const McpEndpointState& state, std::optional<std::string_view> authorization) {
  // The scheme in any letter case (RFC 9110 §11.1), then the token alone,
  // compared in constant time and case-sensitive.
  constexpr std::string_view kScheme = "Bearer ";
  std::optional<std::string_view> token = authorization ? local_api::bearer_token(*authorization) : std::nullopt;
  std::string_view expected(state.authorization);
  if (expected.starts_with(kScheme)) expected.remove_prefix(kScheme.size());
  return token && local_api::keys_equal(*token, expected);
}

namespace {

constexpr std::string_view kProtocolVersions[] = {kMcpProtocolVersion, "2025-03-26"};

bool served_version(std::string_view v) {
  for (std::string_view served : kProtocolVersions)
    if (v == served) return true;
  return false;
}

// Not a JSON-RPC 2.0 message at all: refused with 400, as the transport
// refuses what it cannot take, with the error object that says why.
McpHttpReply invalid_request(const json::Value& id) {
  return {400, json::write(json::Value{
                   {"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "Invalid Request"}}}})};
}

}  // namespace

McpHttpReply handle_mcp_request(const McpEndpointState& state, std::optional<std::string_view> authorization,
                                std::string_view body, std::optional<std::string_view> protocol_version) {
  if (!mcp_authorized(state, authorization)) return {401, ""};
  // Without the header a client speaks 2025-03-26, which these replies also serve.
  if (protocol_version && !served_version(*protocol_version)) return {400, ""};
  auto parsed = json::parse(body, json::Duplicates::keep_last);
  if (!parsed.ok()) return {400, ""};
  const json::Value& msg = *parsed;
  // One message per request: a batch is not one.
  if (!msg.is_object()) return invalid_request(nullptr);
  auto id_it = msg.find("id");
  const bool has_id = id_it != msg.end();
  if (has_id && !id_it->is_string() && !id_it->is_number()) return invalid_request(nullptr);
  const json::Value id = has_id ? *id_it : json::Value();
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || *version != "2.0") return invalid_request(id);
  auto method_it = msg.find("method");
  if (method_it == msg.end()) {
    // The client's answer to a request of ours.
    if (has_id && (msg.contains("result") != msg.contains("error"))) return {202, ""};
    return invalid_request(id);
  }
  if (!method_it->is_string()) return invalid_request(id);
  auto params = msg.find("params");
  if (params != msg.end() && !params->is_object() && !params->is_array()) return invalid_request(id);
  // Without an id it is a notification: taken, never answered.
  if (!has_id) return {202, ""};
  const std::string m = method_it->get<std::string>();
  if (m == "ping") return rpc_result(id, json::Value::object());
  if (m == "initialize") {
    // The client's version when it is one of ours, else our newest.
    std::string answered(kMcpProtocolVersion);
    if (params != msg.end() && params->is_object())
      if (auto asked = params->find("protocolVersion");
          asked != params->end() && asked->is_string() && served_version(asked->get<std::string>()))
        answered = asked->get<std::string>();
    return rpc_result(id, json::Value{{"capabilities", {{"tools", json::Value::object()}}},
                                      {"protocolVersion", answered},
                                      {"serverInfo", {{"name", "AI Studio Local Catalog"}, {"version", "1.0"}}}});
  }
  if (m == "tools/list") {
    json::Value tool{{"name", "studio_workflows"},
                     {"description", "List available local ComfyUI workflows and formats."},
                     {"inputSchema",
                      {{"type", "object"}, {"properties", json::Value::object()}, {"additionalProperties", false}}},
                     {"annotations", {{"readOnlyHint", true}}}};
    return rpc_result(id, json::Value{{"tools", json::Value::array({tool})}});
  }
  if (m == "tools/call") {
    // A tool this endpoint does not offer is a bad parameter of a method it does.
    if (params == msg.end() || !params->is_object()) return rpc_error(id, -32602, "Unknown MCP method or tool");
    auto name = params->find("name");
    if (name == params->end() || *name != "studio_workflows") return rpc_error(id, -32602, "Unknown MCP method or tool");
    auto args = params->find("arguments");
    if (args == params->end() || !args->is_object() || !args->empty())
      return rpc_error(id, -32602, "studio_workflows accepts an empty object");
    return rpc_result(id, studio_workflows(state));
  }
  return rpc_error(id, -32601, "Unknown MCP method or tool");
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

// A request head, from the first byte awaited to its end; a connection
// that sends nothing more for as long ends as well.
constexpr auto kHeadDeadline = std::chrono::seconds(5);
constexpr auto kBodyDeadline = std::chrono::seconds(30);
constexpr std::size_t kHeaderLimit = 16 * 1024;
// How long a reply may wait for its caller before the connection is among
// the first to give way when every slot is taken.
constexpr auto kUnreadGrace = std::chrono::seconds(1);

auto on_error(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// No Origin (a program, not a web page), or the endpoint's own: a page of
// another site must not reach the studio through a browser on this machine.
bool origin_allowed(const bhttp::fields& fields, std::uint16_t port) {
  auto origins = fields.equal_range(bhttp::field::origin);
  if (origins.first == origins.second) return true;
  if (std::next(origins.first) != origins.second) return false;
  std::string origin = lower(std::string_view(origins.first->value().data(), origins.first->value().size()));
  const std::string p = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

template <class Name>
std::optional<std::string_view> header_text(const bhttp::fields& fields, Name name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bhttp::response<bhttp::string_body> plain_reply(unsigned status) {
  bhttp::response<bhttp::string_body> r{static_cast<bhttp::status>(status), 11};
  return r;
}

}  // namespace

struct McpEndpoint::Impl {
  McpEndpointState state;
  // Outlives the context, whose dropped coroutines give their slots back.
  local_api::Slots slots{local_api::default_connection_cap(), kUnreadGrace};
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  ~Impl() {
    // Ends the listener and every request in flight: their coroutines are
    // dropped with the context.
    io.stop();
    if (thread.joinable()) thread.join();
    platform::secure_wipe(state.authorization);
  }

  bhttp::response<bhttp::string_body> answer(const bhttp::request<bhttp::string_body>& req) const {
    std::string_view target(req.target().data(), req.target().size());
    if (target.substr(0, target.find('?')) != "/mcp") return plain_reply(404);
    if (req.method() != bhttp::verb::post) {
      auto r = plain_reply(405);
      r.set(bhttp::field::allow, "POST");
      return r;
    }
    McpHttpReply reply = handle_mcp_request(state, header_text(req, bhttp::field::authorization), req.body(),
                                            header_text(req, "mcp-protocol-version"));
    auto r = plain_reply(static_cast<unsigned>(reply.status));
    if (!reply.body.empty()) r.set(bhttp::field::content_type, "application/json");
    r.body() = std::move(reply.body);
    return r;
  }

  // Refusals that come before the body is read; none for a sound request.
  std::optional<bhttp::response<bhttp::string_body>> refuse_head(bhttp::request_parser<bhttp::string_body>& p) const {
    auto& req = p.get();
    if (local_api::framing_is_ambiguous(req) || !local_api::take_absolute_form(req)) return plain_reply(400);
    auto host = req.find(bhttp::field::host);
    if (host == req.end() || !local_api::host_is_loopback(std::string_view(host->value().data(), host->value().size()), port))
      return plain_reply(403);
    if (!origin_allowed(req, port)) return plain_reply(403);
    // The token before the body: a caller without it sends nothing that is read.
    if (!mcp_authorized(state, header_text(req, bhttp::field::authorization))) return plain_reply(401);
    if (auto length = p.content_length(); length && *length > kBodyLimit) return plain_reply(413);
    return std::nullopt;
  }

  net::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    local_api::Slot slot(slots, stream.socket());
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!slot.dropped()) {
      slot.awaiting_head();
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      // A declared length over the limit is refused with the head's other
      // checks, not as a malformed head.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      stream.expires_after(kHeadDeadline);
      co_await bhttp::async_read_header(stream, buffer, parser, on_error(ec));
      bhttp::response<bhttp::string_body> reply;
      bool body_read = false;
      if (ec) {
        // A closed, idle or slow connection just ends; a malformed head
        // gets its answer.
        if (!local_api::is_malformed(ec) && ec != bhttp::error::header_limit) break;
        slot.serving(false);
        reply = plain_reply(ec == bhttp::error::header_limit ? 431 : 400);
      } else if (auto refused = refuse_head(parser)) {
        slot.serving(false);
        reply = std::move(*refused);
      } else {
        slot.serving(true);
        parser.body_limit(kBodyLimit);
        stream.expires_after(kBodyDeadline);
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
          auto writing = slot.writing();
          co_await bhttp::async_write(stream, go_on, on_error(ec));
          if (ec) break;
        }
        co_await bhttp::async_read(stream, buffer, parser, on_error(ec));
        if (ec == bhttp::error::body_limit) {
          reply = plain_reply(413);
        } else if (local_api::is_malformed(ec)) {
          reply = plain_reply(400);
        } else if (ec) {
          break;
        } else {
          body_read = true;
          reply = answer(parser.get());
        }
      }
      if (slot.dropped()) break;
      const bool keep = body_read && parser.is_header_done() && parser.get().keep_alive();
      reply.keep_alive(keep);
      reply.prepare_payload();
      {
        auto writing = slot.writing();
        stream.expires_after(kBodyDeadline);
        co_await bhttp::async_write(stream, reply, on_error(ec));
      }
      if (ec) break;
      if (!body_read) {
        // What the client still sends is read and dropped for a moment, so
        // it reads the refusal instead of a reset.
        slot.leaving();
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.expires_after(std::chrono::seconds(1));
        char sink[16 * 1024];
        for (std::size_t drained = 0; !ec && drained < 2 * kBodyLimit;)
          drained += co_await stream.async_read_some(net::buffer(sink), on_error(ec));
        break;
      }
      if (!keep) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      co_await acceptor.async_accept(socket, on_error(ec));
      if (!acceptor.is_open()) break;
      if (ec) {
        // A full descriptor table for a moment never ends the endpoint.
        net::steady_timer pause(io, std::chrono::milliseconds(20));
        co_await pause.async_wait(on_error(ec));
        continue;
      }
      if (!slots.make_room()) {
        // Every slot serves a keyed caller that reads: this one waits no longer.
        socket.close(ec);
        continue;
      }
      local_api::bound_unread_output(socket);
      net::co_spawn(io, serve(std::move(socket)), net::detached);
    }
  }
};

McpEndpoint::McpEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
McpEndpoint::~McpEndpoint() = default;
std::uint16_t McpEndpoint::port() const { return impl_->port; }
std::string McpEndpoint::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/mcp"; }
const std::string& McpEndpoint::authorization() const { return impl_->state.authorization; }

Result<std::unique_ptr<McpEndpoint>> McpEndpoint::start(std::shared_ptr<studio::Studio> studio, std::uint16_t port,
                                                        std::optional<std::string> token) {
  auto impl = std::make_unique<Impl>();
  impl->state.authorization = "Bearer " + (token ? *token : util::uuid_v4());
  impl->state.studio = std::move(studio);
  // Connections are served on one thread without blocking, so slow clients
  // hold no worker from the others.
  tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec;
  auto failed = [&] { return Error("无法监听本机端口 " + std::to_string(port)).because(tessarix::system_error(ec)); };
  impl->acceptor.open(at.protocol(), ec);
  if (ec) return failed();
  impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(at, ec);
  if (ec) return failed();
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed();
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return failed();
  Impl* self = impl.get();
  net::co_spawn(self->io, self->accept_loop(), net::detached);
  impl->thread = std::thread([self] { self->io.run(); });
  return std::unique_ptr<McpEndpoint>(new McpEndpoint(std::move(impl)));
}

}  // namespace tessarix::studio_agent
