// Where the programs live and where per-user data goes. Each answer can be
// overridden process-wide for tests; clear an override with std::nullopt.
//
//   auto install = tessarix::platform::installation_dir();   // folder of the running program
//   auto appdata = tessarix::platform::local_app_data_dir(); // $XDG_DATA_HOME or ~/.local/share
//   tessarix::platform::set_local_app_data_dir_override(tmp.path());
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace tessarix::platform {

// The full path of the running program file (/proc/self/exe).
Result<std::filesystem::path> executable_path();
// The directory that holds the running program file.
Result<std::filesystem::path> installation_dir();
// The user's local application-data folder: $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share.
Result<std::filesystem::path> local_app_data_dir();
// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else
// $HOME/.config. Per-user secrets live below it, away from the data folder.
Result<std::filesystem::path> user_config_dir();

// The path an open file descriptor refers to now, links resolved, so a
// file can be checked after it was opened rather than before.
Result<std::filesystem::path> open_file_path(int fd);

void set_executable_path_override(std::optional<std::filesystem::path> path);
void set_local_app_data_dir_override(std::optional<std::filesystem::path> path);
void set_user_config_dir_override(std::optional<std::filesystem::path> path);

}  // namespace tessarix::platform
