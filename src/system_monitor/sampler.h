// Measures the machine into a SystemSnapshot. Rates need two observations,
// so the sampler lives between calls: a call within 650 ms of the last
// sample answers from its cache, one within 4 s computes rates over the
// interval, and an older previous sample counts as none.
//
//   SamplerState state(SamplerOptions{});            // the real machine
//   SystemSnapshot s = sample_system(state);
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/clock.h"
#include "platform/system_load/system_load.h"
#include "src/system_monitor/gpu.h"
#include "src/system_monitor/snapshot.h"

namespace tessarix::system_monitor {

inline constexpr std::chrono::milliseconds kCacheFor{650};
inline constexpr std::chrono::seconds kStaleAfter{4};

struct SamplerOptions {
  // The machine's counters; the real ones when null.
  std::shared_ptr<const platform::SystemLoad> load;
  const util::Clock* clock = nullptr;  // the real clock when null
  // Where nvidia-smi is looked for; PATH's folders when none.
  std::optional<std::vector<std::filesystem::path>> search_path;
  std::chrono::milliseconds nvidia_limit = kNvidiaSmiLimit;
};

class SamplerState {
 public:
  explicit SamplerState(SamplerOptions options);

 private:
  friend SystemSnapshot sample_system(SamplerState& state);

  std::shared_ptr<const platform::SystemLoad> load_;
  const util::Clock* clock_;
  GpuSources gpu_sources_;
  std::optional<std::uint64_t> physical_cores_;
  std::chrono::steady_clock::time_point last_sample_{};
  std::optional<SystemSnapshot> cached_;
  std::optional<platform::CpuTimes> previous_cpu_;
  std::map<std::string, platform::VolumeReading> previous_disks_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> previous_networks_;
  GpuCache gpu_cache_;
};

SystemSnapshot sample_system(SamplerState& state);

}  // namespace tessarix::system_monitor
