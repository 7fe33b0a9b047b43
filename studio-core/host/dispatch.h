// The `studio` command's actions: which of them wait for the worker's
// runtime lock and busy check, and the dispatcher that reads each action's
// arguments, calls its operation and builds its reply.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/host/studio.h"
#include "studio-core/host/studio_host.h"

namespace tessarix::studio {

// What the command entry must do before the action runs.
struct ActionGate {
  bool runtime_lock = false;
  bool busy_check = false;
  bool operator==(const ActionGate&) const = default;
};
ActionGate studio_action_gate(std::string_view action, const json::Value& args);

// What the desktop lends the dispatcher: the asset protocol's allow-list,
// the file manager, the clipboard and the application's events.
struct StudioDesk {
  std::function<Status(const std::filesystem::path&)> allow_asset_file;
  std::function<Status(const std::filesystem::path&)> allow_asset_directory;
  std::function<Status(const std::filesystem::path&)> open_in_explorer;
  std::function<Status(const std::string&)> write_clipboard;
  // Applies `local_api_configure` (switch, port, a new key when `rotate`)
  // and answers the status object; the loopback server is the desktop's.
  std::function<Result<json::Value>(LocalApiState&, const std::shared_ptr<Studio>&, bool enabled, std::uint16_t port,
                                    bool rotate)>
      configure_local_api;
  // Sends an event to every window and in-process listener; never fails.
  std::function<void(const std::string& event, const json::Value& payload)> emit_event;
};

// Every action's name, in the table's order.
const std::vector<std::string_view>& studio_action_names();

// The answer of an action whose operation this build does not have yet.
Error action_not_available(std::string_view action);

// One action: its reply value or its error. Arguments are read, in the
// action's order, before any operation runs.
Result<json::Value> dispatch_studio_action(const StudioDesk& desk, LocalApiState& local_api,
                                           const std::shared_ptr<Studio>& studio,
                                           std::string_view action, const json::Value& args);

// Asks the running install or download task with `key` to stop; an
// unknown key does nothing.
void active_task_request_cancel(Studio& studio, const std::string& key);

// {id, root, program, version, managed}
Result<json::Value> engine_info_json(const RuntimeSpec& spec);

}  // namespace tessarix::studio
