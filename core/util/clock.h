// A clock that tests can replace. Code that reads the time takes a Clock&;
// production passes real_clock(), tests a FakeClock they move by hand.
//
//   tessarix::util::FakeClock clock(tessarix::util::parse_rfc3339("2024-01-01T00:00:00Z").value());
//   clock.advance(std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <mutex>

namespace tessarix::util {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time, for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

// The process-wide real clock.
Clock& real_clock();

// Both times move together, only when told. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = {})
      : wall_(start), steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
  }
  // Sets the wall time only (as when the owner changes the system clock).
  void set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace tessarix::util
