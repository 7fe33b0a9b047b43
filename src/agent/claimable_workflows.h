// The claimable workflows the owner switched on, as the worker reads them.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "src/agent/desktop_agent.h"

namespace tessarix::desktop_agent {

// The claimable workflows, normalised: trimmed, 1-64 bytes, unique, sorted.
Result<std::vector<std::string>> write_claimable_workflows(const DesktopAgent& agent,
                                                           const std::vector<std::string>& slugs);

}  // namespace tessarix::desktop_agent
