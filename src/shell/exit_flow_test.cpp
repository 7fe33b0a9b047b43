/*
 * Checks how closing the window, the tray menu and exit requests end the application or keep it
 * running. A table covers the pure close decision; the other tests drive the handlers with a fake
 * app that records exit requests, boxes and questions, and with a real DesktopAgent whose state is
 * files in a temporary folder. Flows started by a handler run as tasks, so wait_tasks comes before
 * their results are read. Notices and questions are queued for the main thread and appear only
 * after drain_main_thread. The last test uses a live child process.
 */
#include "src/shell/exit_flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/util/time.h"
#include "src/shell/neighbours.h"
#include "src/shell/studio_command.h"
#include "tests/desktop_doubles/fake_app.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop {
namespace {
namespace pd = platform::desktop;
namespace fs = std::filesystem;

TEST(DecideClose, KeepsTheWindowWhileTheWorkerMatters) {
  // Values follow the field order of CloseInputs: tray, lock free, status readable, running,
  // configured. Each of the last four is enough by itself to keep the window. For example, a taken
  // lock with a tray gives kHide, and the same without a tray gives kExitFlow.
  struct Case {
    CloseInputs in;
    CloseDecision want;
  } cases[] = {
      {{true, true, true, false, false}, CloseDecision::kClose},
      {{false, true, true, false, false}, CloseDecision::kClose},
      {{true, true, true, true, false}, CloseDecision::kHide},
      {{true, true, true, false, true}, CloseDecision::kHide},
      {{true, false, true, false, false}, CloseDecision::kHide},
      {{true, true, false, false, false}, CloseDecision::kHide},
      // No tray to hide to: the close runs the exit flow instead.
      {{false, true, true, false, true}, CloseDecision::kExitFlow},
      {{false, true, true, true, false}, CloseDecision::kExitFlow},
      {{false, false, true, false, false}, CloseDecision::kExitFlow},
      {{false, true, false, false, false}, CloseDecision::kExitFlow},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_close(c.in), c.want);
}

class ExitFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "agent-state");
    desktop_agent::AgentOptions o;
    o.state_dir = dir / "agent-state";
    agent = std::make_shared<DesktopAgent>(std::move(o));
    // The window handler and the exit flow both abort without a registered agent. The studio's
    // states are left out on purpose: FinalExitNeedsEveryState depends on their absence.
    app.states().manage(agent);
    window = std::make_shared<FakeWindow>("main");
    app.windows["main"] = window;
  }
  // Sends a close request for the main window and tells whether the handler held it back. False
  // means that the window may close; the fake window itself is not changed then.
  bool close_main() {
    bool prevent = false;
    on_window_event(app, {pd::WindowEventKind::kCloseRequested, "main", &prevent});
    return prevent;
  }
  testkit::TempDir dir;
  FakeApp app;
  std::shared_ptr<DesktopAgent> agent;
  std::shared_ptr<FakeWindow> window;
};

TEST_F(ExitFlowTest, CloseHidesAConfiguredDeviceAndClosesOtherwise) {
  EXPECT_FALSE(close_main());
  EXPECT_TRUE(window->visible);
  // The file's presence makes the agent report a configured device, even with an empty object in
  // it. Before that, nothing ran and nothing was configured, so the close went through.
  testkit::write_file(dir / "agent-state" / "install.json", "{}");
  EXPECT_TRUE(close_main());
  EXPECT_FALSE(window->visible);
}

// Without a tray a bound device is quit from its window: the close keeps
// the window and runs the exit flow, with the busy notice when it applies.
TEST_F(ExitFlowTest, WithoutATrayTheCloseRunsTheExitFlow) {
  app.tray_ok = false;
  testkit::write_file(dir / "agent-state" / "install.json", "{}");
  EXPECT_TRUE(close_main());
  // The handler only starts the flow. Its outcome can be read once the task has ended: no worker
  // runs, so the stop succeeds and the exit is requested with code 0.
  app.wait_tasks();
  EXPECT_TRUE(window->visible && !window->minimized);
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});

  app.exit_requests.clear();
  agent->operation_lock().lock();
  EXPECT_TRUE(close_main());
  // The lock is released only after the task has finished; released sooner, the flow could take it
  // and exit. No studio is registered here, so the flow does not wait for the lock but shows the
  // notice.
  app.wait_tasks();
  app.drain_main_thread();
  agent->operation_lock().unlock();
  EXPECT_TRUE(app.exit_requests.empty());
  ASSERT_EQ(app.boxes.size(), 1u);
  EXPECT_EQ(app.boxes[0].text, kBusyText);
  EXPECT_TRUE(window->visible);
}

TEST_F(ExitFlowTest, CloseDuringAnOperationHides) {
  agent->operation_lock().lock();
  EXPECT_TRUE(close_main());
  EXPECT_FALSE(window->visible);
  agent->operation_lock().unlock();
}

TEST_F(ExitFlowTest, OtherWindowsAndEventsAreIgnored) {
  // With this file a close of the main window would be held back, so prevent staying false shows
  // that the label and the event kind are what filter the two events.
  testkit::write_file(dir / "agent-state" / "install.json", "{}");
  bool prevent = false;
  on_window_event(app, {pd::WindowEventKind::kCloseRequested, "other", &prevent});
  on_window_event(app, {pd::WindowEventKind::kFocused, "main", &prevent});
  EXPECT_FALSE(prevent);
}

// A studio action waiting for an engine start holds the worker's lock for
// minutes: quitting stops that wait and exits, with no busy notice.
TEST_F(ExitFlowTest, QuittingEndsAStudioActionsWaitInsteadOfWaitingForIt) {
  auto host = std::make_shared<StudioHost>(dir / "studio", dir / "studio/state/local-api.json",
                                           studio::LocalApiSettings{}, std::nullopt, nullptr);
  app.states().manage(host);
  // The flow looks for a studio that is already open and sets the stop flag on it; with one that
  // was never opened it would show the busy notice instead.
  auto studio = host->open();
  ASSERT_TRUE(studio.ok()) << studio.error().chain();
  std::atomic<bool> holding{false};
  std::thread action([&] {
    std::lock_guard runtime(agent->operation_lock());
    StudioRuntimeHold hold;
    // Set only after both the lock and the hold are taken, so the flow cannot start before it
    // would find the studio holding the worker's lock.
    holding = true;
    // The engine's health wait, which the studio's stop flag ends.
    for (int i = 0; i < 2400 && !(*studio)->stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Left alone, the wait lasts 2400 × 100 ms, or four minutes. The flag ends it within about one
  // step of 100 ms, well inside the five seconds the flow allows for getting the lock.
  auto began = std::chrono::steady_clock::now();
  exit_flow(app);
  app.drain_main_thread();
  action.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_TRUE(app.boxes.empty());
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});
  host->shutdown();
}

TEST_F(ExitFlowTest, BusyOperationShowsTheNoticeAndKeepsRunning) {
  agent->operation_lock().lock();
  // Hidden first, so that the check below proves that the notice brings the window back.
  window->visible = false;
  exit_flow(app);
  app.drain_main_thread();
  agent->operation_lock().unlock();
  ASSERT_EQ(app.boxes.size(), 1u);
  EXPECT_EQ(app.boxes[0].title, "接单服务仍在运行");
  EXPECT_EQ(app.boxes[0].text, "接单服务正在处理另一项操作，请稍后再退出。");
  EXPECT_TRUE(app.boxes[0].has_parent);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(app.exit_requests.empty());
}

TEST_F(ExitFlowTest, NoticeAfterTheWindowIsGoneHasNoParent) {
  // Without the window there is nothing to show and no parent to give, yet the notice must still
  // appear.
  app.windows.clear();
  notify_agent_still_running(app, "x");
  app.drain_main_thread();
  ASSERT_EQ(app.boxes.size(), 1u);
  EXPECT_FALSE(app.boxes[0].has_parent);
}

TEST_F(ExitFlowTest, SuccessfulStopExitsWithZeroAndKeepsTheRunMarker) {
  testkit::write_file(dir / "agent-state" / "desktop-run", "");
  exit_flow(app);
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});
  // The next launch starts the worker again.
  EXPECT_TRUE(std::filesystem::exists(dir / "agent-state" / "desktop-run"));
  // The flow's hold ends when it returns, also on the path that exits.
  EXPECT_TRUE(agent->operation_lock().try_lock());
  agent->operation_lock().unlock();
}

TEST_F(ExitFlowTest, TrayMenu) {
  ASSERT_TRUE(build_tray(app).ok());
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->id, "desktop-agent");
  EXPECT_EQ(app.tray->tooltip, "Tessarin");
  ASSERT_EQ(app.tray->menu.size(), 2u);
  EXPECT_EQ(app.tray->menu[0].id, "show-agent");
  EXPECT_EQ(app.tray->menu[0].text, "打开Tessarin");
  EXPECT_EQ(app.tray->menu[1].id, "exit-agent");
  EXPECT_EQ(app.tray->menu[1].text, "退出Tessarin");

  window->visible = false;
  // Hidden and minimised together, so the show entry has to undo both and then take the focus. The
  // unknown id before it must change nothing.
  window->minimized = true;
  app.tray->on_menu(app, "something-else");
  EXPECT_FALSE(window->visible);
  app.tray->on_menu(app, "show-agent");
  EXPECT_TRUE(window->visible && !window->minimized && window->focused);
  app.tray->on_menu(app, "exit-agent");
  app.wait_tasks();
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});
}

TEST_F(ExitFlowTest, ExitRequestsWithoutACodeGoThroughTheExitFlow) {
  bool prevent = false;
  on_run_event(app, {pd::RunEventKind::kExitRequested, std::nullopt, &prevent});
  EXPECT_TRUE(prevent);
  app.wait_tasks();
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});
  prevent = false;
  // A code of 0 still counts as a code, unlike an absent one. This is the request the exit flow
  // makes at its end; holding it back would start the flow again and the program would not finish.
  on_run_event(app, {pd::RunEventKind::kExitRequested, 0, &prevent});
  EXPECT_FALSE(prevent);
}

// A signal while the data folder's error or the migration is on screen:
// nothing is set up, so the program ends at once instead of running an
// exit flow that has no worker supervisor.
TEST(ExitBeforeSetup, EndsTheProgramAtOnce) {
  // No state is registered, so the handler finds no agent. It still prevents the default exit,
  // then ends the program directly without making an exit request.
  FakeApp app;
  bool prevent = false;
  on_run_event(app, {pd::RunEventKind::kExitRequested, std::nullopt, &prevent});
  app.wait_tasks();
  EXPECT_TRUE(prevent);
  EXPECT_EQ(app.immediate_exits, std::vector<int>{0});
  EXPECT_TRUE(app.exit_requests.empty());
}

TEST_F(ExitFlowTest, FinalExitNeedsEveryState) {
  // The death check runs its statement in a child process, so this app is unchanged afterwards and
  // can be given the two missing states. The second call passes by returning.
  EXPECT_DEATH(on_run_event(app, {pd::RunEventKind::kExit, 0, nullptr}), "registers every state");
  app.states().manage(std::make_shared<StudioAgent>());
  app.states().manage(std::make_shared<StudioHost>(dir / "studio", dir / "s.json", LocalApiSettings{}, std::nullopt,
                                                   WorkerActivityProbe{}));
  on_run_event(app, {pd::RunEventKind::kExit, 0, nullptr});
}

// The exit flow against a stand-in worker child that only stays alive; the
// test writes the worker's files for it.
TEST(ExitFlowWorker, StopsTheWorkerKeepingItsRunMarkerOrStaysWithTheStopsText) {
  // The three rows are a stop that succeeds, a refused stop where the owner stays, and the same
  // refusal where the owner exits anyway. A null refusal marks the row in which no question may be
  // asked.
  struct Case {
    const char* state_json;
    const char* reason;  // of a fresh status report
    bool force;  // the owner's answer when the stop is refused
    bool exits;
    const char* refusal;
  } cases[] = {
      {"{}", "等待 ComfyUI", false, true, nullptr},
      {R"({"active":{"job":{"attempt_id":"a"},"phase":"submitted"}})", "等待 ComfyUI", false, false,
       "已暂停新接单，接单服务进程仍在运行。当前任务或工作流检测完成后，可再次停止或退出。"},
      {R"({"active":{"job":{"attempt_id":"a"},"phase":"submitted"}})", "等待 ComfyUI", true, true,
       "已暂停新接单，接单服务进程仍在运行。当前任务或工作流检测完成后，可再次停止或退出。"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    fs::path state = dir / "agent-state";
    // With exec the shell becomes the sleep process, so ending the agent's child leaves no second
    // process behind.
    testkit::write_file(dir / "worker", "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(dir / "worker", fs::perms::owner_all);
    testkit::write_file(state / "install.json", R"({"base_url":"https://p.example","tenant_id":"1"})");
    desktop_agent::AgentOptions o;
    o.state_dir = state;
    o.program = dir / "worker";
    // A refused stop lasts until this deadline, so it is kept short for the test.
    o.stop_deadline = std::chrono::milliseconds(300);
    o.stop_poll = std::chrono::milliseconds(20);
    auto agent = std::make_shared<DesktopAgent>(std::move(o));
    FakeApp app;
    app.answer = c.force;
    app.states().manage(agent);
    app.windows["main"] = std::make_shared<FakeWindow>("main");
    ASSERT_TRUE(agent->start().ok());
    testkit::write_file(state / "state.json", c.state_json);
    // Dated one second ahead, so the report is later than the worker's start just above.
    auto at = std::chrono::system_clock::now() + std::chrono::seconds(1);
    testkit::write_file(state / "status.json", std::string(R"({"state":"busy","reason":")") + c.reason +
                                                   R"(","updated_at":")" + util::format_rfc3339(at) + "\"}");

    // Called directly, the flow has finished its stop when it returns. After a refusal the
    // question is only queued, and draining the main thread asks it and applies the owner's
    // answer.
    exit_flow(app);
    app.drain_main_thread();
    EXPECT_TRUE(fs::exists(state / "desktop-run")) << "the next launch starts the worker again";
    EXPECT_TRUE(agent->operation_lock().try_lock()) << "the flow releases the lock";
    agent->operation_lock().unlock();
    EXPECT_EQ(app.exit_requests, c.exits ? std::vector<int>{0} : std::vector<int>{});
    if (!c.refusal) {
      EXPECT_TRUE(app.questions.empty());
      EXPECT_FALSE(agent->status()->running);
      EXPECT_TRUE(fs::exists(state / "paused")) << "the worker comes back with sharing off";
      continue;
    }
    ASSERT_EQ(app.questions.size(), 1u);
    EXPECT_EQ(app.questions[0].title, "接单服务仍在运行");
    EXPECT_EQ(app.questions[0].text, std::string(c.refusal) + kForceExitQuestion);
    EXPECT_TRUE(app.questions[0].has_parent);
    EXPECT_TRUE(fs::exists(state / "paused")) << "a refused stop keeps sharing paused, as it says";
    // Holds even when the owner chose to exit: that only requests the exit. The fake app does not
    // go on to the final exit event, so the test makes the agent's last call itself.
    EXPECT_TRUE(agent->status()->running);
    // The final exit ends the child; a forced exit leaves the markers alone.
    agent->stop_on_exit();
    EXPECT_FALSE(agent->status()->running);
    EXPECT_TRUE(fs::exists(state / "desktop-run"));
  }
}

}  // namespace
}  // namespace tessarix::desktop
