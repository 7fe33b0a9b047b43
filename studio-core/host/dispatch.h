// The `studio` command's actions: which of them wait for the worker's
// runtime lock and busy check, and the dispatcher that finds an action by
// name in the table and calls it. The actions live with their subsystems.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/studio/actions.h"
#include "studio-core/studio/local_api.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

// What the command entry must do before the action runs.
struct ActionGate {
  bool runtime_lock = false;
  bool busy_check = false;
  bool operator==(const ActionGate&) const = default;
};
ActionGate studio_action_gate(std::string_view action, const json::Value& args);

// An action the worker's busy check holds back, as the page sends it: its
// name, the string argument that selects it and that argument's value
// (both "" when the name alone does), and what the owner was about to do,
// as a refusal names it ("…后再停止 ComfyUI。").
struct LocalWorkAction {
  std::string_view action, key, value, doing;
};
const std::vector<LocalWorkAction>& local_work_actions();
// The entry of `local_work_actions` this call is, or null.
const LocalWorkAction* local_work_action(std::string_view action, const json::Value& args);

// Every action's name, in the table's order.
const std::vector<std::string_view>& studio_action_names();

// One action: its reply value or its error. Arguments are read, in the
// action's order, before any operation runs.
Result<json::Value> dispatch_studio_action(const StudioDesk& desk, LocalApiState& local_api,
                                           const std::shared_ptr<Studio>& studio,
                                           std::string_view action, const json::Value& args);

}  // namespace tessarix::studio
