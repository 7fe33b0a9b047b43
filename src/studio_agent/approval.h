// Asking the owner before a tool acts: the question is stored as an
// "approval" event (which the window shows), its one-shot answer slot is
// parked in the run, and the turn waits for the answer (the `approve`
// action), the cancel signal or the deadline, then stores the outcome as
// "approval_result". No lock is held while waiting.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/provider.h"
#include "src/studio_agent/turn_context.h"
#include "src/studio_agent/values.h"

namespace tessarix::studio_agent {

// How a question to the owner ended, short of a stop. A question nobody
// answered in time is not a refusal, and the model is told which it was.
enum class OwnerAnswer { allowed, refused, timed_out };

// What the model reads of a question that ran out of time.
inline constexpr std::string_view kTextApprovalTimedOut = "机主没有在限定时间内确认（并未拒绝），本次操作没有执行";

// The owner's answer; `Cancelled` when the run was stopped meanwhile; a
// store failure as it is. A timed-out question is stored as not allowed,
// with `timed_out` true.
Result<OwnerAnswer> request_owner_approval(TurnContext& turn, const ToolCall& call, const json::Value& details);

// The same question for any claimed run: `push` stores and sends each of
// the two events.
Result<OwnerAnswer> ask_owner(ActiveRun& run, const std::function<Status(json::Value)>& push, const std::string& name,
                              const json::Value& details);

// run_workflow runs without asking: any workflow in `auto_studio`, the two
// built-in light ones (exact ids) in `risk_based`.
bool auto_approves_run_workflow(SessionPermission permission, std::string_view workflow_id);

}  // namespace tessarix::studio_agent
