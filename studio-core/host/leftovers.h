// What killed runs leave in a studio data directory, cleared when the
// studio opens (under the data-directory lock, before any task starts):
// staging folders of imports, node-pack installs, platform downloads and
// extractions, and the history that would otherwise grow for ever (old
// install folders, finished model-download records, engine start logs).
//
//   sweep_leftovers(store, data_dir);   // never fails: what stays is retried next open
#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/paths/temp_folder.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

// How much history is kept beside what is current.
inline constexpr std::size_t kKeptInstallFolders = 2;   // per package, besides the active one
inline constexpr std::size_t kKeptFinishedDownloads = 50;
inline constexpr std::size_t kKeptEngineLogs = 5;       // per engine

// The staging folder of a platform workflow download, swept by name.
inline constexpr const char* kCloudStagingPrefix = ".cloud-workflow-";

void sweep_leftovers(StudioStore& store, const std::filesystem::path& data_dir);

// A folder outside the data directory that one run works in (an outside
// assistant's temporary folder). It is recorded before the run starts and
// forgotten once the run has removed it, so a folder that a killed studio
// left behind is removed at the next open, after the programs that ran in
// it have been ended.
Status remember_scratch_folder(StudioStore& store, const std::filesystem::path& folder);
void forget_scratch_folder(StudioStore& store, const std::filesystem::path& folder);
void sweep_scratch_folders(StudioStore& store);

// Such a folder made under the system's temporary folder, remembered until
// it is gone: letting go of it removes it, then forgets it.
class RememberedScratchFolder {
 public:
  static Result<RememberedScratchFolder> create(StudioStore& store, std::string_view prefix);
  RememberedScratchFolder(RememberedScratchFolder&& other) noexcept = default;
  RememberedScratchFolder& operator=(RememberedScratchFolder&&) = delete;
  ~RememberedScratchFolder();
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  RememberedScratchFolder(StudioStore& store, platform::TempFolder folder) : store_(&store), folder_(std::move(folder)) {}
  StudioStore* store_;
  platform::TempFolder folder_;
};

}  // namespace tessarix::studio
