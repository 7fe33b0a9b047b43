// What every `studio` action function gets, and the replies they share. Each
// subsystem keeps its own actions beside its operations; the host's table
// only lists them by name.
//
//   Result<json::Value> act_theme(ActionCall& c) {
//     TX_ASSIGN_OR_RETURN(std::string theme, c.str("theme"));
//     ...
//   }
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/studio/arguments.h"
#include "studio-core/studio/local_api.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

// What the desktop lends the dispatcher: the asset protocol's allow-list,
// the file manager, the clipboard and the application's events.
struct StudioDesk {
  std::function<Status(const std::filesystem::path&)> allow_asset_file;
  std::function<Status(const std::filesystem::path&)> allow_asset_directory;
  std::function<Status(const std::filesystem::path&)> open_in_explorer;
  // The file manager on the file's folder, the file selected.
  std::function<Status(const std::filesystem::path&)> reveal_in_explorer;
  std::function<Status(const std::string&)> write_clipboard;
  // Applies `local_api_configure` (switch, port, a new key when `rotate`)
  // and answers the status object; the loopback server is the desktop's.
  std::function<Result<json::Value>(LocalApiState&, const std::shared_ptr<Studio>&, bool enabled, std::uint16_t port,
                                    bool rotate)>
      configure_local_api;
  // Sends an event to every window and in-process listener; never fails.
  std::function<void(const std::string& event, const json::Value& payload)> emit_event;
};

// The answer of an action whose operation this build does not have yet.
Error action_not_available(std::string_view action);

// One call of an action: what the desktop lends, the studio and the
// arguments, which are read in the action's order before any operation runs.
struct ActionCall {
  const StudioDesk& desk;
  LocalApiState& local_api;
  const std::shared_ptr<Studio>& shared;
  Studio& studio;
  std::string_view action;
  const json::Value& args;

  Result<std::string> str(std::string_view key) const { return studio_arg_str(args, key); }
  Result<std::string> path(std::string_view key) const { return studio_arg_path(args, key); }
  bool flag(std::string_view key) const { return studio_flag(args, key); }
  Error later() const { return action_not_available(action); }
};

using StudioAction = Result<json::Value> (*)(ActionCall&);

inline json::Value empty_reply() { return json::Value::object(); }

// Shows the folder that holds `path` in the file manager.
Status open_folder_of(const ActionCall& c, const std::filesystem::path& path, const char* no_parent);

// The studio's own actions: the theme and its data folder.
Result<json::Value> act_theme(ActionCall& c);
Result<json::Value> act_theme_get(ActionCall& c);
Result<json::Value> act_open_data(ActionCall& c);

}  // namespace tessarix::studio
