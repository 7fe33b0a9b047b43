/*
 * Exercises the blocking pool's growth, its cap, the end of idle threads and its survival of a job
 * that throws. Jobs capture the test's locals by reference, so each test waits for them before it
 * returns.
 */
#include "platform/desktop/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tessarix::platform::desktop {
namespace {

using namespace std::chrono_literals;

// Jobs that all wait for one another: they finish only when every one of
// them runs at the same time.
struct Rendezvous {
  explicit Rendezvous(int n) : left(n) {}
  // The last arrival brings left to zero and wakes the others; its own wait returns at once
  // because the condition already holds. False means the limit passed first.
  bool arrive_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    if (--left == 0) cv.notify_all();
    return cv.wait_for(lock, limit, [&] { return left <= 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int left;
};

TEST(Runtime, BlockingPoolGrowsSoSlowJobsDoNotQueueBehindEachOther) {
  Runtime rt(1, 64);
  // Far below the cap of 64, so the pool may give each job a thread; with fewer than 12 threads
  // the early jobs would time out.
  constexpr int kJobs = 12;
  Rendezvous all(kJobs);
  std::atomic<int> met{0};
  for (int i = 0; i < kJobs; ++i)
    rt.spawn_blocking([&] {
      if (all.arrive_and_wait(5s)) ++met;
    });
  rt.wait_blocking_idle();
  EXPECT_EQ(met, kJobs);
}

TEST(Runtime, BlockingPoolKeepsToItsCapAndRunsEverything) {
  Runtime rt(1, 2);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 6; ++i)
    rt.spawn_blocking([&] {
      int now = ++running;
      // Raises most to now unless it is already as high; a failed exchange reloads m and the test
      // repeats.
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      ++done;
    });
  rt.wait_blocking_idle();
  EXPECT_EQ(done, 6);
  EXPECT_LE(most, 2);
}

TEST(Runtime, IdleThreadsEndAndAFailedJobKeepsThePoolWorking) {
  Runtime rt(1, 4, 30ms);
  std::atomic<int> done{0};
  rt.spawn_blocking([] { throw std::runtime_error("boom"); });
  rt.spawn([] { throw std::runtime_error("boom"); });
  rt.spawn_blocking([&] { ++done; });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls instead of calling wait_blocking_idle, which would end the threads itself and hide
  // whether the 30 ms keep-alive does.
  while ((done == 0 || rt.blocking_threads() > 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(rt.blocking_threads(), 0u) << "idle threads end after their keep-alive";
  // Work after the pool went idle starts a thread again.
  rt.spawn_blocking([&] { ++done; });
  rt.wait_blocking_idle();
  EXPECT_EQ(done, 2);
}

}  // namespace
}  // namespace tessarix::platform::desktop
