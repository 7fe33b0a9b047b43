// Threads their owner waits for before it goes. A close joins every thread
// still running, so none of them outlives the owner, nor (for a group
// closed before `main` returns) the process's statics they use. Threads
// that have finished are joined as new ones start, so a long-lived group
// holds only the running ones.
//
//   ThreadGroup threads;
//   Status started = threads.spawn([] { ... });   // refused once closed
//   threads.close();                               // waits for them all
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/result.h"

namespace tessarix::util {

class ThreadGroup {
 public:
  ThreadGroup();
  // Closes the group.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `work` on a thread of the group; an error when the group is closed
  // or the system refuses a thread.
  Status spawn(std::function<void()> work);

  // Refuses further threads, ends every `closed_within` wait and joins
  // every thread of the group. A thread of the group that closes it (it
  // dropped the last owner of the group) cannot join itself: it is let go,
  // and touches nothing of the group's owner after its work.
  void close();

  // For a thread of the group: sleeps up to `wait`, returning true at once
  // when the group closes.
  bool closed_within(std::chrono::milliseconds wait);

 private:
  struct State;
  // Shared with every thread, so one that outlives the group (above) still
  // has the state it reports its end to.
  std::shared_ptr<State> state_;
};

}  // namespace tessarix::util
