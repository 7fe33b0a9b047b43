// A studio job's prompt followed on ComfyUI's websocket, so that its end is
// seen as ComfyUI sends it and its progress as it is reported. The job is
// submitted with its id as ComfyUI's client id; the follower opens the
// socket with that id before the prompt is posted, since ComfyUI sends a
// client's messages only to the socket open at the time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/comfy_ws/follow.h"
#include "core/comfy_ws/progress.h"

namespace tessarix::studio {

class PromptFollower {
 public:
  // `base` is the engine's "http://127.0.0.1:<port>"; the client id is the
  // job id, the prompt id the one the job asks ComfyUI to run it under.
  PromptFollower(std::string_view base, std::string_view client_id, std::string prompt_id,
                 comfy_ws::FollowTiming timing = {});
  PromptFollower(const PromptFollower&) = delete;
  PromptFollower& operator=(const PromptFollower&) = delete;

  // Waits until the first connection attempt has ended; whether it connected.
  bool wait_connected(std::chrono::milliseconds limit);

  // The id ComfyUI runs the prompt under, once its reply gives it. When it
  // differs, the messages that came so far are read again for it.
  void track(const std::string& prompt_id);
  // The nodes the prompt will run, given before it is posted, so the node
  // count is the whole run's from its first report.
  void plan(std::set<std::string, std::less<>> nodes);

  struct News {
    bool connected = false;   // the socket is up now
    bool dropped = false;     // a connection that was up has ended (sticky)
    bool ending = false;      // an end message came since the last wait
    bool ended = false;       // the end's "executing" came since the last wait
    bool changed = false;     // `record` changed since the last wait
    std::optional<comfy_ws::AgentProgress> record;
  };
  // Returns as soon as something new came, or at `deadline`.
  News wait(std::chrono::steady_clock::time_point deadline);

 private:
  void on_text(std::string_view text);
  void on_state(bool connected);

  // Before track(), texts are kept for a replay; ComfyUI sends few before
  // its reply to the post.
  static constexpr std::size_t kKeptTexts = 256;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string prompt_id_;
  comfy_ws::PromptPlan plan_;
  bool tracked_ = false;
  std::vector<std::string> kept_;
  bool attempted_ = false, connected_ = false, dropped_ = false;
  bool ending_ = false, ended_ = false, changed_ = false, state_changed_ = false;
  std::optional<comfy_ws::AgentProgress> record_;
  // Last: it is stopped and joined first, before what its thread touches.
  comfy_ws::Follower follower_;
};

}  // namespace tessarix::studio
