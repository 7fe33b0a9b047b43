// The GPU rows of a sample: NVIDIA GPUs from nvidia-smi, run at most every
// 2 s and never for longer than 850 ms; when it lists none, the GPUs whose
// kernel driver reports a busy figure (DRM's gpu_busy_percent).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_load/system_load.h"
#include "src/system_monitor/snapshot.h"

namespace tessarix::system_monitor {

struct GpuCache {
  std::vector<GpuInfo> nvidia_rows;
  std::optional<std::chrono::steady_clock::time_point> queried_at;
};

inline constexpr std::chrono::milliseconds kNvidiaSmiLimit{850};
inline constexpr std::chrono::seconds kNvidiaSmiEvery{2};

// The first "nvidia-smi" in `folders` that is a regular file, links
// followed; relative folders are skipped.
std::optional<std::filesystem::path> find_nvidia_smi(const std::vector<std::filesystem::path>& folders);

// The tool's standard output when it exits with success within `limit`;
// otherwise nothing, with the tool ended and reaped.
std::optional<std::string> query_nvidia_smi(const std::filesystem::path& tool,
                                            std::chrono::milliseconds limit = kNvidiaSmiLimit);

// Rows of "uuid, name, utilization, memory used MiB, memory total MiB,
// temperature"; a line without exactly six fields is skipped, a field that
// is not a plain number is null.
std::vector<GpuInfo> parse_nvidia_smi_csv(std::string_view text);

std::vector<GpuInfo> gpus_from_drm(const std::vector<platform::DrmGpuReading>& cards);

// Where the tool is looked for, and what to read when it gives nothing.
struct GpuSources {
  std::vector<std::filesystem::path> search_path;
  const platform::SystemLoad* load = nullptr;
  std::chrono::milliseconds limit = kNvidiaSmiLimit;
};

std::vector<GpuInfo> sample_gpus(GpuCache& cache, std::chrono::steady_clock::time_point now,
                                 const GpuSources& sources);

}  // namespace tessarix::system_monitor
