// The content-addressed model library under the models root:
//   objects/sha256/<2 hex>/<64 hex>   one file per distinct digest
//   index/<role>-<sha>.json           one copy of each record
//   views/comfyui/<role>/<stem>--<sha>.<ext>   hard links for ComfyUI
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/util/sha256.h"
#include "studio-core/records/records.h"
#include "studio-core/store/roots.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

// The nine roles that ComfyUI loads (exact, case-sensitive).
bool is_comfy_model_folder(std::string_view role);
// The roles an import accepts: "gguf" for chat models, then those folders.
std::vector<std::string_view> importable_model_roles();

// Digest and size in one read pass.
Result<util::FileDigest> sha256_file(const fs::path& path);

fs::path model_object_path(const fs::path& models_root, std::string_view sha);
std::string comfy_view_name(const Model& model);
fs::path comfy_view_path(const fs::path& models_root, const Model& model);
fs::path model_index_path(const fs::path& models_root, const Model& model);

// Makes sure the view exists; an existing entry is never replaced.
Result<fs::path> link_model_view(const fs::path& models_root, const Model& model);
// Makes sure the index file exists.
Status write_model_index(const fs::path& models_root, const Model& model);

// Copies `source` to `target` so that the target ends up whole with the
// expected digest, or not at all. An existing target is accepted only when
// its digest matches.
Status copy_file_verified(const fs::path& source, const fs::path& target,
                          std::string_view expected_sha);

// The same for many files on the volume holding `volume`: each is copied
// and verified into a temporary file beside its target, all are flushed by
// one flush of that file system and only then renamed into place (flushed
// once more). A run killed half-way leaves only temporary files, which the
// next copy into the same folder clears.
struct VerifiedCopy {
  fs::path source, target;
  std::string sha;
};
Status copy_files_verified(const std::vector<VerifiedCopy>& copies, const fs::path& volume);

// Why a chosen model that is a pipe, a device or a folder is refused.
inline constexpr const char* kTextNotAModelFile = "所选路径不是普通文件（管道、设备或文件夹不能作为模型导入）";
// A library object or copy target that is no regular file (a FIFO, a device).
inline constexpr const char* kTextOccupiedBySpecialFile = "目标位置不是可读取的普通文件（管道、设备或文件夹），请移除后重试";
inline constexpr const char* kTextTargetNotAFile = "目标位置已有同名的文件夹或特殊文件，请换一个文件名";
// The same, for a target the owner chose to overwrite: a regular file there
// is replaced in one rename; anything else there (folder, link, FIFO,
// device) is refused without being opened. Its temporary file is recorded
// in `store` while it exists (see scratch_paths.h).
Status copy_file_replacing(StudioStore& store, const fs::path& source, const fs::path& target,
                           std::string_view expected_sha);

struct ImportOptions {
  std::optional<std::string> name;
  std::optional<std::string> expected_sha;
  // The source (a staged download on the library's volume) may become the
  // object by a hard link; its staging name is then removed.
  bool link_source = false;
};

Result<Model> import_model_file(Studio& studio, const fs::path& source, std::string_view role,
                                const ImportOptions& options = {});
// The object of a record, when it exists with the recorded size.
Result<fs::path> model_file_path(Studio& studio, const Model& model);
// The `import_model` action: refused while a job runs.
Result<Model> import_model(Studio& studio, const fs::path& source, std::string_view role);

}  // namespace tessarix::studio
