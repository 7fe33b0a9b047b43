// The asynchronous runtime: a small fixed pool for short tasks and an
// elastic pool for blocking work (network calls, child-process waits, file
// and store access). The blocking pool starts a thread whenever every
// thread it has is busy, up to a cap, so one slow call never holds up the
// calls behind it; threads left idle end after a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tessarix::platform::desktop {

class Runtime {
 public:
  Runtime(unsigned task_threads, unsigned max_blocking_threads,
          std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs fn on the task pool; the caller keeps no handle.
  void spawn(std::function<void()> fn);
  // Runs fn on the blocking pool; the caller keeps no handle.
  void spawn_blocking(std::function<void()> fn);
  // Waits until the blocking pool has run everything queued and its
  // threads have ended; it starts threads again for later work.
  void wait_blocking_idle();
  // Waits for queued work to finish and stops both pools.
  void shutdown();

  // Threads the blocking pool runs now.
  unsigned blocking_threads() const;

  // The process-wide runtime, created on first use.
  static Runtime& global();

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

// Runs fn on a new thread with `stack_bytes` of stack reserved and waits for
// it; false when the thread cannot be created.
bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn);

}  // namespace tessarix::platform::desktop
