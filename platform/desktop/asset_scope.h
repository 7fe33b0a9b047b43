// Which local files pages may load through the asset protocol. Empty at
// start; start-up allows folders at run time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tessarix::platform::desktop {

// A file opened for serving; the descriptor closes with the object unless
// taken.
class OpenedAsset {
 public:
  OpenedAsset(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~OpenedAsset();
  OpenedAsset(OpenedAsset&& o) noexcept : fd_(o.take_fd()), size_(o.size_) {}
  OpenedAsset& operator=(OpenedAsset&&) = delete;
  OpenedAsset(const OpenedAsset&) = delete;

  int fd() const { return fd_; }
  int take_fd() { return std::exchange(fd_, -1); }
  uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

class AssetScope {
 public:
  // Allows `dir` and everything below it.
  Status allow_directory(const std::filesystem::path& dir);
  // Opens a regular file inside an allowed folder. No link is followed on
  // the way, and what was opened is checked again, so a link swapped in
  // while the file is opened can never serve a file outside the scope.
  Result<OpenedAsset> open(const std::filesystem::path& file) const;

 private:
  struct Allowed {
    std::filesystem::path given;  // absolute, as start-up named it
    std::filesystem::path real;   // links resolved when it was allowed
  };
  mutable std::mutex mu_;
  std::vector<Allowed> dirs_;
};

}  // namespace tessarix::platform::desktop
