// The on-disk layout of an unfinished download beside its target T:
// T.part (single stream) and T.segments/{data, segment-mib, <start>.done}.
// Everything here is the whole resume state: a crash at any point leaves
// either the old or the new marker, never a marker that claims unwritten
// bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMiB = 1ull << 20;
// The largest file any download accepts (512 GiB).
inline constexpr std::uint64_t kMaxDownloadBytes = 512ull << 30;
inline constexpr const char* kTextBadCacheDir = "缓存目录无效";
inline constexpr const char* kTextNoSpace = "下载目标盘空间不足";

// `path` with the extension of its last name replaced by `ext` (a leading
// dot of the name is not an extension), or with ".ext" appended.
// Decimal digits with an optional leading "+", nothing else, within 64 bits.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text);

fs::path with_extension(const fs::path& path, const std::string& ext);
fs::path partial_file(const fs::path& target);     // T.part
fs::path segments_folder(const fs::path& target);  // T.segments
fs::path download_lock_file(const fs::path& target);

struct SegmentCache {
  fs::path dir;
  std::uint64_t total = 0;
  std::uint64_t segment_mib = 16;
};

// One segment: [start, end], both included.
struct Segment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end - start + 1; }
};

std::vector<Segment> segment_plan_new(std::uint64_t total, std::uint64_t segment_mib);

// Accepts a cache whose data file matches `expected` bytes (any when 0).
Result<std::optional<SegmentCache>> check_segment_cache(const fs::path& dir, std::uint64_t expected);
// Returns the valid cache for `part` or builds a fresh, pre-sized one.
Result<SegmentCache> prepare_segment_cache(const fs::path& part, std::uint64_t total,
                                           std::uint64_t segment_mib);
// Completed bytes of the segment [start, end_exclusive).
std::uint64_t read_segment_marker(const fs::path& dir, std::uint64_t start, std::uint64_t end_exclusive);
// Records a partial segment through a temporary file and a rename.
Status write_segment_marker(const fs::path& dir, std::uint64_t start, std::uint64_t count);
// A finished segment: an empty marker, written after its data was flushed.
Status mark_segment_done(const fs::path& dir, std::uint64_t start);
Status remove_segment_cache(const fs::path& dir);
// Turns the valid prefix of the cache (complete leading segments and the
// done part of the first incomplete one) into `part`, then drops the cache.
Status fold_segment_cache(const SegmentCache& cache, const fs::path& part);
// Before a single-stream attempt: an existing part file wins over any cache;
// otherwise a valid cache is folded into it and an invalid one dropped.
Status prepare_single_stream(const fs::path& part, std::uint64_t expected);

bool is_same_directory(const fs::path& path, const fs::path& base);

}  // namespace tessarix::studio
