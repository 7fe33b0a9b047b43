// The assistant's process-wide state: the one running turn or conversation
// install of the whole application, with its cancel signal and its one
// pending owner approval, and the model lists the outside assistants last
// returned. Its locks are plain and held only for short stretches, never
// across a wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/kinds.h"
#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/values.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kAnotherRunText = "另一轮会话还在执行";
inline constexpr std::string_view kNoRunText = "当前会话没有正在执行的任务";
inline constexpr std::string_view kApprovalOverText = "该确认请求已经结束";
inline constexpr std::string_view kMissingAllowText = "缺少确认结果";

// The error of a stopped run, "已停止"; told apart by its kind, never its text.
inline constexpr std::string_view kCancelledText = "已停止";
inline Error cancelled_error() { return Error(std::string(kCancelledText)).with_kind(kCancelledKind); }
inline bool is_cancelled(const Error& e) { return e.kind() == kCancelledKind; }

// A boolean that goes from false to true at most once; waiters wake then.
class CancelSignal {
 public:
  void cancel();
  bool cancelled() const;
  // True once cancelled, false when `timeout` passed first.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

// The one-shot answer to one approval request. The turn holds the
// receiving side (ApprovalWait); the owner's `approve` sends on it.
struct ApprovalChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> answer;
  bool receiver_gone = false;
};

struct PendingApproval {
  std::string request_id;
  std::shared_ptr<ApprovalChannel> reply;
};

// The turn's side of one approval: releasing it closes the channel, so a
// late answer is refused.
class ApprovalWait {
 public:
  explicit ApprovalWait(std::shared_ptr<ApprovalChannel> channel) : channel_(std::move(channel)) {}
  ApprovalWait(ApprovalWait&&) = default;
  ~ApprovalWait();
  // The owner's answer, or none when the deadline passed or `cancel` fired.
  std::optional<bool> wait(const CancelSignal& cancel, std::chrono::milliseconds deadline);

 private:
  std::shared_ptr<ApprovalChannel> channel_;
};

struct ActiveRun {
  explicit ActiveRun(std::string session) : run_session(std::move(session)) {}
  const std::string run_session;
  CancelSignal cancel_signal;
  std::mutex approval_mu;
  std::optional<PendingApproval> pending_approval;

  // Announces a new request, replacing (and so closing) an earlier one.
  ApprovalWait ask_approval(const std::string& request_id);
};

class StudioAgent;

// The claim of the one run; releasing it empties the registry.
class RunGuard {
 public:
  RunGuard(StudioAgent* registry, std::shared_ptr<ActiveRun> run) : registry_(registry), run_(std::move(run)) {}
  RunGuard(RunGuard&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), run_(std::move(other.run_)) {}
  RunGuard& operator=(RunGuard&&) = delete;
  ~RunGuard();
  const std::shared_ptr<ActiveRun>& run() const { return run_; }

 private:
  StudioAgent* registry_;
  std::shared_ptr<ActiveRun> run_;
};

class StudioAgent {
 public:
  // Fails with "另一轮会话还在执行" while any run is held.
  Result<RunGuard> claim_session_run(const std::string& session);

  // The "locked" steps of the session actions: hold this from the busy
  // check until the last store write, so no run is claimed in between.
  std::unique_lock<std::mutex> lock_runs() { return std::unique_lock(active_mu_); }
  // Under lock_runs(): a run of exactly this session id is held.
  bool busy_locked(const std::unique_lock<std::mutex>& held, const std::string& session) const;
  bool busy(const std::string& session);
  bool any_running();

  // The `stop` and `approve` actions, given their parsed arguments.
  Status stop(const std::string& session);
  Status approve(const std::string& session, const std::string& request, bool allow);

  // Signals cancel to the running run, if any, and waits up to `bound` for
  // it to let go: an outside program's turn ends the program's tree and
  // removes its folder on the way out. Whether the run had ended.
  bool shutdown(std::chrono::milliseconds bound = std::chrono::seconds(5));

  // Why a session's last turn was cut when its end could not be stored (a
  // full disk), kept until the log's interrupted turn is closed.
  void note_cut(const std::string& session, std::string reason);
  std::optional<std::string> take_cut(const std::string& session);

  // Model lists by kind, replaced whole by each listing.
  void put_models(ExternalKind kind, std::vector<ExternalModel> models);
  std::optional<ExternalModel> cached_model(ExternalKind kind, const std::string& id);

 private:
  friend class RunGuard;
  std::shared_ptr<ActiveRun> run_of(const std::string& session);
  void release();

  std::mutex active_mu_;
  std::condition_variable released_;
  std::shared_ptr<ActiveRun> active_;
  std::mutex cache_mu_;
  std::map<ExternalKind, std::vector<ExternalModel>> model_cache_;
  std::map<std::string, std::string> cut_reasons_;
};

}  // namespace tessarix::studio_agent
