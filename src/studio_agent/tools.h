// The tools the built-in assistant can offer the model, in one table: each
// row is the tool as the model sees it (name, description, parameter
// schema, required names, whether it changes the machine), its catalogue
// group, whom it asks before it acts, the owner's refusal text and the
// handler that runs it. A new tool is one row plus its handler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/provider.h"
#include "src/studio_agent/turn_context.h"
#include "src/studio_agent/values.h"

namespace tessarix::studio_agent {

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  std::string_view properties;  // JSON text of the schema's `properties`
  std::vector<std::string_view> required;
  bool mutating = false;
};

enum class ToolGroup { installation, core, plugin };

// Whom a tool asks before it acts, by permission.
enum class ToolApproval {
  none,          // runs at once wherever it is offered
  owner,         // asks the owner in every permission that offers it
  run_workflow,  // the automatic rule of auto_approves_run_workflow, else asks
  mcp_server,    // asks when the turn names an MCP server, else runs
};

struct ToolRow;

// One call as the handler sees it.
struct ToolInvocation {
  TurnContext& turn;
  const ToolRow& row;
  const ToolCall& call;
  const json::Value& args;  // the parsed arguments, any JSON value
  SessionPermission permission;
  // Results of earlier calls of this turn, by a key the tool chooses.
  json::Value& memo;

  // Puts the owner's question where the row's policy asks for one, with
  // `details` as what the owner is shown; the refusal text when refused.
  Status approve(json::Value details);
};

using ToolHandler = Result<json::Value> (*)(ToolInvocation&);

struct ToolRow {
  ToolGroup group;
  std::string_view plugin;  // the harness plugin of a plugin tool
  ToolSpec spec;
  ToolApproval approval = ToolApproval::none;
  std::string_view refusal;  // what a refused call fails with
  ToolHandler handler = nullptr;  // none: not served in this version
};

// Installation rows, then core rows, then plugin rows, each in offering order.
const std::vector<ToolRow>& tool_catalogue();
const ToolRow* find_tool(std::string_view name);

// The rows a turn offers: nothing under `chat`; else the installation rows
// while the turn follows up an install, the core rows and the rows of the
// enabled plugins; `read_only` leaves out mutating rows, and the MCP rows
// when the run names an MCP server.
std::vector<const ToolRow*> turn_tool_list(SessionPermission permission, const std::vector<std::string>& plugins,
                                           bool mcp_server_named, bool follow_up);
// The core and plugin part of the turn's list.
std::vector<const ToolRow*> enabled_plugin_tools(SessionPermission permission, const std::vector<std::string>& plugins,
                                                 bool mcp_server_named);

// {type: "function", function: {name, description, parameters}}
json::Value tool_definition_json(const ToolSpec& spec);

inline constexpr std::string_view kTextArgsNotObject = "工具参数必须是 JSON 对象";
inline constexpr std::string_view kTextNoSuchStudioTool = "当前作用域没有这个工具";

// `list_workflows`, `list_models`, `task_status` and `update_plan`.
Result<json::Value> run_studio_tool(studio::Studio& studio, std::string_view name, const json::Value& args);

// "缺少 {name}" unless the member is a string not blank after trimming.
Result<std::string> json_require_str(const json::Value& args, std::string_view name);
// An id a tool may look a record up by: 1 to 128 letters, digits, ".", "_"
// or "-", not beginning with "."; the model's text never reaches a store
// key or a file name otherwise.
bool plain_record_id(std::string_view id);
inline constexpr std::string_view kTextBadWorkflowId = "无效的工作流 ID";

// One `update_plan` step: {title (first 100 characters), state}.
Result<json::Value> parse_plan_step(const json::Value& step);

}  // namespace tessarix::studio_agent
