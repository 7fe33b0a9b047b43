// Polls a condition of a fake peer until it holds or the time is up.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tessarix::fakes {

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace tessarix::fakes
