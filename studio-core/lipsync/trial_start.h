// Starting the lip-sync weight download and first trial, or a retry of
// chosen weight files: the `lipsync_download` action. It downloads nothing
// itself; it queues one job of the verified lip-sync workflow (or returns
// the one pending or already succeeded) and lets the job runner take
// lip-sync jobs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

struct ActionCall;

inline constexpr const char* kTextImportVerifiedLipsync = "请先导入已核验的 Lipsync ZIP";
inline constexpr const char* kTextLipsyncNoManifest = "Lipsync 工作流缺少下载清单，请重新导入 ZIP";
inline constexpr const char* kTextRetryFilesInvalid = "请选择此工作流中需要重试的文件";
inline constexpr const char* kTextLipsyncBusy = "工作流正在下载或试跑，请等待当前任务结束";
inline constexpr const char* kLipsyncTrialSeed = "217381";

Result<Job> start_lipsync_trial(Studio& studio, const std::string& workflow_id,
                                std::optional<std::vector<std::string>> retry_files);

Result<json::Value> act_lipsync_download(ActionCall& c);

}  // namespace tessarix::studio
