// A client of ComfyUI's websocket, on a thread of its own: connects, hands
// every text message to its owner, and when the connection ends pauses and
// connects again, until cancelled. ComfyUI sends a prompt's execution
// messages to the socket opened with the prompt's client id, so one
// follower sees one client's prompts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace tessarix::comfy_ws {

struct FollowTiming {
  std::chrono::milliseconds connect_limit{3000};  // TCP, TLS and handshake together
  std::chrono::milliseconds retry_pause{1000};
  std::size_t max_message_bytes = 8u << 20;
};

class Follower {
 public:
  // Both run on the follower's thread.
  using OnText = std::function<void(std::string_view text)>;
  // true once a handshake completed; false when a connection ended or an
  // attempt failed or timed out.
  using OnState = std::function<void(bool connected)>;

  // `url` is "ws://host[:port]/path?query" or "wss://…".
  Follower(std::string url, OnText on_text, OnState on_state, FollowTiming timing = {});
  // Cancels and waits for the thread, so it never outlives its owner (nor,
  // at exit, the statics its network code uses).
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Does not wait: the thread stops at its next wait.
  void cancel();
  // Connections opened so far.
  std::uint64_t connections() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace tessarix::comfy_ws
