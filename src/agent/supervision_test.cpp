/*
 * Checks the supervisor against a shell script in place of the worker, with the test writing the
 * state and status files a worker would write. The fixture's tests share that script and a
 * prepared install.json, and they cover starting, stopping, sharing, locking and how the status is
 * derived from those files. The plain tests at the end need no child process: they check the
 * translation of reasons, the stored workflow list and the arguments of the bind command. Several
 * tests depend on real waiting times and on how a report is dated relative to a stop or a start.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

#include "core/util/clock.h"
#include "core/util/time.h"
#include "src/agent/agent_status.h"
#include "src/agent/commands.h"
#include "src/agent/desktop_agent.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop_agent {
namespace {

using testkit::TempDir;
using testkit::write_file;
namespace fsys = std::filesystem;

// A stand-in worker that only stays alive: the desktop sees it through its
// child handle and the files the test writes for it.
class ScriptedWorker : public ::testing::Test {
 protected:
  // exec replaces the shell, so the process behind the child handle is the sleep itself. It ends
  // after 30 seconds, so a child left over from a failed test does not linger.
  void SetUp() override {
    write_file(bin / "worker", "#!/bin/sh\nexec sleep 30\n");
    // The script needs the execute permission to be started as a program.
    fsys::permissions(bin / "worker", fsys::perms::owner_all);
    write_file(dir / "install.json", R"({"base_url":"https://p.example","tenant_id":"1"})");
  }
  // The short deadline lets a refused stop end in under half a second. A test that needs time for
  // reports to arrive passes a longer one.
  std::unique_ptr<DesktopAgent> make(std::chrono::milliseconds deadline = std::chrono::milliseconds(400)) {
    AgentOptions o;
    o.state_dir = dir.path();
    o.program = bin / "worker";
    o.stop_deadline = deadline;
    o.stop_poll = std::chrono::milliseconds(20);
    return std::make_unique<DesktopAgent>(o);
  }
  // Writes the worker's status report. It is dated ahead, by one second unless told otherwise, so
  // it is later than a stop() called straight after it.
  void fresh_report(const std::string& state, const std::string& reason, int ahead_ms = 1000) {
    auto at = std::chrono::system_clock::now() + std::chrono::milliseconds(ahead_ms);
    write_file(dir / "status.json", R"({"state":")" + state + R"(","reason":")" + reason + R"(","updated_at":")" +
                                        util::format_rfc3339(at) + "\"}");
  }
  // Gives an empty string while no log exists, so that the searches in the tests need no separate
  // check for the file.
  std::string logged() { return fsys::exists(dir / "desktop-runtime-logs.json") ? testkit::read_file(dir / "desktop-runtime-logs.json") : ""; }

  // The state directory and the script's directory are kept apart. Each test gets a new fixture
  // and with it new directories.
  TempDir dir, bin;
};

// Follows one worker from the refusal to start without install.json to a confirmed stop, checking
// the marker files at each turn.
TEST_F(ScriptedWorker, StartStopAndMarkers) {
  auto agent = make();
  fsys::remove(dir / "install.json");
  EXPECT_EQ(agent->start().error().text(), "请先绑定此设备。");
  write_file(dir / "install.json", R"({"base_url":"https://p.example","tenant_id":"1"})");
  auto s = agent->start().value();
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.process_id);
  // No status.json has been written yet, so the state comes from the running child alone.
  EXPECT_EQ(s.state, "starting");
  EXPECT_TRUE(s.started_at && s.started_at->ends_with("+00:00"));
  EXPECT_TRUE(fsys::exists(dir / "desktop-run"));
  EXPECT_EQ(agent->start()->process_id, s.process_id) << "a running worker is not started twice";

  // The report is fresh but not "paused", and no job is recorded; the stop is expected to go
  // through all the same.
  fresh_report("busy", "等待 ComfyUI");
  ASSERT_TRUE(agent->stop(true).ok());
  EXPECT_FALSE(fsys::exists(dir / "desktop-run"));
  EXPECT_TRUE(fsys::exists(dir / "paused")) << "the next start runs with sharing off";
  EXPECT_NE(logged().find("agent_stopped"), std::string::npos);
  EXPECT_EQ(agent->status()->state, "stopped");
}

// Covers three reasons to refuse a stop, each with its own message: a job still in progress, a
// claim whose outcome is not confirmed, and a worker whose last report is too old to rely on.
TEST_F(ScriptedWorker, RefusedStopsKeepSharingPaused) {
  auto agent = make();
  ASSERT_TRUE(agent->start().ok());
  struct Case {
    std::string state_json;
    bool fresh_paused;
    std::string want;
  } cases[] = {
      {R"({"active":{"job":{"attempt_id":"a"},"phase":"submitted"}})", false,
       "已暂停新接单，接单服务进程仍在运行。当前任务或工作流检测完成后，可再次停止或退出。"},
      {R"({"claim_request_id":"c-1","active":{"job":{},"phase":"detached"}})", true,
       "上一次接单结果尚未确认。请恢复平台连接并开启接单完成确认，然后再停止或退出。"},
      {"{}", false, "已请求暂停新接单。接单服务正在确认状态，请稍后再停止或退出。"},
  };
  // One agent and one child serve all the cases, so each refusal must also leave the worker
  // running for the next.
  for (const auto& c : cases) {
    fsys::remove(dir / "paused");  // sharing on when the stop begins
    write_file(dir / "state.json", c.state_json);
    if (c.fresh_paused) {
      fresh_report("busy", "等待 ComfyUI");
    } else {
      // A report dated in the year 2000 cannot belong to the stop being tried, whatever state it
      // names.
      write_file(dir / "status.json", R"({"state":"ready","reason":"","updated_at":"2000-01-01T00:00:00Z"})");
    }
    auto stopped = agent->stop(true);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().text(), c.want);
    // As the refusal says: no new job is taken while the owner waits.
    EXPECT_TRUE(fsys::exists(dir / "paused")) << "sharing stays paused after a refused stop";
    EXPECT_TRUE(agent->status()->running);
  }
  // The owner can still leave: the child ends, the markers stay for the next launch.
  agent->force_exit();
  EXPECT_FALSE(agent->status()->running);
  EXPECT_TRUE(fsys::exists(dir / "desktop-run"));
}

// A stop is confirmed by two paused reports with different dates. They are written about 100 and
// 200 ms after the thread starts, and their dates lie roughly 600 ms apart (100 + 1000 against 200
// + 1500). The deadline of three seconds leaves ample room for both.
TEST_F(ScriptedWorker, TwoFreshPausedReportsConfirm) {
  auto agent = make(std::chrono::milliseconds(3000));
  ASSERT_TRUE(agent->start().ok());
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fresh_report("paused", "", 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fresh_report("paused", "", 1500);
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(agent->stop(true).ok());
  worker.join();
  // Accepting the first report would end the stop at about 100 ms. The bound is 190 and not 200
  // because the measurement begins slightly after the thread does.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(190));
}

// The child starts properly and exits at once with code 3, so start() succeeds and a later
// status() has to notice the exit.
TEST_F(ScriptedWorker, ChildThatExitsShowsAgentError) {
  write_file(bin / "worker", "#!/bin/sh\nexit 3\n");
  auto agent = make();
  ASSERT_TRUE(agent->start().ok());
  // Gives the child time to exit before the status is asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto s = agent->status().value();
  EXPECT_EQ(s.state, "agent_error");
  EXPECT_EQ(s.reason, "接单服务已退出（代码 3）。");
  // A second look at the same exit must not add another log entry.
  agent->status().value();
  std::string log = logged();
  // Equal first and last positions mean at most one match. They are also equal when there is none,
  // which the next check rules out.
  EXPECT_EQ(log.find("agent_exited"), log.rfind("agent_exited")) << "logged once";
  EXPECT_NE(log.find("agent_exited"), std::string::npos);
}

// With no child, a stop only clears the leftover desktop-run marker. It neither pauses sharing nor
// logs a stop.
TEST_F(ScriptedWorker, StopWithNothingRunning) {
  auto agent = make();
  write_file(dir / "desktop-run", "");
  ASSERT_TRUE(agent->stop_and_status().ok());
  EXPECT_FALSE(fsys::exists(dir / "desktop-run"));
  EXPECT_FALSE(fsys::exists(dir / "paused"));
  EXPECT_EQ(logged().find("agent_stopped"), std::string::npos);
}

// Goes through the switch in order: refused before the device is bound, then on, on again, and off
// with a broken state file.
TEST_F(ScriptedWorker, SharingSwitch) {
  auto agent = make();
  EXPECT_EQ(agent->set_sharing(true).error().text(), "设备绑定完成后才能开启共享。");
  // A device id in state.json is what makes the device count as bound.
  write_file(dir / "state.json", R"({"device_id":12})");
  EXPECT_TRUE(agent->set_sharing(true)->sharing);
  // Switching on what is already on succeeds but is not logged again, as the search below
  // confirms.
  EXPECT_TRUE(agent->set_sharing(true)->sharing);
  std::string log = logged();
  EXPECT_EQ(log.find("sharing_enabled"), log.rfind("sharing_enabled"));
  // Pausing needs only the marker, whatever the worker's files hold.
  write_file(dir / "state.json", "{broken");
  EXPECT_FALSE(agent->set_sharing(false).ok()) << "the status after it cannot be read";
  EXPECT_TRUE(fsys::exists(dir / "paused"));
  fsys::remove(dir / "install.json");
  write_file(dir / "state.json", "{}");
  // With install.json gone, pausing still succeeds and the returned status says the installation
  // is not configured.
  EXPECT_FALSE(agent->set_sharing(false)->configured);
}

// Each operation takes the lock itself, so one a caller starts without it
// still waits for the operation already running; the status only reads.
TEST_F(ScriptedWorker, EveryOperationWaitsForTheOneHoldingTheLock) {
  auto agent = make();
  write_file(dir / "state.json", R"({"device_id":12})");
  struct Case {
    const char* name;
    std::function<bool()> run;
  } cases[] = {
      {"start", [&] { return agent->start().ok(); }},
      {"stop", [&] { return agent->stop(true).ok(); }},
      {"stop and status", [&] { return agent->stop_and_status().ok(); }},
      {"sharing on", [&] { return agent->set_sharing(true).ok(); }},
      {"sharing off", [&] { return agent->set_sharing(false).ok(); }},
      {"binding", [&] { return agent->bind_device("https://p.example", "http://127.0.0.1:8188", "k", ApplicationId(7)).ok(); }},
  };
  // The cases share one agent, so each runs on whatever the one before it left behind.
  for (const auto& c : cases) {
    OperationHold held = agent->hold_operations();
    // Runs on its own thread while this one keeps the hold. The async policy is needed: a deferred
    // call would not start, and wait_for() would report deferred instead of timeout.
    auto done = std::async(std::launch::async, c.run);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout) << c.name;
    // Asked while the hold is still out, so it would be stuck here if it waited for the same lock.
    EXPECT_TRUE(agent->status().ok()) << c.name;
    held.unlock();
    // Only the finishing counts. Whether the operation succeeded is ignored, since the case is
    // about waiting.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    (void)done.get();
  }
  // Ends a worker that the cases may have left running.
  agent->stop_on_exit();
}

// Shows which file contents win in the status: a revoked device is "disabled" even with a job in
// progress, and a device id of "0" does not count as bound.
TEST_F(ScriptedWorker, StatusFields) {
  auto agent = make();
  write_file(dir / "state.json",
             R"({"revoked":true,"device_id":"0","active":{"job":{"attempt_id":5,"task_id":"t"},"phase":"leased","prompt_id":"p"}})");
  auto s = agent->status().value();
  EXPECT_EQ(s.state, "disabled");
  EXPECT_FALSE(s.bound);
  // The numeric attempt id 5 comes out as the text "5".
  EXPECT_EQ(to_json(s)["active_attempt"].dump(), R"({"attempt_id":"5","task_id":"t","phase":"leased","prompt_id":"p"})");
  // A job without an attempt id is not shown as an active attempt, although a phase is present.
  write_file(dir / "state.json", R"({"active":{"job":{},"phase":"leased","probe_revision":"r"}})");
  EXPECT_TRUE(to_json(agent->status().value())["active_attempt"].is_null());
  // Without install.json the status falls back to "unbound", the default ComfyUI address and a
  // null platform address.
  fsys::remove(dir / "install.json");
  auto unbound = to_json(agent->status().value());
  EXPECT_EQ(unbound["state"], "unbound");
  EXPECT_EQ(unbound["comfy_url"], "http://127.0.0.1:8188");
  EXPECT_TRUE(unbound["base_url"].is_null());
}

TEST_F(ScriptedWorker, ReportOfAnEarlierRunIsDroppedWhileCached) {
  // The child starts an hour ago by the supervisor's clock, so reports can
  // be dated before and after it and still be old enough to be cached.
  const auto now = std::chrono::system_clock::now();
  // Declared before the agent, which keeps a pointer to it, so it is destroyed after the agent.
  util::FakeClock clock(now - std::chrono::hours(1));
  AgentOptions o;
  o.state_dir = dir.path();
  o.program = bin / "worker";
  o.clock = &clock;
  DesktopAgent agent(o);
  ASSERT_TRUE(agent.start().ok());
  // Replaces status.json by a rename, so the agent meets either the old report or the whole new
  // one. Its updated_at is no date, which leaves the file's modification time to carry the age. A
  // failed ASSERT inside returns from the lambda only, not from the test.
  auto report_at = [&](const std::string& state, std::chrono::system_clock::duration age) {
    write_file(dir / "status.tmp", R"({"state":")" + state + R"(","reason":"","updated_at":"x"})");
    fsys::rename(dir / "status.tmp", dir / "status.json");
    std::error_code ec;
    fsys::last_write_time(dir / "status.json",
                          fsys::file_time_type::clock::now() - std::chrono::duration_cast<fsys::file_time_type::duration>(age),
                          ec);
    ASSERT_FALSE(ec);
  };
  struct Case {
    const char* state;
    std::chrono::minutes age;
    const char* shown;
  } cases[] = {
      {"ready", std::chrono::minutes(120), "starting"},  // written before this child started
      {"paused", std::chrono::minutes(30), "paused"},    // replaced since: the new report counts
      {"busy", std::chrono::minutes(180), "starting"},   // replaced again by an older one
  };
  // The child's start lies 60 minutes back. Reports aged 120 and 180 minutes are from before it
  // and leave the state at "starting"; the one aged 30 minutes is newer and is shown.
  for (const auto& c : cases) {
    report_at(c.state, c.age);
    for (int look = 0; look < 2; ++look) {  // the second look answers from the cache
      auto s = agent.status().value();
      EXPECT_EQ(s.state, c.shown) << c.state << ", look " << look;
      // The report's time is shown only when the report itself is used.
      EXPECT_EQ(s.updated_at.has_value(), std::string(c.shown) != "starting") << c.state;
    }
  }
  agent.stop_on_exit();
}

// Pairs the worker's raw reasons with the text shown to the owner. An empty reason gives no text,
// a component or model name is trimmed and placed at the end, a prefix that occurs twice is
// removed twice, and a prefix without a name gets a sentence of its own.
TEST(AgentReason, Translation) {
  // `asks` marks the words that tell the owner to do something.
  struct Case {
    std::string in;
    std::optional<std::string> want;
    bool asks = false;
  } cases[] = {
      {"", std::nullopt},
      {"HTTP 403", "平台拒绝了 接单服务请求，请检查设备绑定和接入权限。", true},
      {"HTTP 500", "接单服务暂未完成当前操作，稍后会重试。"},
      {"未开启任何可接单的工作流", "未开启任何可接单的工作流，请在工作流页开启已准备好的工作流。", true},
      {"installation ticket missing; download a new installer", "本机缺少安装票据，请重新提交设备绑定。", true},
      {"ComfyUI 环境已变更，等待重新检测", "本地推理环境已变更，正在重新校准。"},
      {"等待 ComfyUI", "本地算力推理环境正在初始化与预热中，请稍候。"},
      {"ComfyUI node unavailable: KSampler ", "本地推理环境缺少工作流所需的组件：KSampler"},
      {"ComfyUI node unavailable:", "本地推理环境缺少工作流所需的组件。"},
      {"ComfyUI model unavailable:ComfyUI model unavailable: a.ckpt", "本地推理环境缺少工作流所需的模型：a.ckpt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate_agent_reason(c.in), c.want) << c.in;
    EXPECT_EQ(agent_reason_asks_owner(c.in), c.asks) << c.in;
  }
}

// Names are cleaned when they are stored, not when they are read: what a file already holds is
// returned as it is, or refused if its shape is wrong.
TEST(ClaimableWorkflows, NormalisedOnWrite) {
  TempDir dir;
  AgentOptions o;
  o.state_dir = dir.path();
  DesktopAgent agent(o);
  EXPECT_TRUE(commands::get_claimable_workflows(agent)->empty());
  std::string max(64, 'x');
  // " b " and "b" become one entry, and so do the 64-character name and its copy with a leading
  // blank. The empty string and the ideographic space are dropped, as is the name of 65
  // characters. Case is kept, and the byte order puts "B" before "a".
  auto stored = commands::set_claimable_workflows(agent, {" b ", "b", "a", "", "\u3000", "B", max, max + "x", " " + max});
  EXPECT_EQ(stored->dump(), "[\"B\",\"a\",\"b\",\"" + max + "\"]");
  EXPECT_EQ(commands::get_claimable_workflows(agent)->dump(), stored->dump());
  // Unsorted and repeated names in the file come back unchanged.
  write_file(dir / "claimable-workflows.json", R"({"slugs":["z","a","z"]})");
  EXPECT_EQ(commands::get_claimable_workflows(agent)->dump(), R"(["z","a","z"])");
  // Each text is valid JSON with one defect: no slugs, a slug that is not a string, or a negative
  // time.
  for (const char* bad : {R"({})", R"({"slugs":[1]})", R"({"slugs":[],"updated_at":-1})"}) {
    write_file(dir / "claimable-workflows.json", bad);
    EXPECT_EQ(commands::get_claimable_workflows(agent).error().text(), "本地接单服务 状态文件无效。") << bad;
  }
}

// Each row has one bad argument among good ones, so its message shows which check refused it. An
// empty ComfyUI address is refused here, not replaced by the default. Among the application ids,
// "+" has no digits and 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can
// hold.
TEST(BindCommand, ArgumentChecks) {
  TempDir dir;
  AgentOptions o;
  o.state_dir = dir.path();
  DesktopAgent agent(o);
  struct Case {
    std::string base, key, app, comfy, want;
  } cases[] = {
      {"", "k", "1", "http://127.0.0.1:8188", "请输入有效的 HTTPS 平台 API 地址。"},
      {"https://p", "", "1", "http://127.0.0.1:8188", "请先在机主工作台保存平台地址与开发者 Key，或完成设备绑定，再访问云端服务。"},
      {"https://p", "k", "1", "http://10.0.0.1:8188", "ComfyUI 地址必须是本机回环地址，例如 http://127.0.0.1:8188。"},
      {"https://p", "k", "1", "", "ComfyUI 地址必须是本机回环地址，例如 http://127.0.0.1:8188。"},
      {"https://p", "k", "0", "http://127.0.0.1:8188", "请选择已通过审核的接入申请。"},
      {"https://p", "k", "+", "http://127.0.0.1:8188", "请选择已通过审核的接入申请。"},
      {"https://p", "k", "-1", "http://127.0.0.1:8188", "请选择已通过审核的接入申请。"},
      {"https://p", "k", "18446744073709551616", "http://127.0.0.1:8188", "请选择已通过审核的接入申请。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::bind_device(agent, c.base, c.key, c.app, c.comfy).error().text(), c.want) << c.app;
  }
  EXPECT_FALSE(fsys::exists(dir / "desktop-runtime-logs.json")) << "argument checks log nothing";
}

}  // namespace
}  // namespace tessarix::desktop_agent
