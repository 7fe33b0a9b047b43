// What the built-in assistant is told and given before it answers: the
// fixed system prompt, the instruction layers (global, plugins with the
// session's workspace, session), and the tools the permission and the
// active plugins allow.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/session.h"
#include "studio-core/store/store.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kConfigKind = "agent-config";
inline constexpr std::string_view kHarnessId = "harness";

// The fixed system prompt, before any layer.
extern const std::string_view kSystemPrompt;

struct ToolEntry {
  std::string_view name;
  std::string_view plugin;  // empty for a core tool
  bool needs_approval;
};

Result<std::string> load_harness_config(studio::StudioStore& store);
Status save_agent_config(studio::StudioStore& store, const std::string& global_instructions);

// The recognised plugin names of `plugins`, in request order with repeats.
std::vector<std::string> plugin_names(const json::Value& plugins);
// The same, sorted and without repeats: what a turn runs with.
std::vector<std::string> collect_plugin_set(const json::Value& plugins);

std::vector<ToolEntry> available_tools(SessionPermission permission, const std::vector<std::string>& plugins,
                                       bool mcp_address);

// Zero to three layers, in order: global, plugins, session.
std::vector<std::string> compile_harness_prompt(const std::string& global_instructions, const Session& session,
                                                const std::vector<std::string>& plugins,
                                                const std::filesystem::path& workspace);
// The fixed prompt followed by each layer after an empty line.
std::string compiled_system_text(const std::vector<std::string>& layers);

// The `inspect_harness` report from what the action read.
json::Value harness_report(const std::string& session_id, const Session& session, const json::Value& plugins,
                           const json::Value& mcp_server, const std::string& global_instructions,
                           const std::filesystem::path& workspace, const std::vector<json::Value>& events);

}  // namespace tessarix::studio_agent
