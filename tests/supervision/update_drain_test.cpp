// The update's drain against the real worker: a platform job that runs is
// never cut off unless the owner asked for an immediate install, sharing
// is paused while the job finishes, and the next start shares again.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <sstream>

#include "core/util/sha256.h"
#include "platform/paths/paths.h"
#include "src/shell/startup.h"
#include "src/updater/update_task.h"
#include "tests/supervision/live_worker.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::supervision {
namespace {

namespace fs = std::filesystem;
namespace commands = desktop_agent::commands;
using Clock = std::chrono::steady_clock;
using updater::AppUpdateState;

// Runs the real update task on a second thread against the live worker. The callbacks record
// stages and exit codes under mu, and a recording installer writes down its arguments, so a test
// can act in the middle of a drain and check the order of things afterwards.
class UpdateDrain : public SupervisedWorker {
 protected:
  void SetUp() override {
    SupervisedWorker::SetUp();
    // The folder name has a space in it, so the check of the installer's arguments also shows that
    // the path arrives in one piece.
    desktop_program = dir / "Tessarix App" / "tessarix";
    // The install folder handed to the installer is derived from this path, which keeps it inside
    // the test's own directory.
    platform::set_executable_path_override(desktop_program);
    installer = FakePlatform::recording_installer(args_file());
    platform.set_installer(installer);
  }
  void TearDown() override {
    // The task's callbacks use this fixture and its agent, so it must end before either is torn
    // down. After finished() the future is no longer valid and there is nothing to wait for.
    if (task.valid()) task.wait();
    // The override outlives the fixture unless it is cleared, and would carry over into the next
    // test.
    platform::set_executable_path_override(std::nullopt);
    SupervisedWorker::TearDown();
  }

  fs::path updates_dir() const { return dir / "updates"; }
  fs::path args_file() const { return dir / "installer-args"; }
  fs::path flag() const { return updates_dir() / updater::kRestoreSharingFlag; }
  bool marker(const char* name) const { return fs::exists(state_dir() / name); }

  void start_update(bool force_now) {
    updater::UpdateServices s;
    s.agent = agent.get();
    s.emit = [this](const AppUpdateState& st) {
      std::function<void(const AppUpdateState&)> hook;
      {
        std::lock_guard lock(mu);
        events.emplace_back(Clock::now(), st);
        // The hook is copied under the lock but called after it is released. A hook that used
        // of_stage() would otherwise lock mu twice on one thread and hang.
        hook = on_event;
      }
      if (hook) hook(st);
    };
    // Records the code in place of ending the test process.
    s.exit_app = [this](int code) {
      std::lock_guard lock(mu);
      exits.push_back(code);
    };
    s.studio_idle = [this]() -> Status {
      // A value of 2 gives two busy answers and then idle, so the number sets how many passes the
      // drain has to wait.
      if (studio_busy_passes.load() <= 0) return ok_status();
      --studio_busy_passes;
      return Error("AI Studio 正在占用本机运行环境。");
    };
    // The services are copied into the task because the local variable is gone once this method
    // returns. The async policy starts a thread at once; a deferred task would not run until
    // get().
    task = std::async(std::launch::async, [this, s, force_now] {
      // The digest is taken from the installer the platform serves, so the download matches unless
      // a test changes the file later.
      return updater::run_update_task(updates, s,
                                      {platform.installer_url(), util::sha256_hex(installer), "1.3.0", force_now});
    });
  }

  // The events of one stage, with the moment each was sent.
  std::vector<std::pair<Clock::time_point, AppUpdateState>> of_stage(const std::string& stage) {
    // Returns copies made under the lock, as the task's thread may append to the list, and move
    // its elements, at the same time.
    std::lock_guard lock(mu);
    std::vector<std::pair<Clock::time_point, AppUpdateState>> out;
    for (const auto& e : events)
      if (e.second.stage == stage) out.push_back(e);
    return out;
  }

  Status finished() {
    // Running past 30 s only records a failure; get() then still blocks until the task ends. It
    // also empties the future, so call this once for each start_update().
    EXPECT_EQ(task.wait_for(30s), std::future_status::ready) << "the update ends";
    return task.get();
  }

  std::vector<std::string> installer_args() {
    // The installer may still be writing after the task has ended, hence the wait. An empty result
    // means that no file appeared within 5 s.
    if (!eventually([&] { return fs::exists(args_file()); }, 5s)) return {};
    std::vector<std::string> out;
    std::istringstream in(testkit::read_file(args_file()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Keeps the log's own order, since these events are only counted.
  std::vector<std::string> logged_events() {
    std::vector<std::string> out;
    auto logs = commands::get_runtime_logs(*agent);
    if (!logs.ok()) return {"error: " + logs.error().text()};
    for (const auto& e : *logs) out.push_back(e["event"].get<std::string>());
    return out;
  }
  int logged(const std::string& event) {
    auto all = logged_events();
    return static_cast<int>(std::count(all.begin(), all.end(), event));
  }

  pid_t worker_pid() {
    auto s = agent->status();
    return s.ok() && s->process_id ? static_cast<pid_t>(*s->process_id) : 0;
  }
  // The test for a positive pid comes first because kill() gives zero and negative values a
  // process group meaning.
  static bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

  // A platform job the worker is running and ComfyUI holds.
  void job_running() {
    comfy.hold(true);
    platform.queue_job(FakePlatform::job("a1", FakeComfy::sample_prompt(), "9"));
    ASSERT_TRUE(eventually([&] { return disk_phase() == "submitted"; })) << "the worker runs the job";
  }

  // The application's next start: the worker comes back as its run marker
  // says, then the restore flag is consumed.
  void next_start() {
    // The update task holds a plain pointer to the old agent, so call this only after finished().
    agent->stop_on_exit();
    agent = make_agent();
    (void)desktop::autostart_worker(*agent);
    desktop::restore_sharing_after_update(*agent, updates_dir());
  }

  fs::path desktop_program;  // where the updated application is installed
  std::string installer;
  // Uses the same folder as updates_dir(), where the download and the restore flag are looked for.
  updater::AppUpdater updates{dir / "updates"};
  std::future<Status> task;
  // Guards events, exits and the copy of on_event, which the task's thread uses while the test
  // reads.
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, AppUpdateState>> events;
  std::vector<int> exits;
  std::atomic<int> studio_busy_passes{0};
  // Set it before start_update(), since the assignment itself does not take the lock.
  std::function<void(const AppUpdateState&)> on_event;
};

TEST_F(UpdateDrain, WaitsForTheRunningJobThenInstallsAndSharingComesBack) {
  bind_and_register();
  share();
  job_running();
  pid_t pid = worker_pid();
  start_update(false);

  // Two events are needed because the spacing between passes is measured below.
  ASSERT_TRUE(eventually([&] { return of_stage("draining").size() >= 2; }, 10s)) << "the drain waits";
  auto draining = of_stage("draining");
  EXPECT_EQ(draining[0].second.message,
            "新版 v1.3.0 已下载就绪，已暂停接新单；正在等待当前任务（task-a1）验收完成后自动升级，不会丢单...");
  EXPECT_EQ(draining[0].second.percent, 100u);
  auto gap = draining[1].first - draining[0].first;
  // Passes come about two seconds apart: events at 10.0 s and 12.0 s give 2000 ms, inside both
  // bounds.
  EXPECT_GE(gap, 1900ms);
  EXPECT_LE(gap, 3s);
  // The flag remembers that sharing was on, since the paused marker alone cannot tell the update's
  // pause from the owner's.
  EXPECT_EQ(testkit::read_file(flag()), "1");
  EXPECT_TRUE(marker("paused")) << "no new job is taken meanwhile";
  EXPECT_EQ(logged("update_drain_started"), 1);
  EXPECT_TRUE(of_stage("installing").empty());
  EXPECT_EQ(disk_phase(), "submitted") << "the job is untouched";
  updater::UpdateServices other;
  other.agent = agent.get();
  other.emit = [](const AppUpdateState&) {};
  // The digest is wrong and two services are unset, but the busy check refuses the call before any
  // of them is used.
  EXPECT_EQ(updater::run_update_task(updates, other, {platform.installer_url(), "00", "9", true}).error().text(),
            updater::kUpdateBusyText)
      << "a second update waits for none: the first one holds the flag through its drain";

  comfy.release();
  ASSERT_TRUE(eventually([&] { return disk_phase().empty(); })) << "the job ends";
  // Taken when the test sees the empty phase, which starts the limit below: one pass of about two
  // seconds plus some slack.
  auto cleared = Clock::now();
  Status s = finished();
  ASSERT_TRUE(s.ok()) << s.error().chain();
  EXPECT_EQ(platform.completion_count("a1"), 1) << "the platform got its result";
  auto installing = of_stage("installing");
  ASSERT_EQ(installing.size(), 2u);
  EXPECT_LE(installing[0].first - cleared, 2500ms) << "within one pass of the job's end";
  EXPECT_EQ(logged("update_drain_started"), 1) << "later passes only report";

  EXPECT_EQ(installer_args(), (std::vector<std::string>{"/S", "/D=" + desktop_program.parent_path().string()}));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(eventually([&] { return gone(pid); })) << "the worker was stopped";
  // Unlike a stop the owner asks for, which removes this marker, the update leaves it for the next
  // start to read.
  EXPECT_TRUE(marker("desktop-run")) << "the updated application starts the worker again";

  next_start();
  EXPECT_FALSE(fs::exists(flag()));
  auto st = agent->status();
  ASSERT_TRUE(st.ok()) << st.error().chain();
  EXPECT_TRUE(st->running);
  EXPECT_TRUE(st->sharing) << "sharing is back on after the update";
  EXPECT_EQ(logged("update_sharing_restored"), 1);
}

TEST_F(UpdateDrain, SharingTheOwnerHadPausedStaysPaused) {
  bind_and_register();
  share();
  job_running();
  ASSERT_TRUE(commands::set_sharing(*agent, false).ok());
  start_update(false);
  ASSERT_TRUE(eventually([&] { return !of_stage("draining").empty(); }, 10s));
  // Without the flag the next start has nothing to restore, which is how the owner's pause
  // survives the update.
  EXPECT_FALSE(fs::exists(flag()));
  EXPECT_EQ(logged("update_drain_started"), 0);

  comfy.release();
  Status s = finished();
  ASSERT_TRUE(s.ok()) << s.error().chain();
  EXPECT_EQ(platform.completion_count("a1"), 1);
  EXPECT_EQ(installer_args().size(), 2u);
  EXPECT_FALSE(fs::exists(flag()));

  next_start();
  auto st = agent->status();
  ASSERT_TRUE(st.ok()) << st.error().chain();
  EXPECT_FALSE(st->sharing);
  EXPECT_EQ(logged("update_sharing_restored"), 0);
}

TEST_F(UpdateDrain, AnIdleSharingWorkerSharesAgainAfterTheUpdate) {
  bind_and_register();
  share();
  start_update(false);
  Status s = finished();
  ASSERT_TRUE(s.ok()) << s.error().chain();
  // An idle worker gives the first pass nothing to wait for, so neither the draining stage nor its
  // log event appears.
  EXPECT_TRUE(of_stage("draining").empty()) << "nothing to wait for";
  EXPECT_EQ(logged("update_drain_started"), 0);
  EXPECT_EQ(installer_args().size(), 2u);
  // The stop paused sharing on its way; the flag brings it back.
  EXPECT_EQ(testkit::read_file(flag()), "1");
  EXPECT_TRUE(marker("desktop-run"));

  next_start();
  auto st = agent->status();
  ASSERT_TRUE(st.ok()) << st.error().chain();
  EXPECT_TRUE(st->sharing);
}

TEST_F(UpdateDrain, StudioWorkAloneAlsoHoldsTheInstallBack) {
  bind_and_register();
  share();
  studio_busy_passes = 2;
  start_update(false);
  Status s = finished();
  ASSERT_TRUE(s.ok()) << s.error().chain();
  auto draining = of_stage("draining");
  // One event for each busy answer; the third pass finds the studio idle and goes on to install.
  ASSERT_EQ(draining.size(), 2u);
  EXPECT_EQ(draining[0].second.message, "新版 v1.3.0 已下载就绪，正在等待本机当前推理任务完成后自动升级...");
  EXPECT_EQ(testkit::read_file(flag()), "1") << "sharing was on: it is paused for the wait and restored after";
  EXPECT_EQ(logged("update_drain_started"), 1);
  EXPECT_EQ(installer_args().size(), 2u);
}

// An installer that changed during the drain ends the update before the
// worker is stopped, and sharing is on again as the owner had it.
TEST_F(UpdateDrain, AnInstallerChangedDuringTheDrainLeavesSharingAsItWas) {
  bind_and_register();
  share();
  pid_t pid = worker_pid();
  studio_busy_passes = 2;
  std::atomic<bool> changed{false};
  on_event = [&](const AppUpdateState& st) {
    // The exchange lets only the first draining event rewrite the file. That is after the download
    // was accepted, so only a second digest check before the install can notice it.
    if (st.stage == "draining" && !changed.exchange(true))
      testkit::write_file(updates_dir() / "tessarix-update-1.3.0.exe", "#!/bin/sh\nexit 0\n");
  };
  start_update(false);
  Status s = finished();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), updater::kBadDigestText);
  EXPECT_TRUE(of_stage("installing").empty());
  auto st = agent->status();
  ASSERT_TRUE(st.ok()) << st.error().chain();
  EXPECT_TRUE(st->sharing) << "sharing is on again at once";
  EXPECT_EQ(worker_pid(), pid) << "the worker was not stopped";
  // Sharing was already restored in this run; a flag left behind could turn it on again later
  // against the owner's wish.
  EXPECT_FALSE(fs::exists(flag())) << "the next start has nothing to restore";
  EXPECT_TRUE(exits.empty());
  EXPECT_FALSE(fs::exists(args_file()));
}

TEST_F(UpdateDrain, ForceNowGoesAheadAtOnce) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "a job running" : "no job");
    if (!busy) {
      bind_and_register();
      share();
    } else {
      // The worker again, for the next case.
      next_start();
      // The first pass ended with no run marker, so next_start() has no worker to bring back and
      // this call starts one.
      ASSERT_TRUE(agent->start().ok());
      share();
      // The same updater runs twice in this process, so the first run is closed before the second
      // begins.
      updates.end();
      // Without this, installer_args() would find the first run's file and return before the
      // second installer had written its own.
      fs::remove(args_file());
      // The lock lasts to the end of this branch and is free again before the next task sends
      // events.
      std::lock_guard lock(mu);
      events.clear();
      exits.clear();
    }
    if (busy) job_running();
    pid_t pid = worker_pid();
    start_update(true);
    Status s = finished();
    ASSERT_TRUE(s.ok()) << s.error().chain();
    EXPECT_TRUE(of_stage("draining").empty());
    EXPECT_FALSE(fs::exists(flag()));
    EXPECT_EQ(of_stage("installing").size(), 2u);
    EXPECT_EQ(installer_args().size(), 2u);
    EXPECT_TRUE(eventually([&] { return gone(pid); })) << "the worker is ended either way";
    // A stop that succeeded forgets the worker; one refused for the running
    // job leaves the run marker, and the job is cut off.
    EXPECT_EQ(marker("desktop-run"), busy);
    if (busy) {
      // The job was still held when the worker ended, so the platform got no result for it.
      EXPECT_EQ(platform.completion_count("a1"), 0);
      comfy.release();
    }
  }
}

}  // namespace
}  // namespace tessarix::supervision
