// Stopping the real worker: the stop pauses sharing and ends the process
// only once the worker's files show it idle, with every claim confirmed.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/util/time.h"
#include "src/agent/markers.h"
#include "tests/supervision/live_worker.h"

namespace tessarix::supervision {
namespace {

namespace commands = desktop_agent::commands;

// Both refusal texts are compared word for word with the error of stop_agent(), which is how the
// tests tell a running job from an unsettled claim.
constexpr const char* kJobStillRunning =
    "已暂停新接单，接单服务进程仍在运行。当前任务或工作流检测完成后，可再次停止或退出。";
constexpr const char* kClaimUnconfirmed =
    "上一次接单结果尚未确认。请恢复平台连接并开启接单完成确认，然后再停止或退出。";

// Adds helpers that look at the worker from outside, through its marker files, state file, process
// id and lock, so that the tests need not rely on the stop's own answer alone.
class WorkerStop : public SupervisedWorker {
 protected:
  bool marker(const char* name) { return std::filesystem::exists(state_dir() / name); }

  // Reads the worker's file rather than asking the agent. An unreadable or absent file gives the
  // same empty string as no pending claim.
  std::string pending_claim() {
    auto state = desktop_agent::read_state_json(state_dir() / "state.json");
    if (!state.ok() || !*state) return "";
    return (*state)->claim_request_id;
  }

  // Runtime-log events, oldest first.
  std::vector<std::string> logged_events() {
    std::vector<std::string> out;
    auto logs = commands::get_runtime_logs(*agent);
    // The error becomes the only entry, so a check of the last event fails and prints its text.
    if (!logs.ok()) return {"error: " + logs.error().text()};
    // Inserting at the front turns the log's order round: entries c, b, a come out as a, b, c, and
    // back() is then the latest event.
    for (const auto& e : *logs) out.insert(out.begin(), e["event"].get<std::string>());
    return out;
  }

  // The tracked worker's pid, while one runs.
  pid_t worker_pid() {
    auto s = agent->status();
    if (!s.ok() || !s->process_id) return 0;
    return static_cast<pid_t>(*s->process_id);
  }

  // The worker process has ended and released its lock.
  void expect_worker_gone(pid_t pid) {
    // Zero has to be ruled out first, because kill(0, 0) asks about the caller's own process group
    // and would succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH means it is gone,
    // while EPERM would mean it is there. A child that ended but was not reaped still counts as
    // existing.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "process " << pid << " still exists";
    auto held = desktop_agent::is_agent_running(state_dir());
    ASSERT_TRUE(held.ok()) << held.error().chain();
    EXPECT_FALSE(*held) << "the worker's lock is free";
    auto s = agent->status();
    ASSERT_TRUE(s.ok()) << s.error().chain();
    EXPECT_FALSE(s->running);
  }

  // Success comes back as the empty string, so one comparison covers both outcomes; the time is
  // written in either case.
  std::string timed_stop(std::chrono::milliseconds* took) {
    auto began = std::chrono::steady_clock::now();
    auto stopped = commands::stop_agent(*agent);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    return stopped.ok() ? "" : stopped.error().text();
  }
};

TEST_F(WorkerStop, RefusedWhileAJobRunsAndDoneOnceItIsConfirmed) {
  bind_and_register();
  share();
  comfy.hold(true);
  platform.queue_job(FakePlatform::job("a1", FakeComfy::sample_prompt(), "9"));
  ASSERT_TRUE(eventually([&] { return disk_phase() == "submitted"; })) << "the worker runs the job";
  pid_t pid = worker_pid();

  // Whether the owner shared or had paused, a refused stop keeps sharing
  // paused, as its text says: no new job while the owner waits.
  for (bool owner_paused : {false, true}) {
    // The first refusal has already paused sharing when the second pass begins, so that pass adds
    // the owner's own pause on top.
    SCOPED_TRACE(owner_paused ? "owner had paused" : "owner was sharing");
    if (owner_paused) {
      ASSERT_TRUE(commands::set_sharing(*agent, false).ok());
    }
    std::chrono::milliseconds took{};
    EXPECT_EQ(timed_stop(&took), kJobStillRunning);
    EXPECT_LT(took, 4s) << "refused at once, well before the 8 s deadline";
    EXPECT_TRUE(marker("paused"));
    EXPECT_TRUE(marker("desktop-run")) << "a refused stop does not forget the worker";
    EXPECT_EQ(worker_pid(), pid) << "the worker keeps running";
  }
  EXPECT_EQ(disk_phase(), "submitted") << "the job is untouched";

  comfy.release();
  // Both conditions are needed: the platform may hold the result while the worker's state file
  // still names a phase, and the stop goes by the worker's files.
  ASSERT_TRUE(eventually([&] { return platform.completion_count("a1") == 1 && disk_phase().empty(); }))
      << "the platform confirms the result";
  std::chrono::milliseconds took{};
  EXPECT_EQ(timed_stop(&took), "");
  expect_worker_gone(pid);
  EXPECT_TRUE(marker("paused"));
  EXPECT_FALSE(marker("desktop-run"));
  auto events = logged_events();
  // One failure for each pass of the loop above; the successful stop adds none.
  EXPECT_EQ(std::count(events.begin(), events.end(), "agent_stop_failed"), 2);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "agent_stopped");
}

TEST_F(WorkerStop, WaitsForAnUnconfirmedClaimUntilThePlatformAnswers) {
  constexpr auto kDeadline = 1500ms;
  // This stop has to wait out its whole deadline, so a short one keeps the test quick. The agent
  // is replaced before the worker is set up, so that the worker belongs to the new one.
  agent = make_agent(nullptr, kDeadline);
  bind_and_register();
  // 1 << 20 is 1,048,576 failures, far more than the test can use up, so claims fail until
  // clear_faults().
  platform.fail_next("/jobs/claim", testkit::Reply::json(503, R"({"code":503,"msg":"unavailable"})"), 1 << 20);
  ASSERT_TRUE(commands::set_sharing(*agent, true).ok());
  std::string kept;
  ASSERT_TRUE(eventually([&] {
    kept = pending_claim();
    // Two requests show that the worker has already retried, while kept holds the id from the
    // latest look at the state file.
    return !kept.empty() && platform.server().requests_to("/api/agent/v1/jobs/claim").size() >= 2;
  })) << "the worker claims and gets no answer";
  pid_t pid = worker_pid();

  std::chrono::milliseconds took{};
  ASSERT_EQ(timed_stop(&took), kClaimUnconfirmed);
  EXPECT_GE(took, kDeadline) << "the worker confirmed its pause; the claim kept the stop waiting";
  EXPECT_EQ(pending_claim(), kept) << "the paused worker keeps its claim";
  EXPECT_TRUE(marker("paused")) << "sharing stays paused; the paused worker settles the claim itself";
  EXPECT_EQ(worker_pid(), pid);

  platform.clear_faults();
  ASSERT_TRUE(eventually([&] { return !platform.claims().empty(); })) << "the platform answers again";
  // The same id shows that the worker repeated its old request instead of opening a second claim.
  EXPECT_EQ(platform.claims().front()["request_id"], kept) << "the claim is retried under its own id";
  EXPECT_TRUE(marker("paused"));
  EXPECT_EQ(timed_stop(&took), "");
  expect_worker_gone(pid);
  EXPECT_TRUE(pending_claim().empty());
}

TEST_F(WorkerStop, IdleWorkerStopsAfterConfirmingItsPause) {
  bind_and_register();
  share();
  pid_t pid = worker_pid();
  // Counted before the stop, so that the last heartbeat checked below is known to be a newer one.
  std::size_t before = platform.heartbeats().size();
  // A slow platform: the worker's pause is confirmed only by the report of
  // the round after the heartbeat that told the platform.
  constexpr auto kHeartbeatReply = 400ms;
  platform.set_reply_delay("/heartbeat", kHeartbeatReply);

  std::chrono::milliseconds took{};
  EXPECT_EQ(timed_stop(&took), "");
  EXPECT_GE(took, kHeartbeatReply) << "the worker was stopped before the platform answered its pause";
  expect_worker_gone(pid);
  EXPECT_TRUE(marker("paused")) << "the next start runs with sharing off";
  EXPECT_FALSE(marker("desktop-run"));

  // The worker reported its pause after the stop asked for it, and told
  // the platform before it ended.
  auto report = desktop_agent::read_status_json(state_dir() / "status.json");
  // The read can succeed and still hold no report, so both layers are checked before the report is
  // used.
  ASSERT_TRUE(report.ok() && *report);
  EXPECT_EQ((*report)->state, "paused");
  auto reported = util::parse_rfc3339((*report)->updated_at);
  ASSERT_TRUE(reported.ok()) << (*report)->updated_at;
  // The marker's modification time stands for the moment the stop asked for the pause. It is
  // converted to system time because the report's timestamp is on that clock.
  auto asked = std::filesystem::last_write_time(state_dir() / "paused");
  auto asked_at = std::chrono::file_clock::to_sys(asked);
  EXPECT_GE(*reported, asked_at);
  auto beats = platform.heartbeats();
  ASSERT_GT(beats.size(), before);
  // The last heartbeat must carry the pause; an earlier one may still say that sharing is on.
  EXPECT_EQ(beats.back()["sharing"], false);

  auto events = logged_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "agent_stopped");
  EXPECT_EQ(std::count(events.begin(), events.end(), "agent_stop_failed"), 0);
}

}  // namespace
}  // namespace tessarix::supervision
