#include "studio-core/downloads/segment_cache.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"

namespace tessarix::studio {
namespace {

std::optional<std::uint64_t> decimal(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

fs::path partial_file(const fs::path& target) { return fs::path(target).replace_extension("part"); }
fs::path segments_folder(const fs::path& target) {
  return fs::path(target).replace_extension("segments");
}

Result<std::optional<SegmentCache>> check_segment_cache(const fs::path& dir, std::uint64_t expected) {
  fs::path data = dir / "data";
  std::error_code ec;
  if (!is_plain_file(data)) return std::optional<SegmentCache>();
  std::uint64_t size = fs::file_size(data, ec);
  if (ec || size < 1 || size > (512ull << 30) || (expected != 0 && size != expected))
    return std::optional<SegmentCache>();
  SegmentCache cache{size, 16};
  fs::path mib = dir / "segment-mib";
  if (fs::symlink_status(mib, ec).type() != fs::file_type::not_found) {
    auto text = slurp(mib);
    if (!text) return Error("无法读取分段缓存").because(mib.string());
    auto v = decimal(*text);
    if (!v || *v < 4 || *v > 64) return std::optional<SegmentCache>();
    cache.segment_mib = *v;
  }
  return std::optional<SegmentCache>(cache);
}

std::uint64_t read_segment_marker(const fs::path& dir, std::uint64_t start, std::uint64_t end) {
  auto text = slurp(dir / (std::to_string(start) + ".done"));
  if (!text) return 0;
  const std::uint64_t whole = end > start ? end - start : 0;
  if (text->empty()) return whole;
  // A marker cannot claim more than its segment holds.
  return std::min(decimal(*text).value_or(0), whole);
}

Status write_segment_marker(const fs::path& dir, std::uint64_t start, std::uint64_t count) {
  return write_file_durably(dir / (std::to_string(start) + ".done"), std::to_string(count));
}

}  // namespace tessarix::studio
