// Global instructions, plugins and tools, the compiled prompt, the harness
// report and the session's workspace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "src/studio_agent/events.h"
#include "src/studio_agent/harness.h"
#include "src/studio_agent/workspace.h"
#include "tests/studio_agent_doubles/agent_fixture.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::studio_agent {
namespace {
using testing::AgentFixture;
using json::Value;
namespace fs = std::filesystem;

// Copies the views into strings so a whole tool list can be compared with one expected vector,
// order included.
std::vector<std::string> names(const std::vector<ToolEntry>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.emplace_back(t.name);
  return out;
}

TEST(AgentHarness, ToolsFollowThePermissionAndThePlugins) {
  // Under chat permission even requested plugins bring no tools.
  EXPECT_TRUE(available_tools(SessionPermission::chat, {"mcp", "terminal", "team"}, false).empty());
  auto read_only = names(available_tools(SessionPermission::read_only, {"mcp", "terminal"}, false));
  // The order does not follow the request: mcp is asked for first, yet its tools come after the
  // terminal ones.
  EXPECT_EQ(read_only, (std::vector<std::string>{"list_workflows", "list_models", "task_status", "update_plan",
                                                 "device_status", "runtime_logs", "order_history",
                                                 "claimable_workflows", "engine_status", "check_workflow_deps",
                                                 "check_app_update", "terminal", "workspace_list", "workspace_read",
                                                 "mcp_list", "mcp_call"}));
  auto with_address = names(available_tools(SessionPermission::read_only, {"mcp", "terminal"}, true));
  // With an address given, mcp_list is no longer offered, though the mcp plugin is still active.
  EXPECT_EQ(std::count(with_address.begin(), with_address.end(), "mcp_list"), 0);
  auto confirm = names(available_tools(SessionPermission::confirm, {"inspector", "team"}, true));
  // 17 is the count a confirm session has with no plugins, as the report test below also expects;
  // inspector and team add two more.
  EXPECT_EQ(confirm.size(), 17u + 2u);
  EXPECT_EQ(confirm.back(), "delegate_agents");
  // The request mixes a repeat, an unknown name and a number. Both functions drop the last two;
  // only collect_plugin_set also sorts and removes the second team.
  EXPECT_EQ(collect_plugin_set(Value{"team", "mcp", "team", "compaction", 3}), (std::vector<std::string>{"mcp", "team"}));
  EXPECT_EQ(plugin_names(Value{"team", "mcp", "team", "compaction", 3}), (std::vector<std::string>{"team", "mcp", "team"}));
  // A bare string is not taken as a list of one.
  EXPECT_TRUE(plugin_names(Value("mcp")).empty());
}

TEST(AgentHarness, ConfigAndTheReport) {
  AgentFixture f;
  EXPECT_EQ(f.ok("config_get"), (Value{{"global_instructions", ""}}));
  // Whitespace alone is saved as empty, and the reply carries the text as saved, not as sent.
  EXPECT_EQ(f.ok("config_save", {{"global_instructions", " \n "}}), (Value{{"global_instructions", ""}}));
  EXPECT_EQ(f.ok("config_save", {{"global_instructions", "  全局  "}}), (Value{{"global_instructions", "全局"}}));
  EXPECT_EQ(f.ok("config_get")["global_instructions"], "全局");

  std::string s = f.new_session();
  // No plugins are passed, so the prompt checked below has the global layer alone and no workspace
  // line.
  Value bare = f.ok("inspect_harness", {{"session", s}});
  // The path is taken from the report and reused below to check the prompt text and the folder
  // that gets opened.
  fs::path workspace = bare["sandbox"]["workspace"].get<std::string>();
  // The report names the system it runs on, in both of its members.
  EXPECT_EQ(bare["sandbox"]["os"], "linux");
  // These literals match the fallback branch of the platform macros, so the test expects a Linux
  // build.
  EXPECT_EQ(bare["sandbox"]["engine"], "Linux Constrained Workspace");
  EXPECT_EQ(bare["sandbox"]["network"], "disabled");
  EXPECT_EQ(bare["compiled_prompt"], std::string(kSystemPrompt) + "\n\n[全局配置层指令]\n全局");
  EXPECT_EQ(bare["permission"], "confirm");
  EXPECT_EQ(bare["tools"].size(), 17u);
  // Index 4 pins the table order: under read_only that place belongs to device_status, while
  // confirm lets the mutating run_workflow in ahead of it.
  EXPECT_EQ(bare["tools"][4], (Value{{"approval", true}, {"name", "run_workflow"}}));
  // A new session has no events yet, and fork_source stays null instead of becoming an empty
  // string.
  EXPECT_EQ(bare["log_stats"], (Value{{"compactions", 0}, {"fork_source", nullptr}, {"total_events", 0}}));
  EXPECT_EQ(bare["config_layers"], (Value{{"global_instructions", "全局"}, {"session_instructions", ""}}));

  f.ok("session_instructions", {{"session", s}, {"instructions", " 简短 "}});
  // Four filters in one request: x is unknown and dropped, the second team stays, the blank server
  // address is accepted, and the session text saved with spaces must appear trimmed in the prompt.
  Value full = f.ok("inspect_harness", {{"session", s}, {"plugins", {"team", "mcp", "team", "x"}}, {"mcpServer", " "}});
  EXPECT_EQ(full["plugins"], (Value{"team", "mcp", "team"}));
  EXPECT_EQ(full["compiled_prompt"], std::string(kSystemPrompt) + "\n\n[全局配置层指令]\n全局" +
                                         "\n\n[Veskor 活动插件与沙箱]\n已启用插件：team, mcp, team\n会话沙箱工作区：" +
                                         workspace.string() + "（只读终端无网络访问，写入文件需机主批准）" +
                                         "\n\n[当前会话指令]\n简短");
  std::string fork = f.ok("fork", {{"session", s}})["id"];
  // The fork's own log carries the event naming its source, which is where the report finds s.
  EXPECT_EQ(f.ok("inspect_harness", {{"session", fork}})["log_stats"]["fork_source"], s);

  EXPECT_EQ(f.fails("inspect_harness", {{"session", ""}}), "缺少 session");
  EXPECT_EQ(f.ok("open_workspace", {{"session", s}}), Value::object());
  // Exactly one folder was opened, and it is the one the report named.
  EXPECT_EQ(f.opened_folders, std::vector<fs::path>{workspace});
}

// Blank global text, no plugins and unset session instructions each add nothing, so the path /w
// must not show up and no trailing empty line may remain.
TEST(AgentHarness, TheNoLayerPromptIsTheFixedPrompt) {
  Session s;
  EXPECT_EQ(compiled_system_text(compile_harness_prompt(" \n", s, {}, "/w")), std::string(kSystemPrompt));
}

TEST(AgentWorkspace, MadeOnceInsideTheDataFolder) {
  testkit::run_also_unprivileged([] {
    testkit::TempDir dir;
    const std::string s = "0b6c2d1e-8f1a-4c3b-9d2e-1f2a3b4c5d6e";
    auto made = ensure_session_workspace(dir.path(), s);
    ASSERT_TRUE(made.ok()) << made.error().chain();
    // Compared in canonical form because the temporary folder's own path may pass through a
    // symlink.
    EXPECT_EQ(*made, fs::canonical(dir / "agent-workspaces" / s));
    EXPECT_EQ(testkit::read_file(*made / "README.txt").size(), 140u);
    // Replaces the generated README with the user's text, so that the second call would show if it
    // wrote the file again.
    testkit::write_file(*made / "README.txt", "mine");
    ASSERT_TRUE(ensure_session_workspace(dir.path(), s).ok());
    EXPECT_EQ(testkit::read_file(*made / "README.txt"), "mine") << "never rewritten";

    // Joined to the workspace root, this id would climb out of it, so it has to be refused as an
    // id.
    EXPECT_EQ(ensure_session_workspace(dir.path(), "../x").error().text(), "无效会话 ID");
    const std::string other = "1b6c2d1e-8f1a-4c3b-9d2e-1f2a3b4c5d6e";
    fs::create_directories(dir / "elsewhere");
    // Here the id is well formed but its folder already exists as a link to a place outside
    // agent-workspaces; the refusal is about the path, with a different message.
    fs::create_directory_symlink(dir / "elsewhere", dir / "agent-workspaces" / other);
    EXPECT_EQ(ensure_session_workspace(dir.path(), other).error().text(), "终端工作区路径无效");

    // A data folder the user cannot write to gives the system's error
    // (root writes anyway; the unprivileged run checks it).
    testkit::TempDir locked;
    ::chmod(locked.path().c_str(), 0500);
    if (::geteuid() != 0) {
      EXPECT_FALSE(ensure_session_workspace(locked.path(), s).ok());
    }
    ::chmod(locked.path().c_str(), 0700);
  });
}

}  // namespace
}  // namespace tessarix::studio_agent
