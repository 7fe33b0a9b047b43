// A client of ComfyUI's websocket: connects, hands every text message to
// its owner, and when the connection ends pauses and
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
#include <future>

namespace tessarix::comfy_ws {

struct FollowTiming {
  std::chrono::milliseconds connect_limit{3000};  // TCP, TLS and handshake together
  std::chrono::milliseconds retry_pause{1000};
  std::size_t max_message_bytes = 8u << 20;
};

class Follower {
 public:
  // Both run on the one thread that serves every follower, so they keep
  // short; neither may destroy its follower.
  using OnText = std::function<void(std::string_view text)>;
  // true once a handshake completed; false when a connection ended or an
  // attempt failed or timed out.
  using OnState = std::function<void(bool connected)>;

  // `url` is "ws://host[:port]/path?query" or "wss://…".
  Follower(std::string url, OnText on_text, OnState on_state, FollowTiming timing = {});
  // Cancels and waits until its connection is closed and no callback runs
  // any more.
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Does not wait: what the follower waits for is aborted.
  void cancel();
  // Connections opened so far.
  std::uint64_t connections() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::future<void> done_;
};

}  // namespace tessarix::comfy_ws
