/*
 * Fits the MCP tool bodies to the tool handler signature: both handlers go through one adapter
 * that builds the context, runs the body and settles what a cancelled turn answers.
 */
#include "src/studio_agent/mcp_tools.h"

#include "src/studio_agent/mcp_client.h"
#include "src/studio_agent/registry.h"
#include "src/studio_agent/turn_context.h"

namespace tessarix::studio_agent {

namespace {

using McpBody = Result<json::Value> (*)(const McpToolContext&, const json::Value&);

Result<json::Value> run_mcp_tool(ToolInvocation& t, McpBody body) {
  McpToolContext context;
  if (t.turn.mcp_server) {
    TX_ASSIGN_OR_RETURN(context.server, check_mcp_url(*t.turn.mcp_server));
  }
  context.studio = t.turn.studio;
  // The row's policy asks only when the turn names a server, as the body does.
  context.approve = [&t](const json::Value& details) -> Result<bool> {
    Status answer = t.approve(details);
    if (answer.ok()) return true;
    // A cancel travels on as an error, while any other failed approval becomes a plain false that
    // the body can handle.
    if (is_cancelled(answer.error())) return std::move(answer).error();
    return false;
  };
  context.cancelled = [&t] { return t.turn.cancel().cancelled(); };
  auto result = body(context, t.args);
  // Once the turn is cancelled, a failed body answers with the cancel instead of its own error; a
  // success is kept.
  if (!result.ok() && t.turn.cancel().cancelled()) return cancelled_error();
  return result;
}

}  // namespace

Result<json::Value> mcp_list_handler(ToolInvocation& t) { return run_mcp_tool(t, mcp_list_tool); }
Result<json::Value> mcp_call_handler(ToolInvocation& t) { return run_mcp_tool(t, mcp_call_tool); }

}  // namespace tessarix::studio_agent
