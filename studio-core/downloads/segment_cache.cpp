/*
 * Keeps the resume state of a parallel download in one directory: a data file pre-sized to the
 * whole length, a text file with the segment size, and markers named after segment starts. Because
 * the data file has its final size from the beginning, only the markers tell which bytes have
 * arrived. Preparing reuses a directory that passes the check and otherwise rebuilds it. Folding
 * walks the markers in plan order, cuts the data file to its gapless prefix and renames it to the
 * single-stream file. Nothing here takes a lock, so callers must keep two downloads off the same
 * directory.
 */
#include "studio-core/downloads/segment_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <system_error>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"

namespace tessarix::studio {
namespace {

std::string marker_name(std::uint64_t start) { return std::to_string(start) + ".done"; }

Status remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return system_error(ec, dir);
  return {};
}

}  // namespace

std::optional<std::uint64_t> parse_plus_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // For an unsigned type from_chars accepts neither a sign nor leading space, and it reports
  // overflow in ec. The end check refuses leftovers, so "+8" gives 8 while "-8", "4x" and "16\n"
  // give nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

fs::path with_extension(const fs::path& path, const std::string& ext) {
  // std::filesystem already treats a leading dot as part of the stem.
  return fs::path(path).replace_extension(ext);
}

fs::path partial_file(const fs::path& target) { return with_extension(target, "part"); }
fs::path segments_folder(const fs::path& target) {
  return with_extension(partial_file(target), "segments");
}
fs::path download_lock_file(const fs::path& target) { return with_extension(target, "download-lock"); }

std::vector<Segment> segment_plan_new(std::uint64_t total, std::uint64_t segment_mib) {
  TX_CHECK(segment_mib > 0, "segment size 0");
  const std::uint64_t s = segment_mib * kMiB;
  std::vector<Segment> out;
  // The last segment is cut to the total: 10 MiB in 4 MiB segments starts at 0, 4 MiB and 8 MiB,
  // and the last one holds 2 MiB. A total of 0 gives an empty plan.
  for (std::uint64_t start = 0; start < total; start += s)
    out.push_back({start, std::min(total, start + s) - 1});
  return out;
}

Result<std::optional<SegmentCache>> check_segment_cache(const fs::path& dir, std::uint64_t expected) {
  fs::path data = dir / "data";
  std::error_code ec;
  // symlink_status does not follow links, so a link named "data" is refused even when it points to
  // a regular file.
  auto st = fs::symlink_status(data, ec);
  if (ec || st.type() != fs::file_type::regular) return std::optional<SegmentCache>();
  std::uint64_t size = fs::file_size(data, ec);
  if (ec || size < 1 || size > kMaxDownloadBytes || (expected != 0 && size != expected))
    return std::optional<SegmentCache>();
  SegmentCache cache{dir, size, 16};
  fs::path mib = dir / "segment-mib";
  // Without this file the size stays 16. A number outside 4 to 64 only makes the cache unusable,
  // so callers may rebuild it; an unreadable file is an error, which stops them before they delete
  // anything.
  if (fs::symlink_status(mib, ec).type() != fs::file_type::not_found) {
    auto text = tessarix::fs::read_whole_file(mib);
    if (!text) return Error("无法读取分段缓存").because(mib.string());
    if (!valid_utf8(*text)) return Error("无法读取分段缓存").because(mib.string() + ": not UTF-8");
    auto v = parse_plus_decimal(*text);
    if (!v || *v < 4 || *v > 64) return std::optional<SegmentCache>();
    cache.segment_mib = *v;
  }
  return std::optional<SegmentCache>(cache);
}

Result<SegmentCache> prepare_segment_cache(const fs::path& part, std::uint64_t total,
                                           std::uint64_t segment_mib) {
  fs::path dir = with_extension(part, "segments");
  TX_ASSIGN_OR_RETURN(auto existing, check_segment_cache(dir, total));
  // The stored segment size wins over the argument, because the existing marker names are offsets
  // in the old plan.
  if (existing) return *existing;
  TX_TRY(remove_tree(dir));
  fs::path parent = part.parent_path();
  if (parent.empty()) return Error(kTextBadCacheDir);
  // Measured after the old cache is gone, so the space it held counts as available.
  TX_ASSIGN_OR_RETURN(std::uint64_t available, free_space(parent));
  if (available < total) return Error(kTextNoSpace);
  TX_TRY(create_dirs(dir));
  // Written before the data file: a crash in between leaves no data file, which the check rejects.
  // The other way round, a missing size would be read as 16.
  TX_TRY(write_file_durably(dir / "segment-mib", std::to_string(segment_mib)));
  int fd = ::open((dir / "data").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error(dir / "data");
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0) {
    Error e = errno_error(dir / "data");
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return errno_error(dir / "data");
  return SegmentCache{dir, total, segment_mib};
}

std::uint64_t read_segment_marker(const fs::path& dir, std::uint64_t start, std::uint64_t end_exclusive) {
  auto text = tessarix::fs::read_whole_file(dir / marker_name(start));
  if (!text) return 0;
  const std::uint64_t length = end_exclusive > start ? end_exclusive - start : 0;
  // An empty marker means the full segment, while a missing or unreadable one means 0 and the
  // segment is fetched again.
  if (text->empty()) return length;
  // A marker that claims more than its segment holds is not trusted at all.
  auto v = parse_plus_decimal(*text);
  return v && *v <= length ? *v : 0;
}

Status write_segment_marker(const fs::path& dir, std::uint64_t start, std::uint64_t count) {
  return tessarix::fs::write_atomic(dir / marker_name(start), std::to_string(count),
                                  tessarix::fs::desktop_write_options());
}

Status mark_segment_done(const fs::path& dir, std::uint64_t start) {
  fs::path p = dir / marker_name(start);
  // O_TRUNC also empties a marker that held a partial count, which turns it into a finished one.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error(p);
  if (::close(fd) != 0) return errno_error(p);
  return {};
}

Status remove_segment_cache(const fs::path& dir) { return remove_tree(dir); }

Status fold_segment_cache(const SegmentCache& cache, const fs::path& part) {
  std::uint64_t sum = 0;
  for (const auto& s : segment_plan_new(cache.total, cache.segment_mib)) {
    std::uint64_t done = read_segment_marker(cache.dir, s.start, s.end + 1);
    sum += done;
    // Bytes behind the first gap cannot belong to a prefix. With 4 MiB segments, 2 MiB done in the
    // first and a complete second, the sum stays 2 MiB.
    if (done < s.length()) break;
  }
  if (sum > 0) {
    fs::path data = cache.dir / "data";
    int fd = ::open(data.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno_error(data);
    // The cut and the flush come before the rename, because a single-stream resume takes the
    // length of the part file as its progress.
    if (::ftruncate(fd, static_cast<off_t>(sum)) != 0 || ::fsync(fd) != 0) {
      Error e = errno_error(data);
      ::close(fd);
      return e;
    }
    if (::close(fd) != 0) return errno_error(data);
    std::error_code ec;
    fs::rename(data, part, ec);
    if (ec) return system_error(ec, part);
  }
  return remove_tree(cache.dir);
}

Status prepare_single_stream(const fs::path& part, std::uint64_t expected) {
  fs::path dir = with_extension(part, "segments");
  // This also finishes a fold that was interrupted after its rename, when the part file exists and
  // only the directory is left over.
  if (is_plain_file(part)) return remove_tree(dir);
  TX_ASSIGN_OR_RETURN(auto cache, check_segment_cache(dir, expected));
  if (cache) return fold_segment_cache(*cache, part);
  return remove_tree(dir);
}

bool is_same_directory(const fs::path& path, const fs::path& base) {
  auto rest = path_relative_to(path, base);
  return rest && rest->empty();
}

}  // namespace tessarix::studio
