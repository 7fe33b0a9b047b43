// Opening a downloaded cloud result, or the folder that holds it. Only
// paths inside the cloud studio's assets folder are opened, whatever the
// page asks for.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "platform/desktop/external.h"
#include "src/cloud_studio/state.h"

namespace tessarix::cloud_studio {

// True when `path` names something strictly below `folder` (links
// resolved as far as they exist).
bool inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path);

Status cloud_studio_open_asset(const CloudStudioState& state, platform::desktop::FileShell& shell,
                               std::string_view path, bool folder);

}  // namespace tessarix::cloud_studio
