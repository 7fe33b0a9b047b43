// A fresh folder for one piece of work, gone with its content on every way
// out. Cleanup sweeps match the names, so callers choose prefix and length.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tessarix::fs {

class TempFolder {
 public:
  // `base`/`prefix` + `random_length` random letters and digits, made anew
  // (never one that already exists); nothing when `base` is missing or the
  // folder cannot be made.
  static std::optional<TempFolder> create(const std::filesystem::path& base, std::string_view prefix,
                                          std::size_t random_length);

  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();

  // Absolute.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace tessarix::fs
