// One pinned file of an engine environment (the lip-sync environment's
// packages), downloaded with its progress in the install item's record.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

class StudioStore;
namespace fs = std::filesystem;

struct EnvironmentFile {
  std::string label;
  std::string file_name;
  std::vector<std::string> urls;
  std::string sha256;
  std::uint64_t size = 0;
};

// Into dir/<sha256>-<file name>; errors read "<label>：<what failed>".
Result<fs::path> download_environment_file(StudioStore& store, const Transfer& item, const EnvironmentFile& file,
                                           const fs::path& dir, const DownloadSettings& settings,
                                           const std::atomic<bool>& stop, const std::atomic<bool>& studio_stop);

}  // namespace tessarix::studio
