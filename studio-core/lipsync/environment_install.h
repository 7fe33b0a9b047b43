// The install item "lipsync-environment": reuses every part of the lip-sync
// runtime the machine already has and installs only what is missing, each
// from a verified archive into the runtimes root, then the node packs'
// Python packages. A part is unpacked beside its target, checked there and
// moved into place by renames; a replaced folder is moved aside and kept.
// A stop or kill before a replacement leaves the previous part whole.
#pragma once

#include <atomic>
#include <filesystem>

#include "core/result.h"
#include "studio-core/lipsync/discovery.h"
#include "studio-core/lipsync/staging.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

inline constexpr const char* kTextImportLipsyncFirst = "请先导入 Lipsync 工作流包";
inline constexpr const char* kTextLipsyncPackageChanged = "Lipsync 工作流包已变化，请重新导入";

// The six node packs of the package, in unpacking order.
const std::vector<std::string>& lipsync_node_packs();

// <data>/state/lipsync/run-XXXXXX, removed with its content when dropped.
Result<ScratchFolder> create_runner_folder(const std::filesystem::path& data_dir);

// The verified package with its six node packs under <bundle>/custom_nodes.
Status unpack_lipsync_nodes(const std::filesystem::path& package, const std::filesystem::path& bundle);

// The stored workflow's package, copied into `folder` and checked there:
// the copy is what gets unpacked, so what was hashed is what runs.
Result<std::filesystem::path> copy_verified_package(Studio& studio, const std::filesystem::path& folder);

// Moves a finished install onto `target`, the old folder (if any) first
// aside to "<target>.incomplete-<uuid>".
Status replace_environment_folder(const std::filesystem::path& fresh, const std::filesystem::path& target);

Result<LipsyncRuntime> install_lipsync_environment(Studio& studio, const std::filesystem::path& bundle,
                                                   const std::atomic<bool>& cancel, const Transfer& item);

// The whole item, as the install task worker runs it.
Status run_lipsync_environment_item(Studio& studio, const Transfer& item, const std::atomic<bool>& cancel);

// At opening: staging folders an interrupted install left, and a part whose
// replacement a kill cut between its two renames is put back.
void sweep_lipsync_staging(const std::filesystem::path& data_dir, const std::filesystem::path& runtimes);

}  // namespace tessarix::studio
