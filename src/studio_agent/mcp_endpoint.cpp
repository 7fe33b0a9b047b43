#include "src/studio_agent/mcp_endpoint.h"

#include <httplib.h>

#include <thread>

#include "core/json/reader.h"
#include "core/util/uuid.h"
#include "platform/secret/secret.h"
#include "src/local_api/key_channel.h"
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

McpHttpReply handle_mcp_request(const McpEndpointState& state, std::optional<std::string_view> authorization,
                                std::string_view body) {
  // Visible ASCII only, then the whole text compared in constant time:
  // scheme and token alike are case-sensitive.
  if (!authorization || !local_api::bearer_token(*authorization) ||
      !local_api::keys_equal(*authorization, state.authorization))
    return {401, ""};
  auto parsed = json::parse(body, json::Duplicates::keep_last);
  if (!parsed.ok()) return {400, ""};
  const json::Value& msg = *parsed;
  json::Value id;
  const json::Value* method = nullptr;
  if (msg.is_object()) {
    if (auto it = msg.find("id"); it != msg.end()) id = *it;
    if (auto it = msg.find("method"); it != msg.end() && it->is_string()) method = &*it;
  }
  const std::string m = method ? method->get<std::string>() : "";
  if (m == "initialize") {
    return rpc_result(id, json::Value{{"capabilities", {{"tools", json::Value::object()}}},
                                      {"protocolVersion", std::string(kMcpProtocolVersion)},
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
  if (m == "notifications/initialized") return {202, ""};
  if (m == "tools/call") {
    auto params = msg.find("params");
    if (params != msg.end() && params->is_object()) {
      auto name = params->find("name");
      if (name != params->end() && *name == "studio_workflows") {
        auto args = params->find("arguments");
        if (args == params->end() || !args->is_object() || !args->empty())
          return rpc_error(id, -32602, "studio_workflows accepts an empty object");
        return rpc_result(id, studio_workflows(state));
      }
    }
  }
  return rpc_error(id, -32601, "Unknown MCP method or tool");
}

struct McpEndpoint::Impl {
  McpEndpointState state;
  httplib::Server server;
  std::uint16_t port = 0;
  std::thread thread;

  ~Impl() {
    server.stop();
    if (thread.joinable()) thread.join();
    platform::secure_wipe(state.authorization);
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
  Impl* self = impl.get();
  auto& server = impl->server;
  server.set_payload_max_length(kBodyLimit);
  // A client that keeps its connection open must not hold the stop.
  server.set_keep_alive_timeout(1);
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    if (local_api::host_is_loopback(req.get_header_value("Host"), self->port))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Post("/mcp", [self](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string_view> auth;
    std::string auth_value;
    if (req.has_header("Authorization")) {
      auth_value = req.get_header_value("Authorization");
      auth = auth_value;
    }
    McpHttpReply reply = handle_mcp_request(self->state, auth, req.body);
    res.status = reply.status;
    if (!reply.body.empty()) res.set_content(reply.body, "application/json");
  });
  auto refuse = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "POST");
  };
  server.Get("/mcp", refuse);
  server.Put("/mcp", refuse);
  server.Patch("/mcp", refuse);
  server.Delete("/mcp", refuse);
  server.Options("/mcp", refuse);
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return Error("无法监听本机端口 " + std::to_string(port)).because(std::strerror(errno));
  impl->port = static_cast<std::uint16_t>(bound);
  impl->thread = std::thread([self] { self->server.listen_after_bind(); });
  return std::unique_ptr<McpEndpoint>(new McpEndpoint(std::move(impl)));
}

}  // namespace tessarix::studio_agent
