// The machine's load counters as the operating system keeps them: processor
// times, memory, mounted volumes with their cumulative I/O, network
// interfaces with their cumulative octets, and the DRM GPUs' busy figures.
// Every reading is raw and cumulative; rates are the caller's business. A
// Windows build answers the same questions from its performance counters
// and system queries; this one reads /proc and /sys.
//
//   tessarix::platform::ProcSystemLoad load;            // the real machine
//   auto cpu = load.cpu_times();                        // nullopt: unreadable
//   tessarix::platform::ProcSystemLoad fake({.proc = dir / "proc", .sys = dir / "sys"});
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessarix::platform {

// Processor time summed over all processors, in the system's ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

struct LogicalProcessor {
  std::string brand;
  std::uint64_t mhz = 0;  // 0 when unknown
};

struct MemoryReading {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_used = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> commit;  // committed, limit
  std::optional<std::uint64_t> cache;
};

struct VolumeReading {
  std::string mount;
  std::string label;
  std::optional<bool> rotational;  // true: spinning disk; none: not reported
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  // Cumulative, since boot; none when the volume has no block device.
  std::optional<std::uint64_t> bytes_read;
  std::optional<std::uint64_t> bytes_written;
  std::optional<std::uint64_t> busy_ms;  // time spent doing I/O
};

struct InterfaceReading {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  bool has_address = false;
};

struct DrmGpuReading {
  std::string id;  // the card's name, "card0"
  std::optional<double> busy_percent;
  std::optional<std::uint64_t> vram_used;
  std::optional<std::uint64_t> vram_total;
  std::optional<std::uint64_t> shared_used;
};

class SystemLoad {
 public:
  virtual ~SystemLoad() = default;
  virtual std::optional<CpuTimes> cpu_times() const = 0;
  // In the system's order; empty when they cannot be listed.
  virtual std::vector<LogicalProcessor> processors() const = 0;
  virtual std::optional<std::uint64_t> physical_cores() const = 0;
  // None when memory cannot be read at all.
  virtual std::optional<MemoryReading> memory() const = 0;
  // One per mounted disk volume (a device mounted twice counts once).
  virtual std::vector<VolumeReading> volumes() const = 0;
  // None when the interface table cannot be read.
  virtual std::optional<std::vector<InterfaceReading>> interfaces() const = 0;
  // GPUs whose driver reports a busy figure of its own.
  virtual std::vector<DrmGpuReading> drm_gpus() const = 0;
};

struct ProcRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev";
};

class ProcSystemLoad final : public SystemLoad {
 public:
  explicit ProcSystemLoad(ProcRoots roots = {}) : roots_(std::move(roots)) {}

  std::optional<CpuTimes> cpu_times() const override;
  std::vector<LogicalProcessor> processors() const override;
  std::optional<std::uint64_t> physical_cores() const override;
  std::optional<MemoryReading> memory() const override;
  std::vector<VolumeReading> volumes() const override;
  std::optional<std::vector<InterfaceReading>> interfaces() const override;
  std::vector<DrmGpuReading> drm_gpus() const override;

 private:
  ProcRoots roots_;
};

// Parsers of the files above, exposed for tests.
std::optional<CpuTimes> parse_proc_stat(std::string_view text);
std::optional<MemoryReading> parse_meminfo(std::string_view text);
std::vector<LogicalProcessor> parse_cpuinfo(std::string_view text);
std::optional<std::uint64_t> count_cores_in_cpuinfo(std::string_view text);
// Octets received and sent per interface of /proc/net/dev.
std::optional<std::vector<InterfaceReading>> parse_net_dev(std::string_view text);

}  // namespace tessarix::platform
