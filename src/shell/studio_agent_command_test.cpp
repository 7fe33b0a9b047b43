// The `studio_agent` command through the real router, handlers, studio
// host and window events; and a turn killed mid-way, then reopened.
#include "src/shell/studio_agent_command.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "platform/process/process.h"
#include "core/version.h"
#include "src/studio_agent/events.h"
#include "studio-core/store/store.h"
#include "tests/desktop_doubles/studio_desktop_fixture.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop {
namespace {
namespace fs = std::filesystem;
using testing::Desktop;
using testing::reply_of;

std::vector<json::Value> agent_events(Desktop& d) {
  // Events are recorded in a list guarded by the app's mutex, so the copy is made under it; index
  // 0 is the oldest push.
  std::lock_guard l(d.app.mu);
  std::vector<json::Value> out;
  for (const auto& [name, payload] : d.app.events)
    if (name == "studio-agent-event") out.push_back(payload);
  return out;
}

TEST(StudioAgentCommand, StopAndApproveAnswerBeforeTheStudioOpens) {
  testkit::TempDir dir;
  Desktop d(dir.path());
  const std::string id = "0b6c2d1e-8f1a-4c3b-9d2e-1f2a3b4c5d6e";
  EXPECT_EQ(d.assistant_call("stop", {{"session", id}}), "当前会话没有正在执行的任务");
  EXPECT_EQ(d.assistant_call("approve", {{"session", id}, {"request", "r"}, {"allow", true}}), "当前会话没有正在执行的任务");
  // Still null: both answers above came without opening the studio.
  EXPECT_EQ(d.host->opened(), nullptr);
  // An unknown action is turned down after the open, which is why the host is no longer null on
  // the next check.
  EXPECT_EQ(d.assistant_call("nonsense"), "未知 Agent 操作");
  EXPECT_NE(d.host->opened(), nullptr);
}

TEST(StudioAgentCommand, SessionsThroughTheWindow) {
  testkit::TempDir dir;
  {
    // Seeds the old chat in a scope of its own, so the store is closed before the desktop opens
    // the same directory.
    auto store = studio::StudioStore::open(dir / "studio").value();
    ASSERT_TRUE(store->put_text("chat", "active",
                                R"([{"role":"system","content":"s"},{"role":"user","content":"你好"},)"
                                R"({"role":"assistant","content":"在的"}])")
                    .ok());
  }
  Desktop d(dir.path());
  json::Value list = reply_of(d.assistant_call("list"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "历史对话");
  json::Value legacy = reply_of(d.assistant_call("open", {{"session", list[0]["id"]}}));
  // Three messages were stored but two events come back: the system message is not shown as one.
  ASSERT_EQ(legacy["events"].size(), 2u);
  EXPECT_EQ(legacy["events"][0]["text"], "你好");
  EXPECT_EQ(legacy["events"][1]["text"], "在的");

  json::Value created = reply_of(d.assistant_call("new"));
  std::string s = created["id"];
  EXPECT_EQ(created["title"], "新对话");
  std::string title;
  // Sixty characters of three bytes make 180 bytes; the title is cut to 48 characters, 144 bytes,
  // so the limit counts characters and no character is split.
  for (int i = 0; i < 60; ++i) title += "题";
  json::Value renamed = reply_of(d.assistant_call("rename", {{"session", s}, {"title", title}}));
  EXPECT_EQ(renamed["title"].get<std::string>().size(), 48u * 3) << "48 characters";
  EXPECT_EQ(reply_of(d.assistant_call("permission", {{"session", s}, {"permission", "read_only"}}))["permission"],
            "read_only");
  EXPECT_EQ(reply_of(d.assistant_call("session_instructions", {{"session", s}, {"instructions", "简短"}}))["instructions"],
            "简短");
  EXPECT_EQ(d.assistant_call("permission", {{"session", s}, {"permission", "root"}}), "未知的会话权限: unknown variant `root`, expected one of `chat`, `read_only`, `confirm`, `risk_based`, `auto_studio`");

  json::Value fork = reply_of(d.assistant_call("fork", {{"session", list[0]["id"]}}));
  EXPECT_EQ(fork["title"], "历史对话（分支）");
  // The first question has nothing before it, so the branch holds a single event, the marker that
  // names where it was cut.
  json::Value at = reply_of(d.assistant_call("fork_at", {{"session", list[0]["id"]}, {"event_id", "legacy-1"}}));
  json::Value cut = reply_of(d.assistant_call("open", {{"session", at["id"]}}));
  ASSERT_EQ(cut["events"].size(), 1u) << "a branch at a question starts before it";
  EXPECT_EQ(cut["events"][0]["at_event"], "legacy-1");

  EXPECT_EQ(d.assistant_call("delete", {{"session", s}}), "ok: {\"deleted\":\"" + s + "\"}");
  // Deleting hides the session from the list, yet opening it by id still works and shows it as
  // archived.
  for (const auto& row : reply_of(d.assistant_call("list"))) EXPECT_NE(row["id"], s);
  EXPECT_EQ(reply_of(d.assistant_call("open", {{"session", s}}))["session"]["archived"], true) << "the row is kept";

  // Compaction is pushed to the window as it is stored.
  std::string talk = fork["id"];
  auto& store = d.host->opened()->store();
  // With a second question appended to the branch, the compaction's text is the earlier question
  // alone.
  ASSERT_TRUE(studio_agent::new_session_event(store, talk, {{"type", "user"}, {"text", "再说一遍"}}, util::real_clock()).ok());
  json::Value compacted = reply_of(d.assistant_call("compact", {{"session", talk}}));
  EXPECT_EQ(compacted["text"], "你好");
  auto pushed = agent_events(d);
  // Exactly one event in the desktop's whole life so far: the calls before the compaction pushed
  // none under this name.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0], (json::Value{{"session", talk}, {"event", compacted}}));

  // The provider key is never answered back, only its mask.
  std::string saved = d.assistant_call("provider_save", {{"api_key", "sk-abcdefghij"}});
  EXPECT_EQ(saved.find("sk-abcdefghij"), std::string::npos);
  // The mask keeps the first four and the last four characters: sk-a and ghij of sk-abcdefghij.
  EXPECT_EQ(reply_of(saved)["api_key_masked"], "sk-a••••ghij");
  d.host->shutdown();
}

// The child's open turn, its run and the store's lock die with it; the
// next window closes the turn as interrupted, once.
TEST(StudioAgentCommand, ATurnKilledMidWayIsClosedWhenTheSessionOpensAgain) {
  testkit::TempDir dir;
  auto program = testkit::built_program("agent_turn_child");
  ASSERT_FALSE(program.empty());
  platform::ProcessOptions o;
  o.program = program;
  o.args = {dir.path().string()};
  // The session id is read from the child's output, while its errors go straight to the test's own
  // log.
  o.out = platform::Stdio::pipe();
  o.err = platform::Stdio::inherit();
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child.ok()) << child.error().chain();
  std::string out;
  char buf[256];
  // A pipe may deliver the line in pieces, so reading goes on until the newline. End of file or an
  // error ends the loop early, and the length check below then fails with what was read.
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // A 36-character id and its newline make 37; nothing else may be printed before the kill.
  ASSERT_EQ(out.size(), 37u) << out;
  const std::string session = out.substr(0, 36);
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();

  // Built after the child was killed and waited for, so the store's lock is already free when the
  // first call opens it.
  Desktop d(dir.path());
  json::Value opened = reply_of(d.assistant_call("open", {{"session", session}}));
  EXPECT_EQ(opened["running"], false);
  EXPECT_EQ(opened["session"]["title"], "查看设备状态");
  auto events = opened["events"];
  // The child left the first two events; the closing one was added by this open.
  ASSERT_EQ(events.size(), 3u) << events;
  EXPECT_EQ(events[0]["type"], "turn_start");
  EXPECT_EQ(events[1]["type"], "user");
  EXPECT_EQ(events[2]["type"], "turn_end");
  EXPECT_EQ(events[2]["outcome"], "interrupted");
  EXPECT_EQ(events[2]["text"], "上次执行中断，未自动重试工具。");
  // Closing the turn must not repeat: a second open still finds three events.
  EXPECT_EQ(reply_of(d.assistant_call("open", {{"session", session}}))["events"].size(), 3u) << "closed once";
  EXPECT_EQ(d.assistant_call("stop", {{"session", session}}), "当前会话没有正在执行的任务") << "the run died with it";
  d.host->shutdown();
}

}  // namespace
}  // namespace tessarix::desktop

namespace tessarix::desktop {
namespace {

TEST(StudioAgentCommand, TheToolsReachTheWorkerAndTheConversationInstall) {
  testkit::TempDir dir;
  testing::Desktop d(dir.path());
  auto desk = assistant_desk(d.app, *d.agent);
  // Compares addresses: the desk must refer to the desktop's own agent, since its lock and state
  // are shared with the studio's actions.
  EXPECT_EQ(desk.worker.agent, d.agent.get());
  EXPECT_EQ(desk.worker.app_version, kAppVersion);
  // Tests that the callbacks are set without calling them, because a call could start a real
  // update or open.
  EXPECT_TRUE(desk.worker.check_update && desk.worker.start_update && desk.worker.open_studio_host);

  const std::string id = testing::reply_of(d.assistant_call("new"))["id"].get<std::string>();
  // Nothing is waiting in a new conversation, and cancelling is still a success with an empty
  // object.
  EXPECT_EQ(testing::reply_of(d.assistant_call("setup_cancel_waiting", {{"session", id}, {"workflow", "local-x"}})),
            json::Value::object());
  EXPECT_EQ(d.assistant_call("setup_run", {{"session", id}}), "当前对话还没有工作流安装记录");
  // Answers null even without a session argument, unlike the two calls above, which name one.
  EXPECT_EQ(testing::reply_of(d.assistant_call("setup_auto_trial")), nullptr);
}

}  // namespace
}  // namespace tessarix::desktop
