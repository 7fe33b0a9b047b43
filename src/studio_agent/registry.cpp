/*
 * Hands out the application's single run and carries stop, approval and shutdown from other
 * threads to the turn that holds it. A claim fills `active_` and the guard's destruction empties
 * it; in between, `stop` and `approve` work on a shared pointer copied under `active_mu_`, so the
 * run outlives the lock. An answer travels from `approve` through a channel to the waiting turn.
 * The cancel signal's mutex is the innermost lock: it is taken under others, and nothing is locked
 * under it.
 */
#include "src/studio_agent/registry.h"

namespace tessarix::studio_agent {

void CancelSignal::cancel() {
  {
    // The flag changes under the mutex, so a waiter that has just found it false cannot miss the
    // wake-up that follows.
    std::lock_guard l(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool CancelSignal::cancelled() const {
  std::lock_guard l(mu_);
  return cancelled_;
}

bool CancelSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return cancelled_; });
}

ApprovalWait::~ApprovalWait() {
  // A moved-from wait has no channel, so only the object that ended up with it closes it.
  if (!channel_) return;
  std::lock_guard l(channel_->mu);
  channel_->receiver_gone = true;
}

std::optional<bool> ApprovalWait::wait(const CancelSignal& cancel, std::chrono::milliseconds deadline) {
  // The cancel signal has its own condition; poll it in short slices.
  auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock l(channel_->mu);
  // The answer is looked at before cancel and deadline, so one that has already arrived is
  // returned even if either applies.
  while (!channel_->answer) {
    if (cancel.cancelled()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    channel_->cv.wait_for(l, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
  auto answer = channel_->answer;
  // Closed under the same lock that read the answer, so an approval arriving now is refused and
  // not reported as delivered.
  channel_->receiver_gone = true;
  return answer;
}

ApprovalWait ActiveRun::ask_approval(const std::string& request_id) {
  auto channel = std::make_shared<ApprovalChannel>();
  std::optional<PendingApproval> replaced;
  {
    std::lock_guard l(approval_mu);
    replaced = std::exchange(pending_approval, PendingApproval{request_id, channel});
  }
  if (replaced) {
    std::lock_guard l(replaced->reply->mu);
    replaced->reply->receiver_gone = true;
  }
  return ApprovalWait(channel);
}

RunGuard::~RunGuard() {
  if (registry_) registry_->release();
}

Result<RunGuard> StudioAgent::claim_session_run(const std::string& session) {
  std::lock_guard l(active_mu_);
  if (active_) return Error(std::string(kAnotherRunText));
  active_ = std::make_shared<ActiveRun>(session);
  return RunGuard(this, active_);
}

void StudioAgent::release() {
  std::shared_ptr<ActiveRun> taken;
  {
    std::lock_guard l(active_mu_);
    // Moved out so that a last share is destroyed after the lock is dropped.
    taken = std::move(active_);
    active_.reset();
  }
  released_.notify_all();
}

bool StudioAgent::busy_locked(const std::unique_lock<std::mutex>& held, const std::string& session) const {
  TX_CHECK(held.owns_lock() && held.mutex() == &active_mu_, "busy_locked needs the run lock");
  return active_ && active_->run_session == session;
}

bool StudioAgent::busy(const std::string& session) {
  auto l = lock_runs();
  return busy_locked(l, session);
}

bool StudioAgent::any_running() {
  std::lock_guard l(active_mu_);
  return active_ != nullptr;
}

std::shared_ptr<ActiveRun> StudioAgent::run_of(const std::string& session) {
  std::lock_guard l(active_mu_);
  return active_ && active_->run_session == session ? active_ : nullptr;
}

Status StudioAgent::stop(const std::string& session) {
  auto run = run_of(session);
  if (!run) return Error(std::string(kNoRunText));
  run->cancel_signal.cancel();
  return {};
}

Status StudioAgent::approve(const std::string& session, const std::string& request, bool allow) {
  auto run = run_of(session);
  if (!run) return Error(std::string(kNoRunText));
  std::optional<PendingApproval> pending;
  {
    std::lock_guard l(run->approval_mu);
    // A wrong id leaves the pending request in place, still open to its proper answer.
    if (!run->pending_approval || run->pending_approval->request_id != request)
      return Error(std::string(kApprovalOverText));
    pending = std::exchange(run->pending_approval, std::nullopt);
  }
  {
    std::lock_guard l(pending->reply->mu);
    // A wait that timed out leaves its entry in `pending_approval`, so the request can match above
    // and still be over.
    if (pending->reply->receiver_gone) return Error(std::string(kApprovalOverText));
    pending->reply->answer = allow;
  }
  pending->reply->cv.notify_all();
  return {};
}

bool StudioAgent::shutdown(std::chrono::milliseconds bound) {
  std::unique_lock l(active_mu_);
  if (!active_) return true;
  active_->cancel_signal.cancel();
  // Waiting gives up `active_mu_`, without which `release` could never empty `active_`.
  return released_.wait_for(l, bound, [&] { return active_ == nullptr; });
}

void StudioAgent::note_cut(const std::string& session, std::string reason) {
  std::lock_guard l(cache_mu_);
  cut_reasons_[session] = std::move(reason);
}

std::optional<std::string> StudioAgent::take_cut(const std::string& session) {
  std::lock_guard l(cache_mu_);
  auto it = cut_reasons_.find(session);
  if (it == cut_reasons_.end()) return std::nullopt;
  // Taken out as it is read, so a reason is handed over once.
  std::string reason = std::move(it->second);
  cut_reasons_.erase(it);
  return reason;
}

void StudioAgent::put_models(ExternalKind kind, std::vector<ExternalModel> models) {
  std::lock_guard l(cache_mu_);
  model_cache_[kind] = std::move(models);
}

std::optional<ExternalModel> StudioAgent::cached_model(ExternalKind kind, const std::string& id) {
  std::lock_guard l(cache_mu_);
  auto it = model_cache_.find(kind);
  if (it == model_cache_.end()) return std::nullopt;
  // Returns a copy, since the next `put_models` replaces the list.
  for (const auto& m : it->second)
    if (m.id == id) return m;
  return std::nullopt;
}

}  // namespace tessarix::studio_agent
