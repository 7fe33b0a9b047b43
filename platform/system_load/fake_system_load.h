// A test double of SystemLoad: counters a test sets by hand, optionally
// advanced by a fixed step at every processor read so the rates between
// samples stay steady.
//
//   auto load = std::make_shared<tessarix::platform::FakeSystemLoad>();
//   load->cpu = tessarix::platform::CpuTimes{100, 1000};
//   load->step = tessarix::platform::FakeSystemLoad::Step{.cpu = {300, 1000}};
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/system_load/system_load.h"

namespace tessarix::platform {

class FakeSystemLoad final : public SystemLoad {
 public:
  // Added to every cumulative counter before each cpu_times() answer.
  struct Step {
    CpuTimes cpu;
    std::uint64_t bytes_read = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t busy_ms = 0;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
  };

  std::optional<CpuTimes> cpu = CpuTimes{0, 0};
  std::vector<LogicalProcessor> cpus;
  std::optional<std::uint64_t> cores = 1;
  std::optional<MemoryReading> mem = MemoryReading{};
  std::vector<VolumeReading> vols;
  std::optional<std::vector<InterfaceReading>> nets = std::vector<InterfaceReading>{};
  std::vector<DrmGpuReading> gpus;
  std::optional<Step> step;
  mutable int volume_reads = 0;

  std::optional<CpuTimes> cpu_times() const override {
    std::lock_guard l(mu_);
    if (step) ++steps_;
    if (!cpu) return std::nullopt;
    return CpuTimes{cpu->busy + steps_ * step_or_none().cpu.busy, cpu->total + steps_ * step_or_none().cpu.total};
  }
  std::vector<LogicalProcessor> processors() const override { return cpus; }
  std::optional<std::uint64_t> physical_cores() const override { return cores; }
  std::optional<MemoryReading> memory() const override { return mem; }
  std::vector<VolumeReading> volumes() const override {
    std::lock_guard l(mu_);
    ++volume_reads;
    auto out = vols;
    const Step s = step_or_none();
    for (auto& v : out) {
      if (v.bytes_read) *v.bytes_read += steps_ * s.bytes_read;
      if (v.bytes_written) *v.bytes_written += steps_ * s.bytes_written;
      if (v.busy_ms) *v.busy_ms += steps_ * s.busy_ms;
    }
    return out;
  }
  std::optional<std::vector<InterfaceReading>> interfaces() const override {
    std::lock_guard l(mu_);
    auto out = nets;
    const Step s = step_or_none();
    if (out)
      for (auto& n : *out) {
        n.received += steps_ * s.received;
        n.sent += steps_ * s.sent;
      }
    return out;
  }
  std::vector<DrmGpuReading> drm_gpus() const override { return gpus; }

 private:
  Step step_or_none() const { return step.value_or(Step{}); }

  // The desktop tests sample on the window's thread and read on their own.
  mutable std::mutex mu_;
  mutable std::uint64_t steps_ = 0;  // processor reads since the start, when stepping
};

}  // namespace tessarix::platform
