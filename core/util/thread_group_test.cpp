/*
 * Drives a thread group from both sides: the test body spawns and closes, while the spawned
 * threads wait, count and in one case drop the group themselves. Atomics and promises carry what
 * the threads saw back to the test body.
 */
#include "core/util/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tessarix::util {
namespace {

using namespace std::chrono;

TEST(ThreadGroup, CloseWakesWaitsJoinsEveryThreadAndRefusesNewOnes) {
  ThreadGroup group;
  std::atomic<int> ended{0};
  std::atomic<bool> woken{false};
  ASSERT_TRUE(group.spawn([&] {
    woken = group.closed_within(minutes(5));
    ++ended;
  }).ok());
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(group.spawn([&ended, i] {
      std::this_thread::sleep_for(milliseconds(i % 3));
      ++ended;
    }).ok());
  const auto start = steady_clock::now();
  group.close();
  // The one waiting thread plus the 20 short ones make 21.
  EXPECT_EQ(ended, 21) << "close returns once every thread has ended";
  EXPECT_TRUE(woken);
  EXPECT_LT(steady_clock::now() - start, seconds(30)) << "the wait ends at the close, not after its time";
  EXPECT_FALSE(group.spawn([] {}).ok());
  EXPECT_TRUE(group.closed_within(hours(1)));
  group.close();  // again: nothing left
}

TEST(ThreadGroup, AWaitWithoutACloseRunsItsTime) {
  ThreadGroup group;
  EXPECT_FALSE(group.closed_within(milliseconds(5)));
}

TEST(ThreadGroup, AThreadThatDropsTheGroupsLastOwnerIsLetGo) {
  // The owner (a studio, say) dies on one of its own threads: the group's
  // close cannot join that thread and must not wait for it.
  auto owner = std::make_shared<ThreadGroup>();
  // Read before the capture below moves `owner` out and leaves it null.
  ThreadGroup* group = owner.get();
  std::promise<void> dropped;
  std::promise<void> go;
  auto may_go = go.get_future().share();
  ASSERT_TRUE(group->spawn([owner = std::move(owner), &dropped, may_go]() mutable {
    may_go.wait();
    owner.reset();
    dropped.set_value();
  }).ok());
  // Released only after spawn has returned: the thread may destroy the group, and spawn works on
  // it until then.
  go.set_value();
  EXPECT_EQ(dropped.get_future().wait_for(seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace tessarix::util
