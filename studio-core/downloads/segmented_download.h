// A file whose SHA-256 is known, fetched from its candidate URLs in fixed
// segments over several connections at once (or in one stream when ranges
// are not served), resumable from the segment cache beside the target.
// Nothing reaches the target before its digest and size were checked; the
// digest is computed while the bytes arrive.
//
//   auto got = segmented_download(client, urls, dir / "model.safetensors", sha, size,
//                                 settings, probe, progress);
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/result.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/downloads/segment_cache.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

inline constexpr const char* kTextCachedFileBad = "缓存中的已完成文件校验失败，请清理对应缓存后重试";
inline constexpr const char* kTextNoSource = "没有可用下载源";
inline constexpr const char* kTextSegmentsMissing = "分段下载尚未完整，可重试续传";
inline constexpr const char* kTextSegmentShort = "分段下载不完整";
inline constexpr const char* kTextDigestMismatch = "下载内容与发布哈希不一致";

Result<fs::path> segmented_download(const http::Client& client, const std::vector<std::string>& sources,
                                    const fs::path& target, const std::string& sha256,
                                    std::uint64_t expected_size, const DownloadSettings& settings,
                                    const CancelProbe& stop, const DownloadProgress& progress);

// (first, last, total) of a range answer, when it is well formed and
// last >= first and last < total.
struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> check_range_response(const http::Headers& headers);

Result<http::Response> send_range_request(const http::Client& client, const std::string& url,
                                          std::uint64_t first, std::uint64_t last,
                                          std::uint16_t timeout_secs);

// Keeps only the newest of the set-aside copies ("<stem>.bad-<uuid>") of a
// target: the one just made stays for diagnosis, the older ones go.
void prune_bad_copies(const fs::path& target, const fs::path& keep);

}  // namespace tessarix::studio
