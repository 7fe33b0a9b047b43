// Moving a data root to another folder. Files are copied and verified first;
// the stored records switch over in one transaction at the end, so a run
// that dies half-way leaves the old roots in force and nothing lost. Nothing
// at the old place is ever deleted.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/files/paths.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

inline constexpr const char* kTextMigrationPathInvalid = "目标目录路径无效";
inline constexpr const char* kTextMigrationPathRelative = "请选择完整的目标目录路径";

// The `migrate` action: role "models", "runtimes" or "results"; the path
// must be absolute.
Result<Roots> migrate_data_root(Studio& studio, const std::string& role, const std::string& path);

// Role "models": the library, the lip-sync weights and their unfinished
// downloads; or, with no model records, adopts the target's own index.
Result<Roots> migrate_model_library(Studio& studio, const std::string& path);

// The one transaction that makes a move of the models root take effect.
Status switch_model_roots(Studio& studio, const Roots& roots, const fs::path& old_root,
                          const std::vector<Model>& adopt);

// Copies a runtime folder file by file, verified; links are refused.
Status copy_runtime_tree(const fs::path& source, const fs::path& target);

struct ActionCall;
// The `migrate` action: replies with the roots in force afterwards.
Result<json::Value> act_migrate(ActionCall& c);

}  // namespace tessarix::studio
