// Folders and files outside the data directory that one run writes (an
// outside assistant's temporary folder, an export's temporary file beside
// the owner's target). Each is recorded before the run writes there and
// forgotten once it is gone, so what a killed studio left behind is removed
// at the next open (after the programs that ran in it have been ended).
//
//   TX_ASSIGN_OR_RETURN(auto folder, RememberedScratchFolder::create(store, "tessarix-models-"));
//   sweep_scratch_paths(store);   // at open, under the data-directory lock
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "platform/paths/temp_folder.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

// A folder is swept with what it holds; a file only while it is still a
// regular file (whatever took its place is left alone).
enum class ScratchKind { folder, file };

Status remember_scratch_path(StudioStore& store, const std::filesystem::path& path, ScratchKind kind);
void forget_scratch_path(StudioStore& store, const std::filesystem::path& path);
void sweep_scratch_paths(StudioStore& store);

// Forgets the path when it goes out of scope, once nothing is there.
class ForgetScratchWhenGone {
 public:
  ForgetScratchWhenGone(StudioStore& store, std::filesystem::path path) : store_(&store), path_(std::move(path)) {}
  ForgetScratchWhenGone(ForgetScratchWhenGone&& other) noexcept
      : store_(other.store_), path_(std::exchange(other.path_, {})) {}
  ForgetScratchWhenGone& operator=(ForgetScratchWhenGone&&) = delete;
  ~ForgetScratchWhenGone();

 private:
  StudioStore* store_;
  std::filesystem::path path_;
};

// A folder made under the system's temporary folder and remembered until it
// is gone: letting go of it removes it, then forgets it.
class RememberedScratchFolder {
 public:
  static Result<RememberedScratchFolder> create(StudioStore& store, std::string_view prefix);
  RememberedScratchFolder(RememberedScratchFolder&&) noexcept = default;
  RememberedScratchFolder& operator=(RememberedScratchFolder&&) = delete;
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  RememberedScratchFolder(ForgetScratchWhenGone forget, platform::TempFolder folder)
      : forget_(std::move(forget)), folder_(std::move(folder)) {}
  // Declared first, so it runs after the folder is removed.
  ForgetScratchWhenGone forget_;
  platform::TempFolder folder_;
};

}  // namespace tessarix::studio
