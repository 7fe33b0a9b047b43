// Marker and lock-file probes of the worker state directory.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace tessarix::desktop_agent {

Result<bool> is_agent_running(const std::filesystem::path& state_dir);
Result<bool> marker_exists(const std::filesystem::path& path);
Status remove_marker(const std::filesystem::path& path, bool create);

}  // namespace tessarix::desktop_agent
