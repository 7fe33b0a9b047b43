// The application's own MCP endpoint: POST /mcp on 127.0.0.1, one JSON-RPC
// 2.0 message per request answered with plain JSON, protocol "2025-06-18"
// (or "2025-03-26" when the client asks for it), one read-only tool
// `studio_workflows` listing the newest stored workflows; notifications and
// posted responses are taken with 202, what is not a JSON-RPC 2.0 message
// is refused with 400 and -32600.
// Every request must carry the endpoint's bearer token, a fresh random
// UUID known only to the client that started it, and a loopback Host. The
// token is checked on the request's head: a request without it gets 401
// before its body is read, and its connection closes. Connections are
// capped as the local API's are (src/local_api/slots.h). The endpoint
// lives for one tool call of the assistant.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";

struct McpEndpointState {
  std::string authorization;  // "Bearer " + token
  std::shared_ptr<studio::Studio> studio;
};

struct McpHttpReply {
  int status = 200;
  std::string body;  // application/json when not empty
};

// Whether `authorization` is "Bearer <the endpoint's token>", the scheme
// in any letter case.
bool mcp_authorized(const McpEndpointState& state, std::optional<std::string_view> authorization);

// The POST /mcp handler; `protocol_version` is the MCP-Protocol-Version
// header, refused with 400 unless it names a version these replies serve.
McpHttpReply handle_mcp_request(const McpEndpointState& state, std::optional<std::string_view> authorization,
                                std::string_view body,
                                std::optional<std::string_view> protocol_version = std::nullopt);

struct McpCatalogEntry {
  std::string format;  // "api" or "canvas"
  std::string id;
  std::string name;
};
// The first 16 of the workflows, newest first.
std::vector<McpCatalogEntry> mcp_catalog(const std::vector<studio::Workflow>& newest_first);

// A serving endpoint; letting go of it closes the listener and ends the
// requests in flight.
class McpEndpoint {
 public:
  // Binds 127.0.0.1:`port` (0: the system chooses) with a fresh token, or
  // the given one.
  static Result<std::unique_ptr<McpEndpoint>> start(std::shared_ptr<studio::Studio> studio, std::uint16_t port = 0,
                                                    std::optional<std::string> token = std::nullopt);
  ~McpEndpoint();
  McpEndpoint(const McpEndpoint&) = delete;
  McpEndpoint& operator=(const McpEndpoint&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/mcp"
  std::string url() const;
  const std::string& authorization() const;

  struct Impl;

 private:
  explicit McpEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarix::studio_agent
