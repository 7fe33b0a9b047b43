// A new, uniquely named, empty folder in the system's temporary folder,
// removed with everything in it when the owner lets go of it.
//
//   TX_ASSIGN_OR_RETURN(platform::TempFolder work, platform::TempFolder::create("tessarix-turn-"));
//   run_in(work.path());
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace tessarix::platform {

class TempFolder {
 public:
  // Created 0700 under TMPDIR (or /tmp); fails with the system's reason.
  static Result<TempFolder> create(std::string_view prefix);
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
