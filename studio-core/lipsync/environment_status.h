// What the lip-sync workflow's view shows before a trial: one row per
// weight file (the disk, the stored outcome of its last download and the
// live download combined), and the state of the runtime's three parts.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

// A live rate older than this is shown as 0.
inline constexpr std::chrono::seconds kFreshRate{3};

// The environment object; may run program probes (each at most 8 s).
Result<json::Value> lipsync_status(Studio& studio);
// The last status found, without probing: a refresh runs on a thread of
// its own when the last one is older than the probe cache keeps answers.
// Before the first refresh ends, every part shows as not found.
Result<json::Value> lipsync_status_last_known(Studio& studio);

// "ready" when found, else "cached" while <folder>/<digest>-<archive> is a
// regular file, else "missing".
std::string package_cache_state(bool found, const std::filesystem::path& folder, const std::string& digest,
                                const std::string& archive);

// The rows, in the order of `weights`; reads only file metadata.
json::Value lipsync_file_rows(const std::vector<const Weight*>& weights, const std::filesystem::path& bundle,
                              const std::map<std::string, WeightOutcome>& outcomes,
                              const std::map<std::string, WeightProgress>& live, SourceProvider preferred,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tessarix::studio
