// What acts on a job from outside the runner: cancelling it, settling one
// whose outcome was left open (uncertain, or finished but not archived),
// and waiting for one to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kCancelQueuedText = "已取消排队";
inline constexpr const char* kCancelPendingText = "正在确认取消";
inline constexpr const char* kEngineGoneText = "原引擎已退出，未找到已完成结果。可以按原参数重跑";
inline constexpr const char* kStillUncertainText = "原引擎任务状态仍未确认，执行占用已保留";
inline constexpr const char* kWaitStoppedText = "安装已暂停，可以继续";
inline constexpr const char* kWaitClosedText = "应用正在退出，任务等待已结束";

// A queued job ends at once; an active or uncertain one is asked to stop
// (an uncertain one is then reconciled); an ended one is left alone.
Status cancel_job(Studio& studio, const std::string& id);

// Settles the one job named, when it is uncertain or archive_failed.
Status reconcile_jobs(Studio& studio, const std::string& id);

// Settles an uncertain Tela job: true when settled, false while it stays
// open. Process-wide, set once at start by the Tela engine, like its runner.
using EngineJobReconciler = std::function<Result<bool>(Studio&, const Job&)>;
void set_tela_job_reconciler(EngineJobReconciler reconciler);

// Whether the engine process that ran a job still runs: `pid` must be live
// and be that engine instance (its command line names the instance), so a
// process id reused by another program never counts. Alive when the
// process table cannot be asked.
bool engine_process_alive(std::uint32_t pid, const std::string& instance);

using WaitStop = std::function<bool()>;
using WaitProgress = std::function<Status(const std::string& message)>;

struct WaitOptions {
  std::chrono::milliseconds poll{400};
  // Off for a waiter that did not start the job: its stop leaves the job be.
  bool cancel_on_stop = true;
};

// Turns on the switch that lets the runner take this job (the lip-sync
// one for a lip-sync job), then polls it until it ends. Ends too when the
// studio shuts down, so no caller waits for ever.
Result<Job> wait_for_job(Studio& studio, const std::string& id, const WaitStop& stop,
                         const WaitProgress& progress, const WaitOptions& options = {});

}  // namespace tessarix::studio
