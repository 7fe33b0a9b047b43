// The one running turn: claims, stop, approvals and shutdown.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/errors/system_error.h"
#include "src/studio_agent/registry.h"
#include "tests/studio_agent_doubles/agent_fixture.h"

namespace tessarix::studio_agent {
namespace {
using testing::AgentFixture;
using namespace std::chrono_literals;

// The two ids differ in their first character only, so a comparison that looked at less than the
// whole id could confuse them.
const std::string kA = "0b6c2d1e-8f1a-4c3b-9d2e-1f2a3b4c5d6e";
const std::string kB = "1b6c2d1e-8f1a-4c3b-9d2e-1f2a3b4c5d6e";

TEST(AgentRegistry, AStoppedRunIsNeverMistakenForASystemError) {
  // A permission error once carried the stopped run's kind.
  for (int err = 1; err < 134; ++err) EXPECT_FALSE(is_cancelled(system_error("write", err))) << err;
  EXPECT_EQ(system_error_number(cancelled_error()), 0);
  // The outer error has no kind of its own, so the cancelled kind must be found through its cause.
  EXPECT_TRUE(is_cancelled(Error("外层").because(cancelled_error())));
}

TEST(AgentRegistry, OneRunInTheWholeApplication) {
  StudioAgent agent;
  std::shared_ptr<ActiveRun> share;
  {
    auto first = agent.claim_session_run(kA);
    ASSERT_TRUE(first.ok());
    // Kept beyond the guard, to show that the guard's end empties the registry and not the last
    // share going away.
    share = first->run();
    EXPECT_EQ(agent.claim_session_run(kB).error().text(), "另一轮会话还在执行");
    EXPECT_TRUE(agent.busy(kA));
    EXPECT_FALSE(agent.busy(kB));
    EXPECT_FALSE(agent.busy(" " + kA)) << "byte for byte";
  }
  EXPECT_FALSE(agent.any_running()) << "released although the turn still holds a share";
  EXPECT_EQ(share.use_count(), 1);
  EXPECT_TRUE(agent.claim_session_run(kB).ok());
}

TEST(AgentRegistry, StopSignalsTheRunAndAnswersUntilItIsReleased) {
  AgentFixture f;
  {
    auto run = f.agent.claim_session_run(kA);
    EXPECT_EQ(f.fails("stop", {{"session", kB}}), "当前会话没有正在执行的任务");
    EXPECT_EQ(f.ok("stop", {{"session", kA}}), json::Value::object());
    EXPECT_TRUE(run->run()->cancel_signal.cancelled());
    EXPECT_EQ(f.ok("stop", {{"session", kA}}), json::Value::object()) << "still held";
  }
  EXPECT_EQ(f.fails("stop", {{"session", kA}}), "当前会话没有正在执行的任务");
  EXPECT_EQ(f.opens, 0);
}

TEST(AgentRegistry, AnApprovalIsAnsweredOnce) {
  AgentFixture f;
  auto run = f.agent.claim_session_run(kA);
  auto& active = *run->run();
  // `allow` is passed as JSON, so that the text "true" can be sent where a boolean is needed.
  auto approve = [&](const std::string& request, json::Value allow) {
    return f.call("approve", {{"session", kA}, {"request", request}, {"allow", allow}});
  };
  EXPECT_EQ(approve("r1", true).error().text(), "该确认请求已经结束") << "nothing pending";

  std::optional<bool> answer;
  // Asks and waits on its own thread, as a turn would. The loop after it holds the test back until
  // the request is announced, since an earlier answer would find nothing pending.
  std::thread turn([&] {
    auto wait = active.ask_approval("r1");
    answer = wait.wait(active.cancel_signal, 10s);
  });
  while ([&] { std::lock_guard l(active.approval_mu); return !active.pending_approval; }()) std::this_thread::sleep_for(1ms);
  // None of these three refusals may use up the request, for the proper answer after them must
  // still reach the turn.
  EXPECT_EQ(approve("r1", "true").error().text(), "缺少确认结果");
  EXPECT_EQ(f.call("approve", {{"session", kA}, {"allow", true}}).error().text(), "缺少 request");
  EXPECT_EQ(approve("r0", true).error().text(), "该确认请求已经结束");
  EXPECT_TRUE(approve("r1", false).ok());
  turn.join();
  EXPECT_EQ(answer, false);
  EXPECT_EQ(approve("r1", true).error().text(), "该确认请求已经结束") << "a second answer";

  // A request whose deadline passed, then a newer one of the same turn.
  {
    auto late = active.ask_approval("r2");
    // Nobody answers, so the wait ends by its deadline and closes the channel; the entry for r2
    // stays behind and must be refused all the same.
    EXPECT_EQ(late.wait(active.cancel_signal, 10ms), std::nullopt);
  }
  EXPECT_EQ(approve("r2", true).error().text(), "该确认请求已经结束");
  auto older = active.ask_approval("r3");
  auto newer = active.ask_approval("r4");
  EXPECT_EQ(approve("r3", true).error().text(), "该确认请求已经结束");
  // Answered before anyone waits. The channel keeps the answer, so the wait below returns it at
  // once.
  EXPECT_TRUE(approve("r4", true).ok());
  EXPECT_EQ(newer.wait(active.cancel_signal, 1s), true);
}

TEST(AgentRegistry, ShutdownCancelsTheRunAndWaitsBoundedForItsRelease) {
  StudioAgent agent;
  EXPECT_TRUE(agent.shutdown());  // nothing running: nothing to do
  auto run = agent.claim_session_run(kA);
  auto wait = run->run()->ask_approval("r");
  // This thread holds the claim itself and cannot release it meanwhile, so the full 50 ms pass.
  EXPECT_FALSE(agent.shutdown(50ms)) << "a run that keeps its claim is waited for only so long";
  EXPECT_TRUE(run->run()->cancel_signal.cancelled());
  EXPECT_TRUE(run->run()->cancel_signal.wait_for(0ms));
  EXPECT_EQ(wait.wait(run->run()->cancel_signal, 10s), std::nullopt) << "cancel ends the wait at once";
  EXPECT_TRUE(agent.any_running()) << "the turn releases its own claim";

  // A turn that lets go on its cancel ends the wait as it does.
  std::optional<RunGuard> held = std::move(run).value();
  std::thread turn([&] {
    // The signal was already set by the first shutdown and does not go back, so this returns at
    // once. Whether the claim ends before or during the second shutdown, the result is true.
    held->run()->cancel_signal.wait_for(10s);
    held.reset();
  });
  EXPECT_TRUE(agent.shutdown(10s));
  EXPECT_FALSE(agent.any_running());
  turn.join();
}

}  // namespace
}  // namespace tessarix::studio_agent
