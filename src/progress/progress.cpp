/*
 * Turns each status query into a decision about one websocket monitor and returns the progress
 * last recorded. reconcile() builds an address from the query: an unusable query ends the monitor,
 * the same address keeps it and a different one replaces it. The monitor's follower passes texts
 * to the parser, which updates a ProgressSlot under that slot's mutex, and reconcile() copies the
 * record out.
 */
#include "src/progress/progress.h"

#include "src/wire/url.h"

namespace tessarix::progress {

bool valid_prompt_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> progress_ws_url(std::string_view comfy_origin, std::string_view prompt_id) {
  if (!valid_prompt_id(prompt_id)) return Error("invalid prompt id");
  auto origin = wire::normalize_api_url(comfy_origin, true);
  if (!origin) return Error("ComfyUI address is not a loopback address");
  bool tls = origin->starts_with("https://");
  std::string host_port = origin->substr(tls ? 8 : 7);
  // The normalised origin leaves out the port only when it is the scheme's
  // default, which is also the websocket scheme's default.
  return std::string(tls ? "wss://" : "ws://") + host_port + "/ws?clientId=" + std::string(prompt_id);
}

MonitorTask::MonitorTask(std::string url, std::string prompt_id, std::shared_ptr<ProgressSlot> slot,
                         MonitorTiming timing)
    : follower_(
          std::move(url),
          [slot, prompt_id = std::move(prompt_id)](std::string_view text) {
            std::lock_guard lock(slot->mu);
            parse_comfy_ws_message(text, prompt_id, slot->record);
          },
          // A connection that ended, or one that never came, shows nothing.
          [slot](bool connected) {
            if (connected) return;
            std::lock_guard lock(slot->mu);
            slot->record.reset();
          },
          timing) {}

MonitorTask::~MonitorTask() = default;

void MonitorTask::cancel() { follower_.cancel(); }

std::uint64_t MonitorTask::connections() const { return follower_.connections(); }

std::optional<AgentProgress> ProgressMonitor::reconcile(const MonitorInput& in) {
  // Monitors are ended while mu_ is held. Their callbacks lock slot->mu but never mu_, so waiting
  // for their thread here cannot deadlock.
  std::lock_guard lock(mu_);
  bool eligible = in.running && in.bound && in.phase && in.prompt_id &&
                  (*in.phase == "leased" || *in.phase == "dispatching" || *in.phase == "submitted");
  std::optional<std::string> url;
  if (eligible) {
    auto made = progress_ws_url(in.comfy_url, *in.prompt_id);
    if (made) url = std::move(made).value();
  }
  if (!url) {
    running_.reset();  // the task's destructor cancels it
    return std::nullopt;
  }
  // The address holds the prompt id, so a new prompt on the same ComfyUI also replaces the
  // monitor.
  if (!running_ || running_->url != *url) {
    // Ends the old thread before the new one starts; assigning over it would leave both running
    // for a moment.
    running_.reset();
    auto slot = std::make_shared<ProgressSlot>();
    auto task = std::make_unique<MonitorTask>(*url, *in.prompt_id, slot, timing_);
    running_ = Running{*url, std::move(slot), std::move(task)};
  }
  return running_->slot->copy();
}

std::optional<std::string> ProgressMonitor::url() const {
  std::lock_guard lock(mu_);
  if (!running_) return std::nullopt;
  return running_->url;
}

void ProgressMonitor::stop() {
  std::lock_guard lock(mu_);
  running_.reset();
}

}  // namespace tessarix::progress
