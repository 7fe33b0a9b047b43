// File steps shared by the library, the migrations and the cleanup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/util/sha256.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

// Copies `source` into a new file `temp` (created exclusively), hashing the
// bytes as they pass, and gives the new file the source's permissions. One
// read pass. On failure `temp` is removed.
Result<util::FileDigest> copy_hashing(const fs::path& source, const fs::path& temp);
// Flushes a written file to the disk and renames it onto `target`.
Status commit_file(const fs::path& temp, const fs::path& target);
// Writes `bytes` to `target` through "<uuid>.part" beside it, flushed.
Status write_file_durably(const fs::path& target, std::string_view bytes);
Status create_dirs(const fs::path& dir);
// Space available to this user on the volume holding `dir`.
Result<std::uint64_t> free_space(const fs::path& dir);
Error system_error(const std::error_code& ec, const fs::path& path);
Error errno_error(const fs::path& path);

// Removes a file on every way out unless released.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace tessarix::studio
