// The lip-sync trial: one queued job of the verified lip-sync workflow,
// run on the job runner's thread from start to end. It fetches the missing
// weights, makes sure the environment is installed, waits for the worker
// agent to leave the machine, checks Triton, starts a ComfyUI of its own,
// runs the package's runner script and audits the video before it lands
// among the results. The job stays `preparing` throughout; the owner sees
// only its message and its `lipsync_trial` stage.
//
//   auto outcome = run_lipsync_job(studio, job);  // TrialOutcome or one sentence
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/result.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/processes/engine_process.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

inline constexpr const char* kTextTrialPaused = "已暂停";
inline constexpr const char* kTextNothingToDownload = "工作流缺少模型下载清单";
inline constexpr const char* kTextPreparingWeights = "正在准备模型与 LoRA";
inline constexpr const char* kTextRetryingFiles = "正在重试所选文件";
inline constexpr const char* kTextPreparingEnvironment = "正在准备运行环境，进度见「运行环境」";
inline constexpr const char* kTextNoEnvironmentRecord = "下载任务未记录结果";
inline constexpr const char* kTextWorkerHoldsMachine =
    "模型已下载。请在「工作台 → 诊断日志」停止接单服务，进程退出后会自动安装并试跑。";
inline constexpr const char* kTextRuntimeChanged = "运行环境已变化，请重新下载环境";
inline constexpr const char* kTextNoFaceDetector = "Lipsync 下载清单缺少人脸检测器";
inline constexpr const char* kTextTrialUnfinished = "Lipsync 试跑未完成";
inline constexpr const char* kTrialRunLabel = "Lipsync 试跑";
inline constexpr const char* kLipsyncEnvironmentItem = "lipsync-environment";

// What a trial that did not fail came to: the video among the results, or
// a retry that ended while some weight is still missing.
struct FilesPending {};
using TrialOutcome = std::variant<Asset, FilesPending>;

// Stop when the studio shuts down, when the job cannot be read or is gone,
// or when its cancel was asked for.
CancelProbe trial_cancel_probe(Studio& studio, const std::string& job_id);

// Drops the engines that hold the GPU: ComfyUI, Tela, and llama.cpp unless
// it was started for the CPU.
void release_gpu_engines(Studio& studio);

// Until the worker agent leaves the machine free: the stop-the-service
// message once, then the probe every poll. "已暂停" on a stop; a probe error
// is returned. A studio without a probe counts as free.
Status wait_until_worker_stopped(Studio& studio, const std::string& job_id, const CancelProbe& stop);

Result<TrialOutcome> run_lipsync_job(Studio& studio, const Job& job);

// What tests replace: poll intervals and how the trial ComfyUI is ended.
struct LipsyncTrialHooks {
  std::chrono::milliseconds worker_poll{350};
  std::chrono::milliseconds environment_poll{200};
  std::chrono::milliseconds environment_canceling_poll{150};
  std::function<Status(EngineProcess&)> end_comfy;  // kill_process_tree when empty
  std::chrono::seconds run_timeout{7300};
};
LipsyncTrialHooks& lipsync_trial_hooks();

}  // namespace tessarix::studio
