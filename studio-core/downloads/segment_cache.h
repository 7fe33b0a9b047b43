// The on-disk layout of an unfinished download beside its target T:
// T.part (single stream) and T.segments/{data, segment-mib, <start>.done}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

fs::path partial_file(const fs::path& target);
fs::path segments_folder(const fs::path& target);

struct SegmentCache {
  std::uint64_t total = 0;
  std::uint64_t segment_mib = 16;
};

// Accepts a cache whose data file matches `expected` bytes (any when 0).
Result<std::optional<SegmentCache>> check_segment_cache(const fs::path& dir, std::uint64_t expected);
// Completed bytes of the segment [start, end), never more than its length.
std::uint64_t read_segment_marker(const fs::path& dir, std::uint64_t start, std::uint64_t end);
Status write_segment_marker(const fs::path& dir, std::uint64_t start, std::uint64_t count);

}  // namespace tessarix::studio
