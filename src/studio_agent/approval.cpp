#include "src/studio_agent/approval.h"

#include "core/util/uuid.h"

namespace tessarix::studio_agent {

Result<bool> request_owner_approval(TurnContext& turn, const ToolCall& call, const json::Value& details) {
  const std::string request = util::uuid_v4();
  ApprovalWait wait = turn.run->ask_approval(request);
  TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "approval"},
                                                {"request", request},
                                                {"name", call.name},
                                                {"arguments", details}}));
  std::optional<bool> answer = wait.wait(turn.cancel(), turn_timings().approval_wait);
  // A stop wins over an answer that arrived at the same moment.
  const bool cancelled = turn.cancel().cancelled();
  const bool allowed = !cancelled && answer.value_or(false);
  {
    std::lock_guard l(turn.run->approval_mu);
    turn.run->pending_approval.reset();
  }
  TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "approval_result"}, {"request", request}, {"allowed", allowed}}));
  if (cancelled) return cancelled_error();
  return allowed;
}

bool auto_approves_run_workflow(SessionPermission permission, std::string_view workflow_id) {
  if (permission == SessionPermission::auto_studio) return true;
  if (permission == SessionPermission::risk_based) return workflow_id == "sdxs-text" || workflow_id == "sdxs-image";
  return false;
}

}  // namespace tessarix::studio_agent
