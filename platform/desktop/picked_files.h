// The files the owner chose in an open dialog during this run. Features
// that send local files elsewhere (reference uploads) take only these, so
// a text that merely names a file never makes us read it.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace tessarix::platform::desktop {

class PickedFiles {
 public:
  void remember(const std::filesystem::path& file) {
    std::lock_guard lock(mu_);
    files_.insert(key(file));
  }
  bool contains(const std::filesystem::path& file) const {
    std::lock_guard lock(mu_);
    return files_.count(key(file)) > 0;
  }

 private:
  // Absolute and without "." or ".." steps, so one file has one key.
  static std::string key(const std::filesystem::path& file) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(file, ec);
    return (ec ? file : abs).lexically_normal().string();
  }
  mutable std::mutex mu_;
  std::set<std::string> files_;
};

}  // namespace tessarix::platform::desktop
