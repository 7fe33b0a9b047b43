// One URL into one file over one connection, resuming a partial file with
// an open-ended range. Only moves bytes: never deletes or renames the file.
//
//   util::FileDigest digest;
//   TX_TRY(resumable_download(client, url, part, size, probe, progress, &digest));
//   if (digest.hex != want) ...                 // no second read of the file
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/result.h"
#include "core/util/sha256.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

class StudioStore;
namespace fs = std::filesystem;

inline constexpr std::size_t kDownloadBuffer = 256 * 1024;
inline constexpr const char* kTextTooBig = "下载内容超过大小限制";
inline constexpr const char* kTextSizeMismatch = "下载源文件大小与清单不一致";
inline constexpr const char* kTextIncomplete = "下载尚未完整，可重试续传";

// Writes a body through one 256 KiB buffer at a moving offset of an open
// file; every byte handed in is on the file once flush() returned.
class BufferedFileWriter {
 public:
  BufferedFileWriter(int fd, std::uint64_t offset, util::Sha256* hash = nullptr);
  Status put(std::string_view bytes);
  Status flush();           // buffer to the file
  Status flush_to_disk();   // and the file to the disk
  std::uint64_t offset() const { return offset_ + buf_.size(); }

 private:
  int fd_;
  std::uint64_t offset_;
  util::Sha256* hash_;
  std::string buf_;
};

// (first, total) of a resumed request's Content-Range; the end is not read.
Result<std::pair<std::uint64_t, std::uint64_t>> read_resume_range(const http::Headers& headers);

// With `digest` given, the file's SHA-256 and length are computed while the
// bytes arrive (a resumed prefix is read once) and filled in on success.
Status resumable_download(const http::Client& client, const std::string& url, const fs::path& path,
                          std::uint64_t expected_size, const CancelProbe& stop,
                          const DownloadProgress& progress, util::FileDigest* digest = nullptr);

// Progress into an install item's download record, with a speed sampled
// over at least a second.
class DownloadProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;
  DownloadProgressReporter(StudioStore& store, Transfer record,
                           std::function<Clock::time_point()> now = Clock::now);
  void operator()(std::uint64_t done, std::uint64_t size);

 private:
  StudioStore& store_;
  Transfer record_;
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> at_;
  std::uint64_t sampled_ = 0;
  std::uint64_t speed_ = 0;
};

// "{label} 下载进度 {n}%" lines in steps of at least 20 %.
class PercentReporter {
 public:
  PercentReporter(std::string label, std::function<Status(const std::string&)> sink)
      : label_(std::move(label)), sink_(std::move(sink)) {}
  void operator()(std::uint64_t done, std::uint64_t size);

 private:
  std::string label_;
  std::function<Status(const std::string&)> sink_;
  std::uint64_t last_ = 0;
};

}  // namespace tessarix::studio
