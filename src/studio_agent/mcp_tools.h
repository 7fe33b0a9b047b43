// The catalogue's `mcp_list` and `mcp_call`: the MCP client's tool bodies
// given the turn's checked server, its studio, its cancel signal and the
// owner's approval.
#pragma once

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/tools.h"

namespace tessarix::studio_agent {

Result<json::Value> mcp_list_handler(ToolInvocation& t);
Result<json::Value> mcp_call_handler(ToolInvocation& t);

}  // namespace tessarix::studio_agent
