// The names of the application's own commands, taken from the router's
// rows so the router and the command authority can never disagree.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace tessarix::desktop {

// Sorted, from the command rows.
const std::vector<std::string_view>& command_names();
inline const std::vector<std::string_view>& kCommandNames = command_names();

// The framework's commands the main window may call.
inline constexpr std::array<std::string_view, 5> kFrameworkCommands = {
    "plugin:dialog|open", "plugin:dialog|save", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:window|set_theme",
};

}  // namespace tessarix::desktop
