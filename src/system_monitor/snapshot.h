// One sample of the machine, as the performance monitor shows it, and its
// JSON form: every key always written, in a fixed order, an absent or
// non-finite value as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.h"

namespace tessarix::system_monitor {

struct CpuInfo {
  std::string brand;
  std::optional<float> utilization;  // percent, between two samples
  std::uint64_t logical_cores = 0;
  std::optional<std::uint64_t> physical_cores;
  std::optional<std::uint64_t> frequency_mhz;
  bool operator==(const CpuInfo&) const = default;
};

// Sizes in bytes. total, used and available are null when memory could not
// be read, rather than a machine with no memory.
struct MemoryInfo {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> available;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_used = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> commit;  // committed, limit
  std::optional<std::uint64_t> cache;
  bool operator==(const MemoryInfo&) const = default;
};

struct DiskInfo {
  std::string mount;
  std::string label;
  std::optional<std::string> kind;  // "HDD" or "SSD"
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::optional<double> active;  // percent of time busy
  std::optional<double> read;    // bytes per second
  std::optional<double> write;
  bool operator==(const DiskInfo&) const = default;
};

struct NetworkInfo {
  std::string name;
  std::optional<double> receive;  // bytes per second
  std::optional<double> send;
  bool operator==(const NetworkInfo&) const = default;
};

struct GpuInfo {
  std::string id;
  std::string label;
  std::optional<double> utilization;
  std::optional<std::uint64_t> memory_used;
  std::optional<std::uint64_t> memory_total;
  std::optional<std::uint64_t> shared_used;
  std::optional<double> temperature_c;
  bool operator==(const GpuInfo&) const = default;
};

struct SystemSnapshot {
  std::uint64_t timestamp_ms = 0;
  CpuInfo cpu;
  MemoryInfo memory;
  std::vector<DiskInfo> disks;        // by mount
  std::vector<NetworkInfo> networks;  // by name
  std::vector<GpuInfo> gpus;
  bool operator==(const SystemSnapshot&) const = default;
};

json::OrderedValue to_json(const SystemSnapshot& s);

}  // namespace tessarix::system_monitor
