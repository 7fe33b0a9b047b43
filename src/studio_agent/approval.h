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

// Allowed or refused (also when the deadline passed); `Cancelled` when the
// run was stopped meanwhile; a store failure as it is.
Result<bool> request_owner_approval(TurnContext& turn, const ToolCall& call, const json::Value& details);

// The same question for any claimed run: `push` stores and sends each of
// the two events.
Result<bool> ask_owner(ActiveRun& run, const std::function<Status(json::Value)>& push, const std::string& name,
                       const json::Value& details);

// run_workflow runs without asking: any workflow in `auto_studio`, the two
// built-in light ones (exact ids) in `risk_based`.
bool auto_approves_run_workflow(SessionPermission permission, std::string_view workflow_id);

}  // namespace tessarix::studio_agent
