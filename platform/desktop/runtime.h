// The asynchronous runtime: a pool for command tasks and a larger pool for
// blocking work (files, stores, child-process waits), so that a slow disk
// never starves the tasks that answer the page.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace tessarix::platform::desktop {

class Runtime {
 public:
  Runtime(unsigned task_threads, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs fn on the task pool; the caller keeps no handle.
  void spawn(std::function<void()> fn);
  // Runs fn on the blocking pool.
  void spawn_blocking(std::function<void()> fn);
  // Waits for queued work to finish and stops both pools.
  void shutdown();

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
