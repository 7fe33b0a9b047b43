// The machine's hardware inventory: what the worker tells the platform about
// the device it runs on. Collection is best effort: a source that fails or is
// slow leaves its fields at their defaults, and collecting never fails.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"

namespace tessarix::agent {

struct HardwareAccelerator {
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::string kind = "gpu";
  std::optional<bool> integrated;
  std::optional<std::string> memory_type;
  std::optional<uint64_t> dedicated_memory_bytes;
  std::optional<uint64_t> shared_memory_bytes;
  std::optional<uint64_t> compute_units;
  std::optional<std::string> driver;
  std::optional<std::string> driver_version;
  std::optional<std::string> pci_address;
  std::optional<std::string> api;
  std::string source;
};

// Keys and their order are what the platform and the desktop read.
struct HardwareInventory {
  struct {
    std::string kind = "unknown";
    std::optional<std::string> source;
  } environment;
  struct {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> build;
    std::string arch;
    std::string execution_arch;
    std::string source;
  } os;
  struct {
    std::optional<std::string> manufacturer, model, source;
  } machine;
  struct {
    std::optional<std::string> model;
    std::string architecture;
    std::optional<uint64_t> logical_cores;
    std::optional<uint64_t> physical_cores;
    std::string source;
  } cpu;
  struct {
    std::optional<uint64_t> total_bytes, available_bytes;
    std::optional<std::string> source;
  } memory;
  std::vector<HardwareAccelerator> accelerators;
  struct {
    std::optional<uint64_t> available_bytes, total_bytes;
    std::optional<std::string> source;
  } storage;

  json::OrderedValue to_json() const;
  // SHA-256 of the record with free memory and free disk space blanked, so
  // that those alone never count as a change worth reporting.
  std::array<uint8_t, 32> signature() const;
};

// Where the collector reads the machine from; tests hand in canned text.
struct HardwareSources {
  // Whole content of a file, or nothing when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
  // Standard output of a program run with a time limit, trimmed; empty when
  // it is missing, fails or runs too long.
  std::function<std::string(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit)>
      run;
  std::function<std::optional<std::string>(const std::string& name)> env;
  // Free space for this user and the volume's size, or nothing.
  std::function<std::optional<std::pair<uint64_t, uint64_t>>(const std::string& path)> volume;
  std::function<bool(const std::string& path)> exists;
  // Entry names of a directory (empty when it cannot be listed) and the
  // target of a symbolic link.
  std::function<std::vector<std::string>(const std::string& path)> list_dir;
  std::function<std::optional<std::string>(const std::string& path)> read_link;
  unsigned logical_processors = 0;
  std::string machine_arch;  // uname's machine, e.g. x86_64
  std::string nvidia_smi = "nvidia-smi";
};

// The sources of the running machine.
HardwareSources system_hardware_sources();

// Collects the inventory; `root` is the directory whose volume is measured.
// Stops trying new sources once `budget` is spent.
HardwareInventory collect_hardware(const HardwareSources& sources, const std::string& root,
                                   std::chrono::milliseconds budget = std::chrono::seconds(12));

// The system serial number, or empty.
std::string read_system_serial(const HardwareSources& sources);
// Hex SHA-256 of an upper-cased usable serial; empty for placeholders.
std::string system_serial_sha256(const std::string& raw);

// Trimmed text, or nothing for empty and placeholder texts.
std::optional<std::string> known_text(const std::string& text);
std::optional<std::string> hardware_vendor(const std::string& text);
// "host", "virtual_machine" or "unknown" from a machine model.
std::string machine_kind(const std::string& model);

}  // namespace tessarix::agent
