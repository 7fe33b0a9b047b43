// The check of a lip-sync trial's result before it lands among the
// results: exactly one run folder, a report of success with an intact audio
// lock, a `full.mp4` inside the output folder that is an MP4 whose first
// video and audio streams decode to the end. Only then is the video copied
// to the results folder as the job's asset.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

inline constexpr const char* kLipsyncAssetName = "Lipsync-试跑.mp4";

// One JSON document of at most 16 MiB, only white space after it.
Result<json::Value> read_json_file(const std::filesystem::path& path);

// The `error` text of <entry>/shared/failure.json, when it has one.
std::optional<std::string> find_failure_message(const std::filesystem::path& entry);

// `tools`: the child's PATH, whose first folder holds ffmpeg.
Result<Asset> audit_lipsync_report(Studio& studio, const std::string& job_id, const std::filesystem::path& output,
                                   const std::vector<std::filesystem::path>& tools, const CancelProbe& stop);

}  // namespace tessarix::studio
