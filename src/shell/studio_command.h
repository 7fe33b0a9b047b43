// The `studio` command: the worker's runtime lock and busy check for the
// actions that need them, then the studio host's open and the action, on
// the blocking-pool thread the router runs it on.
#pragma once

#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "platform/desktop/app.h"
#include "src/shell/neighbours.h"
#include "studio-core/host/dispatch.h"

namespace tessarix::desktop {

// Succeeds while the worker agent leaves the machine to the owner; else
// the refusal for a platform job or for automatic order taking, naming
// what the owner was about to do, or the text of a status that cannot be
// read.
Status agent_busy_state(DesktopAgent& agent, std::string_view doing = "运行本地创作");

// What the page disables before the press: for every busy-checked studio
// action (keyed by its name, and ":" and its selecting argument's value
// where one selects it) the refusal it would get now; an empty object
// while the machine is the owner's.
Result<json::OrderedValue> local_work_refusals(DesktopAgent& agent);

// Marks a studio action that holds the worker's runtime lock (an engine
// start can hold it for minutes): the exit flow then stops the studio's
// waits instead of refusing to quit behind it.
class StudioRuntimeHold {
 public:
  StudioRuntimeHold();
  ~StudioRuntimeHold();
  StudioRuntimeHold(const StudioRuntimeHold&) = delete;
  StudioRuntimeHold& operator=(const StudioRuntimeHold&) = delete;
  static bool any();
};

// What the window lends the studio's actions.
studio::StudioDesk studio_desk(platform::desktop::App& app);

// One `studio` call: action and args in, the reply or the error text out.
Result<json::OrderedValue> run_studio_command(platform::desktop::App& app, DesktopAgent& agent,
                                              std::string_view action, const json::Value& args);

// Opens the studio on the blocking pool and starts the owner's ComfyUI for
// the worker; returns at once, nobody waits for it.
void spawn_studio_host_open(platform::desktop::App& app);

// A sorted-key value as the framework's reply value; the order is kept.
json::OrderedValue to_ordered(const json::Value& value);

}  // namespace tessarix::desktop
