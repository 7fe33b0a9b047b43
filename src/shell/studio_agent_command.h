// The `studio_agent` command as the window calls it: the assistant's
// actions with the desktop's studio host, windows and file manager.
#pragma once

#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "platform/desktop/app.h"
#include "src/shell/neighbours.h"
#include "src/studio_agent/command.h"

namespace tessarix::desktop {

// What the window lends the assistant: opening the studio, events to every
// window, the file manager, and the saved cloud connection of `agent`.
studio_agent::AgentDesk assistant_desk(platform::desktop::App& app, DesktopAgent& agent);

Result<json::OrderedValue> run_studio_agent_command(platform::desktop::App& app, StudioAgent& assistant,
                                                    DesktopAgent& agent, std::string_view action,
                                                    const json::Value& args);

}  // namespace tessarix::desktop
