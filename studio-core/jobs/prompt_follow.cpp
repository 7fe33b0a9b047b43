/*
 * Turns websocket messages about one prompt into news that a waiting job can collect. The follower
 * reports through on_text and on_state, which set flags and the progress record under mu_ and wake
 * cv_; wait() hands the flags out and clears them. Calls go in this order: construct,
 * wait_connected, plan, post the prompt, then track with the id from the reply.
 */
#include "studio-core/jobs/prompt_follow.h"

namespace tessarix::studio {

namespace {

// The client id is inserted without escaping, so it must hold only characters that a URL query
// allows.
std::string socket_url(std::string_view base, std::string_view client_id) {
  // The engine's base is plain HTTP on loopback (the local receipt checks it).
  std::string_view rest = base.starts_with("http://") ? base.substr(7) : base;
  return "ws://" + std::string(rest) + "/ws?clientId=" + std::string(client_id);
}

}  // namespace

// follower_ is the last member and so built last: the lock and flags exist before its callbacks
// can use them.
PromptFollower::PromptFollower(std::string_view base, std::string_view client_id, std::string prompt_id,
                               comfy_ws::FollowTiming timing)
    : prompt_id_(std::move(prompt_id)),
      follower_(
          socket_url(base, client_id), [this](std::string_view text) { on_text(text); },
          [this](bool connected) { on_state(connected); }, timing) {}

void PromptFollower::on_text(std::string_view text) {
  std::lock_guard lock(mu_);
  // Kept whatever prompt the text is about, as the final id may differ. Past the limit, texts are
  // still parsed but cannot be replayed.
  if (!tracked_ && kept_.size() < kKeptTexts) kept_.emplace_back(text);
  switch (comfy_ws::parse_comfy_ws_message(text, prompt_id_, record_, &plan_)) {
    case comfy_ws::PromptNews::none: return;
    case comfy_ws::PromptNews::progress: changed_ = true; break;
    case comfy_ws::PromptNews::ending: ending_ = changed_ = true; break;
    case comfy_ws::PromptNews::ended: ended_ = changed_ = true; break;
  }
  cv_.notify_all();
}

void PromptFollower::on_state(bool connected) {
  std::lock_guard lock(mu_);
  // Only going from up to down counts as a drop; a failed first attempt does not.
  if (connected_ && !connected) {
    dropped_ = true;
    // What a lost connection said no longer holds.
    if (record_) changed_ = true;
    record_.reset();
  }
  connected_ = connected;
  // Set after a failed attempt too, so wait_connected returns false at once instead of using up
  // its limit.
  attempted_ = state_changed_ = true;
  cv_.notify_all();
}

bool PromptFollower::wait_connected(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return attempted_; });
  return connected_;
}

void PromptFollower::track(const std::string& prompt_id) {
  std::lock_guard lock(mu_);
  if (prompt_id != prompt_id_) {
    prompt_id_ = prompt_id;
    // Progress read for the old id is discarded and the kept texts are read again in order of
    // arrival. The planned nodes stay, since the run is the same.
    record_.reset();
    plan_.cached.clear();
    for (const auto& text : kept_) {
      auto news = comfy_ws::parse_comfy_ws_message(text, prompt_id_, record_, &plan_);
      if (news == comfy_ws::PromptNews::ending) ending_ = true;
      if (news == comfy_ws::PromptNews::ended) ended_ = true;
      if (news != comfy_ws::PromptNews::none) changed_ = true;
    }
  }
  tracked_ = true;
  kept_.clear();
  kept_.shrink_to_fit();
}

void PromptFollower::plan(std::set<std::string, std::less<>> nodes) {
  std::lock_guard lock(mu_);
  plan_.nodes = std::move(nodes);
}

PromptFollower::News PromptFollower::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return changed_ || ending_ || ended_ || state_changed_; });
  News news{connected_, dropped_, ending_, ended_, changed_, record_};
  // Cleared under the same lock that guarded the copy, so later news waits for the next call.
  // dropped_ is left set on purpose of being sticky.
  ending_ = ended_ = changed_ = state_changed_ = false;
  return news;
}

}  // namespace tessarix::studio
