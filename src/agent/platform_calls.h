// The platform calls that need the worker's files: the ComfyUI address
// and the platform's workflow list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "src/agent/desktop_agent.h"
#include "src/wire/install.h"
#include "src/wire/workflows.h"

namespace tessarix::desktop_agent {

Result<std::vector<wire::CloudWorkflowItem>> list_platform_workflows(const DesktopAgent& agent);

// The ComfyUI address: `given` when not blank, else install.json's, else
// the default; loopback only.
Result<std::string> normalize_comfy_url(const std::filesystem::path& state_dir,
                                        std::optional<std::string_view> given);
// The same from an installation record already read.
Result<std::string> normalize_comfy_url(const std::optional<wire::InstallConfig>& install,
                                        std::optional<std::string_view> given);

}  // namespace tessarix::desktop_agent
