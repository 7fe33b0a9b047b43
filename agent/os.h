// The stop signal of a run: the interrupt and termination signals, or a
// call from the tray, end the loop's wait at once and cancel requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessarix::agent {

class StopSignal {
 public:
  // Starts listening for SIGINT and SIGTERM.
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void stop();
  bool stopped() const { return flag_.load(); }
  const std::atomic<bool>* flag() const { return &flag_; }
  // Sleeps up to `d`; true when the signal fired.
  bool wait_for(std::chrono::milliseconds d);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread listener_;
  int wake_[2] = {-1, -1};
};

}  // namespace tessarix::agent
