// The `studio_agent` command: one action name and its arguments, answered
// with a JSON value or one error text. `approve` and `stop` reach the
// running turn without opening the studio; every other action opens it
// first and holds it until the action ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "core/util/clock.h"
#include "src/studio_agent/events.h"
#include "src/studio_agent/provider.h"
#include "src/studio_agent/registry.h"
#include "src/studio_agent/turn_context.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kUnknownActionText = "未知 Agent 操作";

// What the desktop lends the assistant's actions.
struct AgentDesk {
  std::function<Result<std::shared_ptr<studio::Studio>>()> open_studio;
  EmitFn emit;
  // Shows a folder in the desktop's file manager, without waiting.
  std::function<Status(const std::filesystem::path&)> open_folder;
  // The outside assistant's program when it is found and ready, else the
  // message that says what the owner must do.
  std::function<Result<std::filesystem::path>(ExternalKind)> require_external_cli;
  ProviderPlaces provider;
  // The worker supervision as the tools of a turn reach it.
  WorkerDesk worker;
  const util::Clock* clock = &util::real_clock();
};

// The member `key` of an object, or null (also when `args` is no object).
const json::Value& action_arg(const json::Value& args, const char* key);

// The required-string rule: a JSON string not blank after trimming, used
// untrimmed; else "缺少 {key}".
Result<std::string> required_text(const json::Value& args, const char* key);

Result<json::Value> studio_agent_dispatch(StudioAgent& agent, const AgentDesk& desk, std::string_view action,
                                          const json::Value& args);

}  // namespace tessarix::studio_agent
