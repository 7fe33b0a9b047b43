/*
 * Pins down the assistant's tool layer from the catalogue table up to the frame that runs a call,
 * then the history compaction and install summary a turn feeds to the model. Tool results are
 * compared as JSON text or exact error sentences, so a change of wording, key order or list order
 * shows up here. Tests that touch records build their own StudioFixture and write through its
 * store, and turn events are inspected in the TurnEvents log that the tested calls append to.
 * Approval deadlines come from process-wide timings, which a test that shortens them must put
 * back.
 */
#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "src/studio_agent/approval.h"
#include "src/studio_agent/compaction.h"
#include "src/studio_agent/executor.h"
#include "src/studio_agent/history.h"
#include "src/studio_agent/run_action.h"
#include "src/studio_agent/tools.h"
#include "src/studio_agent/turn.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio_agent {
namespace {

using json::Value;
using P = SessionPermission;

// Keeps the order of the rows, so comparing the result with a list of names checks offering order
// as well as membership.
std::vector<std::string> names(const std::vector<const ToolRow*>& rows) {
  std::vector<std::string> out;
  for (const auto* r : rows) out.emplace_back(r->spec.name);
  return out;
}

// The 17 core tools in catalogue order. The read-only list in TurnScopes is this one without
// run_workflow, control_agent, repair_stuck_task, control_engine, set_claimable_workflows and
// trigger_app_update, which leaves 11.
const std::vector<std::string> kCore = {"list_workflows", "list_models", "task_status", "update_plan", "run_workflow",
                                        "device_status", "runtime_logs", "order_history", "claimable_workflows",
                                        "engine_status", "check_workflow_deps", "check_app_update", "control_agent",
                                        "repair_stuck_task", "control_engine", "set_claimable_workflows",
                                        "trigger_app_update"};
// These are plugin names, not tool names: terminal alone brings several workspace tools, while
// compaction adds no tool at all.
const std::vector<std::string> kAll = {"inspector", "terminal", "mcp", "team", "compaction"};

// Takes the first list by value, so extending it leaves shared constants such as kCore untouched.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Crosses permission, enabled plugins, a named MCP server and an install follow-up, and expects
// the exact list a turn offers for each combination.
TEST(ToolCatalogue, TurnScopes) {
  const std::vector<std::string> read_only_core = {"list_workflows", "list_models", "task_status", "update_plan",
                                                   "device_status", "runtime_logs", "order_history",
                                                   "claimable_workflows", "engine_status", "check_workflow_deps",
                                                   "check_app_update"};
  struct Case {
    const char* name;
    P permission;
    std::vector<std::string> plugins;
    bool mcp_named, follow_up;
    std::vector<std::string> want;
  };
  // Chat wins over everything else, even with every plugin on and a follow-up. The confirm case
  // names team before terminal yet expects the terminal tools first, because order comes from the
  // catalogue and not from the caller's plugin list. The last case names an MCP server without
  // enabling the mcp plugin, so no MCP tool appears either way.
  const Case cases[] = {
      {"chat offers nothing", P::chat, kAll, false, true, {}},
      {"read-only with everything",
       P::read_only, kAll, false, true,
       join(join({"inspect_installation"}, read_only_core),
            {"agent_session_info", "terminal", "workspace_list", "workspace_read", "mcp_list", "mcp_call",
             "delegate_agents"})},
      {"read-only naming an MCP server",
       P::read_only, kAll, true, true,
       join(join({"inspect_installation"}, read_only_core),
            {"agent_session_info", "terminal", "workspace_list", "workspace_read", "delegate_agents"})},
      {"confirm with terminal and team", P::confirm, {"team", "terminal"}, false, false,
       join(kCore, {"terminal", "workspace_list", "workspace_read", "workspace_write", "delegate_agents"})},
      {"auto_studio with a follow-up", P::auto_studio, {"compaction"}, true, true,
       join({"inspect_installation", "retry_installation"}, kCore)},
  };
  for (const auto& c : cases) EXPECT_EQ(names(turn_tool_list(c.permission, c.plugins, c.mcp_named, c.follow_up)), c.want) << c.name;
  // 2 installation rows, 17 core rows and 8 plugin rows. A new tool must raise this number and
  // join the lists above.
  EXPECT_EQ(tool_catalogue().size(), 27u);
}

// Walks the whole table, so a new row is checked without touching this test.
TEST(ToolCatalogue, DefinitionsAreValidSchemas) {
  for (const auto& row : tool_catalogue()) {
    Value d = tool_definition_json(row.spec);
    EXPECT_EQ(d["type"], "function");
    EXPECT_EQ(d["function"]["parameters"]["additionalProperties"], false);
    // A row holds its properties as JSON text; an object here shows that the text parsed into a
    // usable schema.
    EXPECT_TRUE(d["function"]["parameters"]["properties"].is_object()) << row.spec.name;
    // Since additional properties are forbidden, a required name missing from the properties would
    // ask the model for an argument the schema rejects.
    for (const auto& r : d["function"]["parameters"]["required"])
      EXPECT_TRUE(d["function"]["parameters"]["properties"].contains(r.get<std::string>())) << row.spec.name;
  }
  Value plan = tool_definition_json(find_tool("update_plan")->spec);
  // The array comparison fixes the order of the states as well as their spelling. update_plan
  // refuses other spellings, as the "Done" case further down shows.
  EXPECT_EQ(plan["function"]["parameters"]["properties"]["steps"]["items"]["properties"]["state"]["enum"],
            Value::array({"pending", "active", "done"}));
  // The tools that change the machine ask in auto_studio too; only
  // run_workflow goes by its automatic rule.
  for (const char* n : {"control_agent", "control_engine", "repair_stuck_task", "set_claimable_workflows",
                        "trigger_app_update", "retry_installation", "workspace_write"})
    EXPECT_EQ(find_tool(n)->approval, ToolApproval::owner) << n;
  EXPECT_EQ(find_tool("run_workflow")->approval, ToolApproval::run_workflow);
}

// Runs studio tools directly on a fixture, without the executor's scope check, argument parsing or
// approval.
struct StudioTools {
  studio::testing::StudioFixture fixture;
  // Returns void because ASSERT_TRUE needs it; a failed write leaves this helper but does not stop
  // the calling test.
  void job(const std::string& id, std::size_t outputs) {
    studio::Job j;
    j.id = id;
    j.status = "succeeded";
    j.message = "done " + id;
    j.outputs.resize(outputs);
    ASSERT_TRUE(fixture.store().put_text("job", id, studio::write_job(j).value()).ok());
  }
  // Folds success and failure into one string so a table can hold either. It uses the error's own
  // text without its causes, unlike the executor test, which compares the full chain.
  std::string run(std::string_view tool, const Value& args) {
    auto r = run_studio_tool(*fixture.studio, tool, args);
    return r.ok() ? json::write(*r) : "error: " + r.error().text();
  }
};

TEST(StudioTool, CatalogueTasksAndPlans) {
  StudioTools t;
  // With no job stored and no id given, the answer is a successful JSON null and not an error.
  EXPECT_EQ(t.run("task_status", Value::object()), "null");
  for (int i = 0; i < 30; ++i) {
    studio::Model m;
    m.id = "m" + std::to_string(i);
    m.name = "model " + std::to_string(i);
    m.role = "checkpoints";
    ASSERT_TRUE(t.fixture.store().put_text("model", m.id, studio::write_model(m)).ok());
  }
  auto models = json::parse(t.run("list_models", Value::object())).value();
  // The list is cut to 12 of the 30 models, and the cut comes after ordering, so the first entry
  // is the last one stored. Ordering by id text would not put m29 at either end: m0 sorts lowest
  // and m9 highest.
  ASSERT_EQ(models.size(), 12u);
  EXPECT_EQ(models[0], (Value{{"id", "m29"}, {"name", "model 29"}, {"role", "checkpoints"}})) << "newest first";
  t.job("j1", 2);
  t.job("j2", 0);
  // A blank id counts as no id and gives the latest job, j2. The outputs member is a count, not
  // the list.
  EXPECT_EQ(t.run("task_status", {{"job_id", ""}}), R"({"id":"j2","message":"done j2","outputs":0,"status":"succeeded"})");
  EXPECT_EQ(t.run("task_status", {{"job_id", "j1"}}), R"({"id":"j1","message":"done j1","outputs":2,"status":"succeeded"})");
  EXPECT_EQ(t.run("task_status", {{"job_id", "nope"}}), "error: 任务不存在");
  EXPECT_EQ(t.run("task_status", {{"job_id", "../j1"}}), "error: 任务不存在") << "never looked up raw";
  EXPECT_EQ(t.run("list_workflows", Value::array()), "error: 工具参数必须是 JSON 对象");
  // device_status is in the catalogue, but this function serves just the four studio tools, so it
  // answers as for an unknown name.
  EXPECT_EQ(t.run("device_status", Value::object()), "error: 当前作用域没有这个工具");

  std::string long_title;
  // Alternates a one-byte and a three-byte character, so each pair takes 4 bytes. The first 100
  // characters are 50 pairs, or 200 bytes; a cut by bytes would give a different title.
  for (int i = 0; i < 150; ++i) long_title += i % 2 ? "步" : "a";
  struct Plan {
    const char* name;
    Value steps;
    std::string want;
  };
  auto step = [](Value title, Value state) { return Value{{"title", title}, {"state", state}}; };
  // The step count is checked before any step, and anything but an array fails the same way.
  // Within a step the title is read first, so a step that is no object is reported as a missing
  // title, not a missing state.
  const Plan plans[] = {
      {"no steps", Value::array(), "error: 计划必须有 1–8 个步骤"},
      {"nine steps", Value(std::vector<Value>(9, step("a", "done"))), "error: 计划必须有 1–8 个步骤"},
      {"not an array", "x", "error: 计划必须有 1–8 个步骤"},
      {"a state in capitals", Value::array({step("a", "Done")}), "error: 无效的步骤状态"},
      {"a blank title", Value::array({step("  ", "done")}), "error: 缺少有效参数 title"},
      {"a step that is no object", Value::array({1}), "error: 缺少有效参数 title"},
      {"a title of 4001 bytes", Value::array({step(std::string(4001, 'x'), "done")}), "error: 缺少有效参数 title"},
      {"no state", Value::array({Value{{"title", "a"}}}), "error: 缺少有效参数 state"},
      {"a long title is cut to 100 characters", Value::array({step(long_title, "active")}),
       json::write(Value{{"steps", Value::array({step(std::string(long_title.data(), 50 * 4), "active")})}})},
  };
  for (const auto& p : plans) EXPECT_EQ(t.run("update_plan", {{"steps", p.steps}}), p.want) << p.name;
}

TEST(Approval, RunWorkflowRunsWithoutAskingOnlyWhereThePermissionSays) {
  struct Case {
    P permission;
    const char* workflow;
    bool automatic;
  };
  // auto_studio accepts any workflow id. risk_based accepts the two sdxs ids by exact match, so a
  // change of case or a leading space brings the question back.
  const Case cases[] = {
      {P::auto_studio, "local-anything", true}, {P::risk_based, "sdxs-text", true}, {P::risk_based, "sdxs-image", true},
      {P::risk_based, "SDXS-TEXT", false},      {P::risk_based, " sdxs-text", false}, {P::risk_based, "local-x", false},
      {P::confirm, "sdxs-text", false},         {P::read_only, "sdxs-text", false},   {P::chat, "sdxs-text", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auto_approves_run_workflow(c.permission, c.workflow), c.automatic)
        << permission_name(c.permission) << " " << c.workflow;
}

// Sends calls through execute_tool as a turn does and checks which refusal comes first, then lets
// one approval run out of time.
TEST(ToolExecutor, TheFrameChecksScopeAndArgumentsFirst) {
  studio::testing::StudioFixture fixture;
  // The fixture keeps ownership of the studio. The deleter does nothing because a normal one would
  // destroy the studio a second time when the fixture goes.
  std::shared_ptr<studio::Studio> studio(fixture.studio.get(), [](studio::Studio*) {});
  util::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))};
  TurnContext turn{.follow_up = std::nullopt,
                   .endpoint = {},
                   .context = 4096,
                   .cpu = false,
                   .use_remote = true,
                   .layers = {},
                   .plugins = {},
                   .mcp_server = std::nullopt,
                   .workspace = {},
                   .turn = TurnEvents{fixture.store(), "s", nullptr, clock, {}},
                   .studio = studio,
                   .run = std::make_shared<ActiveRun>("s"),
                   .worker = {},
                   .team_report_returned = false,
                   .install_retry_handled = false};
  Value memo = Value::object();
  // Rebuilds the offered list from the permission on each call, with no plugins and no follow-up,
  // as run_internal_turn does at the start of a turn.
  auto run = [&](P permission, const std::string& name, const std::string& arguments) {
    auto offered = turn_tool_list(permission, {}, false, false);
    auto r = execute_tool(offered, turn, ToolCall{"c", name, arguments}, memo, permission);
    return r.ok() ? json::write(*r) : r.error().chain();
  };
  // A known tool the permission leaves out, any tool under chat and an unknown name all get the
  // same answer, so the model cannot tell them apart.
  EXPECT_EQ(run(P::read_only, "control_engine", "{}"), "工具不在本轮允许的范围内");
  EXPECT_EQ(run(P::chat, "list_models", "{}"), "工具不在本轮允许的范围内");
  EXPECT_EQ(run(P::confirm, "no_such_tool", "{}"), "工具不在本轮允许的范围内");
  // Checks the prefix alone, so the parser's own wording after it may change freely.
  EXPECT_EQ(run(P::confirm, "list_models", "{not json").rfind("工具参数不是有效 JSON: ", 0), 0u) << "with the parser's cause";
  // An array is valid JSON and passes the frame; the handler then finds no kind. list_models,
  // given the same array below, complains about the shape instead.
  EXPECT_EQ(run(P::confirm, "control_engine", "[]"), "缺少 kind");
  EXPECT_EQ(run(P::confirm, "control_engine", R"({"kind":"comfy"})"), "缺少 action");
  // Both values are wrong here, and the kind is judged before the action.
  EXPECT_EQ(run(P::confirm, "control_engine", R"({"kind":"llama","action":"x"})"), "仅支持控制 comfy 或 tela 推理引擎");
  EXPECT_EQ(run(P::confirm, "control_engine", R"({"kind":"tela","action":"reboot"})"), "不支持的推理引擎操作：reboot");
  // These three calls follow the order of the checks: blank, then the form of the id, then the
  // lookup. The second id fails on form and so never becomes a store key.
  EXPECT_EQ(run(P::confirm, "check_workflow_deps", R"({"workflow_id":"  "})"), "缺少 workflow_id");
  EXPECT_EQ(run(P::confirm, "check_workflow_deps", R"({"workflow_id":"../../etc"})"), "无效的工作流 ID");
  EXPECT_EQ(run(P::confirm, "check_workflow_deps", R"({"workflow_id":"local-none"})"), "找不到工作流");
  EXPECT_EQ(run(P::confirm, "list_models", "[]"), "工具参数必须是 JSON 对象");
  EXPECT_EQ(run(P::confirm, "list_models", "{}"), "[]");
  EXPECT_EQ(run(P::confirm, "device_status", "[]"), "本机接单服务不可用") << "no worker is supervised here";
  // control_engine asks the owner, yet its bad arguments above were refused before any question.
  // The owner is not bothered with a call that could not run.
  EXPECT_TRUE(turn.events().empty()) << "no question was put";

  // Unanswered, the question ends at its deadline: not allowed, and the
  // model is told nobody answered, not that the owner refused.
  const auto wait = turn_timings().approval_wait;
  // The timings are shared by the process. The checks until they are restored use EXPECT, which
  // carries on after a failure, so the old value is put back in any case.
  turn_timings().approval_wait = std::chrono::milliseconds(150);
  EXPECT_EQ(run(P::confirm, "control_engine", R"({"kind":"tela","action":"stop"})"),
            "机主没有在限定时间内确认（并未拒绝），本次操作没有执行");
  turn_timings().approval_wait = wait;
  // One event for the question and one for its outcome. ASSERT guards the indexing that follows.
  ASSERT_EQ(turn.events().size(), 2u);
  EXPECT_EQ(turn.events()[0]["type"], "approval");
  EXPECT_EQ(turn.events()[1]["allowed"], false);
  EXPECT_EQ(turn.events()[1]["timed_out"], true);
  EXPECT_EQ(turn.run->pending_approval, std::nullopt) << "the slot is emptied";
  // Running out of time refuses this one call but does not cancel the run, so the turn can go on.
  EXPECT_EQ(turn.run->cancel_signal.cancelled(), false);
}

// Compaction appends an event to the log and returns a rebuilt message list, so both are checked
// at each budget.
TEST(History, CompactionToFitTheContext) {
  studio::testing::StudioFixture fixture;
  util::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))};
  auto turn_of = [&](std::vector<Value> events) { return TurnEvents{fixture.store(), "s", nullptr, clock, std::move(events)}; };
  std::string chinese;
  // 200 characters of 3 bytes make 600 bytes, which fits the first budget easily but not the
  // second, 900, by the function's own measure.
  for (int i = 0; i < 200; ++i) chinese += "长";
  std::vector<Value> events = {Value{{"type", "user"}, {"text", chinese}}, Value{{"type", "assistant"}, {"text", "答"}},
                               Value{{"type", "user"}, {"text", "再问"}}};
  auto turn = turn_of(events);
  auto fits = compact_history_to_fit(build_history_messages(turn.events), turn, 100000).value();
  EXPECT_EQ(fits.size(), 3u);
  EXPECT_EQ(turn.events.size(), 3u) << "nothing stored while it fits";

  auto small = compact_history_to_fit(build_history_messages(turn.events), turn, 900).value();
  ASSERT_EQ(turn.events.size(), 4u);
  const Value& c = turn.events.back();
  EXPECT_EQ(c["type"], "compaction");
  // One message survives as it was, the last user question; the two before it go into the summary.
  EXPECT_EQ(c["keep"], 1);
  // The long message is cut to 115 characters, 345 bytes, and joined to the short reply with a
  // slash. Cutting by characters keeps the last one whole.
  EXPECT_EQ(c["text"], std::string(chinese.data(), 115 * 3) + " / 答");
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small[0]["role"], "system");
  EXPECT_EQ(small[1]["content"], "再问");
  // Right after that, the last user message is second: no second compaction.
  auto again = compact_history_to_fit(small, turn, 900).value();
  EXPECT_EQ(turn.events.size(), 4u);
  EXPECT_EQ(again.size(), 2u);

  // Only tool messages before the request: an empty summary is stored.
  auto tools_only = turn_of({Value{{"type", "assistant"}, {"text", ""}, {"calls", {{{"id", "a"}, {"name", "x"}, {"arguments", "{}"}}}}},
                             Value{{"type", "tool_result"}, {"call_id", "a"}, {"result", std::string(3000, 'r')}},
                             Value{{"type", "user"}, {"text", "q"}}});
  // The 3000-byte tool result alone exceeds the budget of 1000. Tool output is not quoted in a
  // summary and the assistant text is blank, so the message rebuilt from it is the heading with
  // nothing after it.
  auto rebuilt = compact_history_to_fit(build_history_messages(tools_only.events), tools_only, 1000).value();
  EXPECT_EQ(tools_only.events.back()["text"], "");
  EXPECT_EQ(rebuilt[0]["content"], "先前会话摘要，仅作参考：");
}


TEST(InstallSection, WindowOfTheLatestInstall) {
  InstallationFollowUp f{"wf", "工作流", {}};
  // With no install in the log the members are still present, with a null outcome and empty
  // values, so the prompt data keeps one shape.
  EXPECT_EQ(install_window_json(f, {}),
            (Value{{"workflow_id", "wf"}, {"title", "工作流"}, {"outcome", nullptr}, {"reason", ""},
                   {"recent_steps", Value::array()}}));
  // The window runs from install_start at index 0 to install_end at index 4, so the progress event
  // at index 5 is left out. Three texts inside it count as steps and the last two are kept, which
  // drops the first.
  std::vector<Value> events = {
      Value{{"type", "install_start"}},
      Value{{"type", "install_progress"}, {"text", "一"}},
      Value{{"type", "assistant"}, {"text", "二"}},
      Value{{"type", "install_progress"}, {"text", std::string(150, 'x')}},
      Value{{"type", "install_end"}, {"outcome", "blocked"}, {"text", std::string(400, 'r')}},
      Value{{"type", "install_progress"}, {"text", "after the end"}},
  };
  Value w = install_window_json(f, events);
  EXPECT_EQ(w["outcome"], "blocked");
  // The end event's text becomes the reason, cut from 400 to 360 characters; steps are cut to 100.
  EXPECT_EQ(w["reason"], std::string(360, 'r'));
  EXPECT_EQ(w["recent_steps"], Value::array({"二", std::string(100, 'x')}));
}

}  // namespace
}  // namespace tessarix::studio_agent
