/*
 * Finds the called tool among those offered, parses its arguments and hands both to the row's
 * handler as a ToolInvocation. Through that object the handler can call approve, which settles by
 * the row's approval mode whether the owner is asked. execute_tool itself never calls approve, so
 * a handler has to do so before it acts.
 */
#include "src/studio_agent/executor.h"

#include "core/json/reader.h"
#include "src/studio_agent/approval.h"
#include "src/studio_agent/command.h"

namespace tessarix::studio_agent {

Status ToolInvocation::approve(json::Value details) {
  bool ask = false;
  switch (row.approval) {
    case ToolApproval::none: return {};
    case ToolApproval::owner: ask = true; break;
    case ToolApproval::mcp_server: ask = turn.mcp_server.has_value(); break;
    case ToolApproval::run_workflow: {
      // A workflow_id that is not a string is judged as an empty id.
      const json::Value& given = action_arg(details, "workflow_id");
      const std::string id = given.is_string() ? given.get<std::string>() : std::string();
      if (!auto_approves_run_workflow(permission, id)) {
        ask = true;
        break;
      }
      // The automatic approval is logged before consent is given; if the push fails, the tool gets
      // the error instead of the go-ahead.
      TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "automatic_approval"},
                                                    {"name", call.name},
                                                    {"permission", std::string(permission_name(permission))},
                                                    {"arguments", details}}));
      return {};
    }
  }
  if (!ask) return {};
  TX_ASSIGN_OR_RETURN(OwnerAnswer answer, request_owner_approval(turn, call, details));
  if (answer == OwnerAnswer::timed_out) return Error(std::string(kTextApprovalTimedOut));
  if (answer == OwnerAnswer::refused) return Error(std::string(row.refusal));
  return {};
}

Result<json::Value> execute_tool(const std::vector<const ToolRow*>& offered, TurnContext& turn, const ToolCall& call,
                                 json::Value& memo, SessionPermission permission) {
  const ToolRow* row = nullptr;
  for (const ToolRow* r : offered)
    if (r->spec.name == call.name) {
      row = r;
      break;
    }
  if (row == nullptr) return Error(std::string(kTextToolOutOfScope));
  auto args = json::parse(call.arguments);
  if (!args.ok()) return Error(std::string(kTextArgsNotJson)).because(args.error());
  // Checked after the arguments, so malformed JSON is reported first.
  if (row->handler == nullptr) return Error(std::string(kTextToolNotServedPrefix) + call.name);
  ToolInvocation invocation{turn, *row, call, *args, permission, memo};
  return row->handler(invocation);
}

}  // namespace tessarix::studio_agent
