/*
 * Holds the table of tools the model can be offered, picks the rows that fit a session, and runs
 * the simple tools that work on the studio's own records. turn_tool_list and enabled_plugin_tools
 * filter the table by permission and plugin, tool_definition_json turns a row's spec into the
 * function definition for the model, and find_tool leads from a name back to its row. The row then
 * supplies the handler and the approval; several rows share studio_catalogue_tool, which passes
 * the row's name on to run_studio_tool.
 */
#include "src/studio_agent/tools.h"

#include <algorithm>

#include "core/json/reader.h"
#include "src/studio_agent/mcp_tools.h"
#include "src/studio_agent/run_workflow.h"
#include "src/studio_agent/studio_tools.h"
#include "src/studio_agent/team.h"
#include "src/studio_agent/workspace_tools.h"
#include "src/studio_agent/worker_tools.h"
#include "src/studio_agent/text.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio_agent {

namespace {

constexpr ToolGroup kInstall = ToolGroup::installation;
constexpr ToolGroup kCore = ToolGroup::core;
constexpr ToolGroup kPlugin = ToolGroup::plugin;

// One handler for several rows: the name in the row chooses the branch in run_studio_tool, so a
// row that uses this handler needs a branch of the same name there.
Result<json::Value> studio_catalogue_tool(ToolInvocation& t) {
  return run_studio_tool(*t.turn.studio, t.row.spec.name, t.args);
}

}  // namespace

// Row order is the order in which tools are listed to the model. In each spec the JSON text holds
// just the inside of "properties", the list after it names the required arguments, and the last
// flag marks a tool that changes something. Rows with that flag set all carry an approval other
// than none, and read-only sessions leave them out.
const std::vector<ToolRow>& tool_catalogue() {
  // Built on the first call and never changed afterwards, so the row pointers handed out by the
  // functions below stay valid while the program runs.
  static const std::vector<ToolRow> rows = {
      {kInstall, "",
       {"inspect_installation", "重新检查当前工作流的运行条件、缺少的模型、素材和扩展。只读取本机状态。", "{}", {}, false},
       ToolApproval::none, "", inspect_installation_tool},
      {kInstall, "",
       {"retry_installation", "用户要求继续安装或实际运行时，申请批准后重试当前工作流，使用此会话保存的运行参数。", "{}",
        {}, true},
       ToolApproval::owner, "机主未批准重新安装", retry_installation_tool},

      {kCore, "",
       {"list_workflows", "列出 AI Studio 可用的 ComfyUI 工作流。用户要求查看工作流时调用。", "{}", {}, false},
       ToolApproval::none, "", studio_catalogue_tool},
      {kCore, "", {"list_models", "列出本机已导入的模型和权重。", "{}", {}, false}, ToolApproval::none, "",
       studio_catalogue_tool},
      {kCore, "",
       {"task_status", "读取本机工作流任务结果。未提供 ID 时返回最新任务。", R"({"job_id":{"type":"string"}})", {}, false},
       ToolApproval::none, "", studio_catalogue_tool},
      {kCore, "",
       {"update_plan", "记录任务步骤与进度。复杂任务在开始或进度变更时调用。",
        R"({"steps":{"type":"array","items":{"type":"object","properties":{"title":{"type":"string"},)"
        R"("state":{"type":"string","enum":["pending","active","done"]}},"required":["title","state"]}}})",
        {"steps"}, false},
       ToolApproval::none, "", studio_catalogue_tool},
      {kCore, "",
       {"run_workflow", "提交本机 ComfyUI 任务，按当前会话权限运行。使用已列出的工作流 ID，按需指定权重 ID。",
        R"({"workflow_id":{"type":"string"},"prompt":{"type":"string"},)"
        R"("checkpoint":{"type":"string","description":"完整权重 ID。使用工作流默认权重时省略此字段。"}})",
        {"workflow_id", "prompt"}, true},
       ToolApproval::run_workflow, "机主未允许执行本次操作", run_workflow_road},
      {kCore, "",
       {"device_status",
        "查询本机Tessarin完整运行状态：版本、设备绑定 ID、接单进程状态、暂停/就绪状态、当前卡住或执行中的接单任务（task_id/"
        "attempt_id/phase）、最近错误原因、硬件显存与推理引擎连通性。",
        "{}", {}, false},
       ToolApproval::none, "", device_status_tool},
      {kCore, "",
       {"runtime_logs",
        "读取Tessarin最近运行日志（接单、回传、心跳、报错详情），用于精准定位任务卡住、回传失败、模型缺失、引擎崩溃等问题。",
        R"({"limit":{"type":"integer","description":"返回最近条数，默认 40，最多 120"},)"
        R"("keyword":{"type":"string","description":"可选关键字过滤"}})",
        {}, false},
       ToolApproval::none, "", runtime_logs_tool},
      {kCore, "",
       {"order_history", "查询本机线上接单记录与机主收益汇总（累计收益、可提现、待结算、今日/本月完成单数、最近订单验收状态）。",
        "{}", {}, false},
       ToolApproval::none, "", order_history_tool},
      {kCore, "",
       {"claimable_workflows",
        "查看云端已下发工作流列表以及本机当前开启「允许抢单」的工作流列表，用于排查为什么抢不到单或某工作流未启用。", "{}", {},
        false},
       ToolApproval::none, "", claimable_workflows_tool},
      {kCore, "",
       {"engine_status", "查看本机推理引擎（ComfyUI / Tela / llama.cpp）的运行状态、端口、硬件信息与任务队列概况。", "{}",
        {}, false},
       ToolApproval::none, "", engine_status_tool},
      {kCore, "",
       {"check_workflow_deps", "检查指定本机工作流的依赖状态，返回是否可运行以及缺少哪些模型权重、节点或素材。",
        R"({"workflow_id":{"type":"string","description":"工作流 ID"}})", {"workflow_id"}, false},
       ToolApproval::none, "", check_workflow_deps_tool},
      {kCore, "", {"check_app_update", "检查Tessarin是否有可升级的新版本及更新日志。", "{}", {}, false},
       ToolApproval::none, "", check_app_update_tool},
      // The tools below change the machine: each asks the owner in every
      // permission, `auto_studio` included (it frees only run_workflow).
      {kCore, "",
       {"control_agent",
        "控制本机Tessarin接单服务：start（启动）、stop（停止）、restart（重启）、resume_sharing（开启/恢复接单）、"
        "pause_sharing（暂停接单）。",
        R"({"action":{"type":"string","enum":["start","stop","restart","resume_sharing","pause_sharing"]}})",
        {"action"}, true},
       ToolApproval::owner, "机主未允许执行本次接单服务操作", control_agent_tool},
      {kCore, "",
       {"repair_stuck_task",
        "修复卡住的本机接单任务（如卡在回传验收/上传超时/租约失效）：安全停止接单服务、清理 state.json "
        "中卡死的活动任务与本地临时产物缓存，并自动重启接单服务恢复就绪。执行前建议先用 device_status 与 order_history "
        "确认该单状态。",
        "{}", {}, true},
       ToolApproval::owner, "机主未允许清理卡住的接单任务", repair_stuck_task_tool},
      {kCore, "",
       {"control_engine", "控制本机推理引擎：启动/停止/重启 ComfyUI 或 Tela，或自动检测本机 ComfyUI 路径。",
        R"({"kind":{"type":"string","enum":["comfy","tela"]},)"
        R"("action":{"type":"string","enum":["start","stop","restart","detect_comfy"]}})",
        {"kind", "action"}, true},
       ToolApproval::owner, "机主未允许执行推理引擎操作", control_engine_tool},
      {kCore, "",
       {"set_claimable_workflows", "批量设置本机允许抢单的云端工作流 slug 列表（覆盖保存，传空数组表示全部关闭）。",
        R"({"slugs":{"type":"array","items":{"type":"string"}}})", {"slugs"}, true},
       ToolApproval::owner, "机主未允许修改允许抢单的工作流列表", set_claimable_workflows_tool},
      {kCore, "",
       {"trigger_app_update",
        "立即触发Tessarin静默下载并安装最新版本（安装完成后会自动重启应用）。建议先用 check_app_update 确认有新版本。", "{}",
        {}, true},
       ToolApproval::owner, "机主未允许立即升级Tessarin", trigger_app_update_tool},

      {kPlugin, "inspector",
       {"agent_session_info", "查看当前 Agent 会话和已启用的 Veskor 能力。", "{}", {}, false}, ToolApproval::none, "",
       agent_session_info_tool},
      {kPlugin, "terminal",
       {"terminal", "在会话的只读无网络终端执行 pwd、ls、cat FILE 或 wc -l FILE。", R"({"command":{"type":"string"}})",
        {"command"}, false},
       ToolApproval::none, "", terminal_tool},
      {kPlugin, "terminal",
       {"workspace_list", "列出会话沙箱工作区目录内的文件与子目录。",
        R"({"path":{"type":"string","description":"相对路径，默认根目录"}})", {}, false},
       ToolApproval::none, "", workspace_list_tool},
      {kPlugin, "terminal",
       {"workspace_read", "读取会话沙箱工作区内的文本文件内容。", R"({"path":{"type":"string"}})", {"path"}, false},
       ToolApproval::none, "", workspace_read_tool},
      {kPlugin, "terminal",
       {"workspace_write", "在会话沙箱工作区内创建或更新文本文件（需机主批准）。",
        R"({"path":{"type":"string"},"content":{"type":"string"}})", {"path", "content"}, true},
       ToolApproval::owner, "机主未允许写入该工作区文件", workspace_write_tool},
      {kPlugin, "mcp", {"mcp_list", "从选定的本机 MCP 服务查询只读工具目录。", "{}", {}, false},
       ToolApproval::mcp_server, "机主未允许本次 MCP 操作", mcp_list_handler},
      {kPlugin, "mcp",
       {"mcp_call", "调用本机 MCP 服务的只读工具，内置工具 studio_workflows 列出工作流。",
        R"({"name":{"type":"string"},"arguments":{"type":"object"}})", {"name", "arguments"}, false},
       ToolApproval::mcp_server, "机主未允许本次 MCP 操作", mcp_call_handler},
      {kPlugin, "team", {"delegate_agents", "安排盘点员和复核员共同查询与复核工作流。", R"({"task":{"type":"string"}})",
                         {"task"}, false},
       ToolApproval::none, "", delegate_agents_tool_call},
  };
  return rows;
}

// Compares the exact name and gives null when no row has it. It looks at the whole table, whatever
// the session permits, so finding a row does not mean the tool was offered in this turn.
const ToolRow* find_tool(std::string_view name) {
  for (const auto& row : tool_catalogue())
    if (row.spec.name == name) return &row;
  return nullptr;
}

// Returns the core rows plus those of the chosen plugins, in table order. A plugin listed twice
// adds nothing twice, because the loop goes over the rows and not over the plugin names.
std::vector<const ToolRow*> enabled_plugin_tools(SessionPermission permission, const std::vector<std::string>& plugins,
                                                 bool mcp_server_named) {
  std::vector<const ToolRow*> out;
  // A chat session gets no tools at all, not even the core ones.
  if (permission == SessionPermission::chat) return out;
  const bool read_only = permission == SessionPermission::read_only;
  for (const auto& row : tool_catalogue()) {
    // Installation tools depend on the turn as well as the session, so turn_tool_list adds them.
    if (row.group == ToolGroup::installation) continue;
    if (row.group == ToolGroup::plugin &&
        std::find(plugins.begin(), plugins.end(), row.plugin) == plugins.end())
      continue;
    // With a named MCP server, a read-only session loses both mcp rows although they are not
    // marked as mutating. Without one they stay, and workspace_write is still dropped for its
    // flag.
    if (read_only && (row.spec.mutating || (mcp_server_named && row.plugin == "mcp"))) continue;
    out.push_back(&row);
  }
  return out;
}

// Puts the installation tools ahead of the others. In a follow-up turn a read-only session gets
// inspect_installation but not retry_installation; in other turns neither appears.
std::vector<const ToolRow*> turn_tool_list(SessionPermission permission, const std::vector<std::string>& plugins,
                                           bool mcp_server_named, bool follow_up) {
  std::vector<const ToolRow*> out;
  if (permission == SessionPermission::chat) return out;
  if (follow_up)
    for (const auto& row : tool_catalogue())
      if (row.group == ToolGroup::installation && !(permission == SessionPermission::read_only && row.spec.mutating))
        out.push_back(&row);
  auto rest = enabled_plugin_tools(permission, plugins, mcp_server_named);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Wraps the row's properties in an object schema that accepts no further arguments. The required
// names are copied into strings, so the result does not depend on the views in the spec.
json::Value tool_definition_json(const ToolSpec& spec) {
  auto properties = json::parse(spec.properties);
  // The text comes from the table and not from the model, so a parse failure means a mistyped row
  // and is no error to report to the caller.
  TX_CHECK(properties.ok(), "tool tables hold valid JSON");
  json::Value required = json::Value::array();
  for (auto r : spec.required) required.push_back(std::string(r));
  return json::Value{{"type", "function"},
                     {"function",
                      {{"name", std::string(spec.name)},
                       {"description", std::string(spec.description)},
                       {"parameters",
                        {{"type", "object"},
                         {"properties", std::move(*properties)},
                         {"required", std::move(required)},
                         {"additionalProperties", false}}}}}};
}

// Absent, non-string and blank values all give the same error, which names the argument. A good
// value is returned as it was sent: " a " keeps its spaces, since trimming serves the blank test
// alone.
Result<std::string> json_require_str(const json::Value& args, std::string_view name) {
  if (args.is_object()) {
    auto it = args.find(std::string(name));
    if (it != args.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>())) return it->get<std::string>();
  }
  return Error("缺少 " + std::string(name));
}

// Accepts 1 to 128 ASCII letters, digits, dots, underscores and hyphens, with no dot in front.
// "job-1.a" passes; "..", ".a" and "a/b" fail, so an id can hold no path separator and cannot name
// a parent folder.
bool plain_record_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

// Builds a fresh object from the two known fields, so extra fields sent by the model are dropped.
// The state must match one of the three words exactly, while a long title is cut to 100 code
// points and not refused.
Result<json::Value> parse_plan_step(const json::Value& step) {
  TX_ASSIGN_OR_RETURN(std::string title, json_require_text(step, "title"));
  TX_ASSIGN_OR_RETURN(std::string state, json_require_text(step, "state"));
  if (state != "pending" && state != "active" && state != "done") return Error("无效的步骤状态");
  return json::Value{{"title", first_chars(title, 100)}, {"state", state}};
}

// Runs a tool by name on the studio's store. The object test comes first because the branches
// below look up their arguments in `args` without checking its kind again.
Result<json::Value> run_studio_tool(studio::Studio& studio, std::string_view name, const json::Value& args) {
  if (!args.is_object()) return Error(std::string(kTextArgsNotObject));
  auto& store = studio.store();
  if (name == "list_workflows") {
    TX_ASSIGN_OR_RETURN(auto workflows,
                        studio::list_records<studio::Workflow>(store, "workflow", studio::read_workflow));
    json::Value out = json::Value::array();
    // Caps the list at 12 entries to keep the answer to the model short; a store with 30 workflows
    // yields the first 12 without a note that more exist.
    for (std::size_t i = 0; i < workflows.size() && i < 12; ++i)
      out.push_back({{"id", workflows[i].id}, {"name", workflows[i].name}});
    return out;
  }
  if (name == "list_models") {
    TX_ASSIGN_OR_RETURN(auto models, studio::list_records<studio::Model>(store, "model", studio::read_model));
    json::Value out = json::Value::array();
    for (std::size_t i = 0; i < models.size() && i < 12; ++i)
      out.push_back({{"id", models[i].id}, {"name", models[i].name}, {"role", models[i].role}});
    return out;
  }
  if (name == "task_status") {
    std::optional<studio::Job> job;
    auto id = args.find("job_id");
    // An id that is absent, empty or not a string falls through to the latest job. A filled one
    // must be found, or the call fails, so the model never gets another job's state for an id it
    // named.
    if (id != args.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      // A malformed id gets the same answer as an unknown one and never reaches the store.
      if (!plain_record_id(id->get_ref<const std::string&>())) return Error("任务不存在");
      TX_ASSIGN_OR_RETURN(job, studio::get_record<studio::Job>(store, "job", id->get<std::string>(), studio::read_job));
      if (!job) return Error("任务不存在");
    } else {
      TX_ASSIGN_OR_RETURN(auto jobs, studio::list_records<studio::Job>(store, "job", studio::read_job));
      // Having no jobs yet is a normal state, so the answer is null and not an error.
      if (jobs.empty()) return json::Value(nullptr);
      // Takes the front as the latest job, which relies on list_records putting the newest first.
      job = std::move(jobs.front());
    }
    // Gives the number of outputs, not the outputs themselves.
    return json::Value{{"id", job->id}, {"status", job->status}, {"message", job->message}, {"outputs", job->outputs.size()}};
  }
  if (name == "update_plan") {
    auto steps = args.find("steps");
    // Tests presence before kind and size, as the iterator may not be read when "steps" is absent.
    // An empty plan and one of 9 steps are both refused.
    if (steps == args.end() || !steps->is_array() || steps->empty() || steps->size() > 8)
      return Error("计划必须有 1–8 个步骤");
    json::Value out = json::Value::array();
    for (const auto& step : *steps) {
      // One bad step rejects the whole plan, so the caller never receives part of it.
      TX_ASSIGN_OR_RETURN(json::Value parsed, parse_plan_step(step));
      out.push_back(std::move(parsed));
    }
    // Nothing is stored here; the cleaned steps are the tool's result.
    return json::Value{{"steps", std::move(out)}};
  }
  // The run_workflow row in the table names run_workflow_road as its handler, so this branch
  // serves callers that pass the name directly.
  if (name == "run_workflow") return submit_run_workflow(studio, args);
  return Error(std::string(kTextNoSuchStudioTool));
}

}  // namespace tessarix::studio_agent
