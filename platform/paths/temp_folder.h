// A new, uniquely named, empty folder, in the system's temporary folder or
// under a folder of the caller's, removed with everything in it when the
// owner lets go of it.
//
//   TX_ASSIGN_OR_RETURN(platform::TempFolder work, platform::TempFolder::create("tessarix-turn-"));
//   run_in(work.path());
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace tessarix::platform {

class TempFolder {
 public:
  // Created 0700 under TMPDIR (or /tmp); fails with the system's reason.
  static Result<TempFolder> create(std::string_view prefix);
  // `base`/`prefix` + `random_length` random letters and digits, made anew
  // (never one that already exists), its path absolute; nothing when `base`
  // is missing or the folder cannot be made. Cleanup sweeps match such
  // names, so the caller chooses prefix and length.
  static std::optional<TempFolder> create_in(const std::filesystem::path& base, std::string_view prefix,
                                             std::size_t random_length);
  TempFolder() = default;
  ~TempFolder();
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now; errors are ignored.
  void remove();

 private:
  explicit TempFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace tessarix::platform
