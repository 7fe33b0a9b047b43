/*
 * Runs one approval question from its id to its stored outcome. `request_owner_approval` binds the
 * question to a turn's events and hands it to `ask_owner`, which parks the slot, pushes the
 * question, waits, clears the slot and pushes the result. `auto_approves_run_workflow` separately
 * tells whether a workflow may skip the question.
 */
#include "src/studio_agent/approval.h"

#include "core/util/uuid.h"

namespace tessarix::studio_agent {

Result<OwnerAnswer> ask_owner(ActiveRun& run, const std::function<Status(json::Value)>& push, const std::string& name,
                              const json::Value& details) {
  const std::string request = util::uuid_v4();
  // The slot is parked before the question is pushed, so an answer that comes at once finds it.
  ApprovalWait wait = run.ask_approval(request);
  TX_TRY(push(json::Value{{"type", "approval"}, {"request", request}, {"name", name}, {"arguments", details}}));
  std::optional<bool> answer = wait.wait(run.cancel_signal, turn_timings().approval_wait);
  // A stop wins over an answer that arrived at the same moment.
  const bool cancelled = run.cancel_signal.cancelled();
  const bool allowed = !cancelled && answer.value_or(false);
  {
    std::lock_guard l(run.approval_mu);
    run.pending_approval.reset();
  }
  const bool timed_out = !cancelled && !answer;
  json::Value result{{"type", "approval_result"}, {"request", request}, {"allowed", allowed}};
  if (timed_out) result["timed_out"] = true;
  // Pushed for a stopped run too, before the stop is returned as an error, so the question gets
  // its closing event.
  TX_TRY(push(std::move(result)));
  if (cancelled) return cancelled_error();
  if (timed_out) return OwnerAnswer::timed_out;
  return allowed ? OwnerAnswer::allowed : OwnerAnswer::refused;
}

Result<OwnerAnswer> request_owner_approval(TurnContext& turn, const ToolCall& call, const json::Value& details) {
  auto push = [&](json::Value event) -> Status {
    TX_TRY(turn_push_event(turn.turn, std::move(event)));
    return {};
  };
  return ask_owner(*turn.run, push, call.name, details);
}

bool auto_approves_run_workflow(SessionPermission permission, std::string_view workflow_id) {
  if (permission == SessionPermission::auto_studio) return true;
  if (permission == SessionPermission::risk_based) return workflow_id == "sdxs-text" || workflow_id == "sdxs-image";
  return false;
}

}  // namespace tessarix::studio_agent
