// Finds copies of model files and download caches that moves of the models
// root left on earlier roots, and deletes the ones the owner picks once the
// current root is proven to hold an intact copy. Nothing outside the roots
// is ever touched: every file test refuses links and paths that leave them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/files/paths.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

inline constexpr const char* kLibraryCopyKind = "模型库副本";
inline constexpr const char* kWorkflowModelKind = "工作流模型及缓存";

struct PathOrder {
  bool operator()(const fs::path& a, const fs::path& b) const { return path_less(a, b); }
};
using RemovalSet = std::set<fs::path, PathOrder>;

// One group of old files that share one current copy.
struct CleanupEntry {
  std::string id;  // SHA-256 of old root, kind and first current file
  std::string name;
  fs::path old_root;
  std::string kind;
  bool can_clean = false;
  std::vector<fs::path> current_files;
  std::string expected_sha;
  std::uint64_t expected_size = 0;
  RemovalSet removal;
};

struct CleanupReport {
  fs::path current_root;
  std::vector<CleanupEntry> entries;
};

struct FileMeta {
  fs::file_type type = fs::file_type::none;
  std::uint64_t size = 0;
};

// Metadata of `path` only when it lies strictly below `root` by ordinary
// names, resolves to itself (no link anywhere on the way) and exists.
std::optional<FileMeta> contained_file_metadata(const fs::path& root, const fs::path& path);

// Adds the unfinished-download files of `target` that are plain files below
// `old_root`: the target, its ".part" file and the known entries of its
// ".segments" folder.
Status collect_download_leftovers(const fs::path& old_root, const fs::path& target,
                                  RemovalSet& removal);

// Reads only.
Result<CleanupReport> model_cleanup(Studio& studio);

// The `model_cleanup_preview` reply: {current_root, entries}.
Result<json::Value> model_cleanup_preview(Studio& studio);
// The `clean_model_backups` action; `ids` is the action's argument.
// Replies {cleaned, skipped}.
Result<json::Value> clean_model_backups(Studio& studio, const json::Value& ids);

}  // namespace tessarix::studio
