// The data directory beside the program: its layout marker, the one-time
// migration of the per-user folder of earlier versions into it, and the
// single-instance lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "src/shell/neighbours.h"

namespace tessarix::desktop {

inline constexpr const char* kLayoutMarker = ".tessarin-layout-v1";
inline constexpr const char* kLegacyFolderName = "cn.norvell.rur-evize-desktop";
inline constexpr const char* kStagingPrefix = ".tessarin-data-";
inline constexpr const char* kDataBoxTitle = "Tessarin无法打开数据目录";
inline constexpr const char* kAlreadyRunning = "Tessarin已在此用户会话中运行。";

// Takes an exclusive whole-file lock without waiting; opens (creating) the
// file first. The error distinguishes a lock another process holds.
struct LockAttempt {
  std::unique_ptr<HeldLock> lock;  // set on success
  bool held_elsewhere = false;
  std::optional<Error> error;      // open or lock failure
};
LockAttempt try_lock_file(const std::filesystem::path& path);

// Source file identity (device, inode) to the destination it was copied to,
// so that hard links arrive as hard links to one copy.
using LinkMap = std::map<std::pair<uint64_t, uint64_t>, std::filesystem::path>;

struct MigrationHooks {
  // Called with the file being copied, so the owner sees progress.
  std::function<void(const std::filesystem::path&)> progress;
  // Free bytes on the volume of a folder; injectable for tests.
  std::function<Result<uint64_t>(const std::filesystem::path&)> free_space;
  // Flushes one file or folder to disk; injectable for tests.
  std::function<Status(const std::filesystem::path&)> sync;
};

// Where the data directory lies. The "data" folder beside the program is
// built beside it and renamed into place. A folder the owner chose
// (--data-dir) may already exist, empty; it is filled in place, so nothing
// is written beside it.
enum class DataDirKind { kBesideProgram, kChosen };

Result<std::vector<std::unique_ptr<HeldLock>>> probe_legacy_locks(const std::filesystem::path& legacy_root);

Status copy_legacy_tree(LinkMap& links, const std::filesystem::path& src, const std::filesystem::path& dst,
                        const std::vector<std::string>& skip, const MigrationHooks& hooks);

// Bytes a copy of `src` would write (hard-linked files once, skipped names
// left out); missing sources count nothing.
uint64_t bytes_to_copy(const std::filesystem::path& src, const std::vector<std::string>& skip);

// Builds `data_dir` from `legacy_root` through a staging folder: beside it
// in `install_dir`, or inside it for a chosen folder. Everything copied is
// on disk before the layout marker is written.
Status migrate_legacy_data(const std::filesystem::path& install_dir, const std::filesystem::path& legacy_root,
                           const std::filesystem::path& data_dir, const MigrationHooks& hooks,
                           DataDirKind kind = DataDirKind::kBesideProgram);

// Makes sure `data_dir` has the current layout, migrating when it is absent
// (or, for a chosen folder, empty). Errors are shown through `show_error`
// (the whole chain) and returned.
Status prepare_data_dir(const std::filesystem::path& install_dir, const std::filesystem::path& legacy_root,
                        const std::filesystem::path& data_dir, const MigrationHooks& hooks,
                        const std::function<void(const std::string&)>& show_error,
                        DataDirKind kind = DataDirKind::kBesideProgram);

struct InstanceLock {
  std::filesystem::path studio_dir;
  std::filesystem::path agent_state_dir;
  std::unique_ptr<HeldLock> desktop_lock;
};

// One running desktop application per data directory.
Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_dir);

// Whether two paths name one directory: as given, else with b resolved,
// else with both resolved.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// "message (os error N)" for a system error.
std::string system_error_text(const std::error_code& ec);
// That text as an error marked with the system's error number.
Error layout_error(const std::error_code& ec);

// Creates `dir` and its missing parents owner-only (0700): the data folders
// hold the binding, keys and the owner's work. Existing folders keep their
// mode.
Status create_owner_dirs(const std::filesystem::path& dir);

}  // namespace tessarix::desktop
