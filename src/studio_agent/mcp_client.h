// The assistant's MCP client: JSON-RPC 2.0 over the streamable HTTP
// transport (protocol "2025-06-18") to one loopback server, the configured
// one or, when none is, the application's own endpoint started for the
// length of one tool call. The model sees and calls only the server's
// read-only tools, through `mcp_list` and `mcp_call`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/http/web_url.h"
#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/mcp_endpoint.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kMcpUrlRuleText = "MCP 地址须为 http://127.0.0.1:端口/mcp";

// Only http://127.0.0.1:<port>/mcp, as a WHATWG parser reads it.
Result<http::WebUrl> check_mcp_url(std::string_view text);

// One client session, owned by one tool call: dropping it stops the
// built-in endpoint when it started one.
struct McpSession {
  // First, so it is let go of last: the client's kept-alive connections
  // close before the endpoint stops.
  std::unique_ptr<McpEndpoint> endpoint;
  http::WebUrl url;
  std::unique_ptr<http::Client> client;
  std::optional<std::string> bearer;
  std::optional<std::string> session_id;
  std::function<bool()> cancelled;
};

Result<McpSession> open_mcp_session(const std::optional<http::WebUrl>& configured,
                                    std::shared_ptr<studio::Studio> studio, std::function<bool()> cancelled = nullptr);
// One exchange: the reply's `result`, or JSON null for a notification.
Result<json::Value> mcp_request(McpSession& session, std::optional<std::uint64_t> id, const std::string& method,
                                json::Value params);
Result<json::Value> check_mcp_reply(const json::Value& reply, std::uint64_t id);
// The first 24 entries of a tool array, read-only ones only.
std::vector<json::Value> keep_read_only_tools(const json::Value& tools);
Result<std::vector<json::Value>> mcp_list_tools(McpSession& session);

// What the two tools get from the turn.
struct McpToolContext {
  std::optional<http::WebUrl> server;      // the configured server, already checked
  std::shared_ptr<studio::Studio> studio;  // what the built-in endpoint lists
  // The owner's answer for a call to a configured server: true allows it.
  std::function<Result<bool>(const json::Value& details)> approve;
  std::function<bool()> cancelled;
};

// The tools' bodies, given the model's parsed arguments.
Result<json::Value> mcp_list_tool(const McpToolContext& context, const json::Value& args);
Result<json::Value> mcp_call_tool(const McpToolContext& context, const json::Value& args);

}  // namespace tessarix::studio_agent
