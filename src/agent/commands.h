// The owner workspace's worker commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "src/agent/desktop_agent.h"

namespace tessarix::desktop_agent {

// The commands, as the router calls them: parsed arguments in, a JSON
// reply or the owner's error text out.
namespace commands {
// Declares the commands that bind, start, stop and inspect the worker. Each borrows the supervisor
// for the length of the call and returns JSON or an error, so a caller handles every command
// alike.
Result<json::OrderedValue> bind_device(DesktopAgent& agent, const std::string& base_url,
                                       const std::string& developer_key, const std::string& application_id,
                                       const std::string& comfy_url);
// A blank key falls back to the saved connection.
Result<json::OrderedValue> list_applications(DesktopAgent& agent, const std::string& base_url,
                                             const std::string& developer_key);
Result<json::OrderedValue> get_comfy_queue(DesktopAgent& agent);
Result<json::OrderedValue> get_order_history(DesktopAgent& agent);
// Refused while the studio is busy; takes the operation lock, so the caller must not hold it.
Result<json::OrderedValue> start_agent(DesktopAgent& agent);
Result<json::OrderedValue> stop_agent(DesktopAgent& agent);
Result<json::OrderedValue> set_sharing(DesktopAgent& agent, bool enabled);
Result<json::OrderedValue> get_agent_status(DesktopAgent& agent);
Result<json::OrderedValue> get_runtime_logs(DesktopAgent& agent);
Result<json::OrderedValue> get_claimable_workflows(DesktopAgent& agent);
Result<json::OrderedValue> set_claimable_workflows(DesktopAgent& agent, const std::vector<std::string>& slugs);
// Blocks until both checks finish. A failed check is part of the report, not an error.
Result<json::OrderedValue> run_diagnostics(DesktopAgent& agent, const std::optional<std::string>& comfy_url);
}  // namespace commands

}  // namespace tessarix::desktop_agent
