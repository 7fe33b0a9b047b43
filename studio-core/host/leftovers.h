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

#include "studio-core/store/scratch_paths.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

// How much history is kept beside what is current.
inline constexpr std::size_t kKeptInstallFolders = 2;   // per package, besides the active one
inline constexpr std::size_t kKeptFinishedDownloads = 50;
inline constexpr std::size_t kKeptEngineLogs = 5;       // per engine

// The staging folder of a platform workflow download, swept by name.
inline constexpr const char* kCloudStagingPrefix = ".cloud-workflow-";

void sweep_leftovers(StudioStore& store, const std::filesystem::path& data_dir);

}  // namespace tessarix::studio
