// Which file on this machine a workflow's model or input-media name refers
// to: a library model (with the digest pins and aliases the store keeps), a
// file in the active ComfyUI's own models folder, or an input file beside
// the imported workflow (or the placeholder image of an empty slot).
// Nothing here downloads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kTextSeveralModels = "有多个同名文件，请选择要使用的版本";
inline constexpr const char* kSdxsFolder = "checkpoints";

// A needed model: its ComfyUI folder and the file name the workflow writes.
struct ModelNeed {
  std::string kind;
  std::string name;
};

bool is_builtin_sdxs(std::string_view kind, std::string_view name);

// A copy of the library model that satisfies the need, nothing, or a
// failure ("several candidates" among them).
Result<std::optional<Model>> resolve_library_model(Studio& studio, const std::vector<Model>& models,
                                                   const ModelNeed& need,
                                                   const std::optional<std::string>& chosen_id);

// The file in the active ComfyUI's models folder (text_encoders also in
// clip, diffusion_models also in unet), never outside it.
Result<std::optional<std::filesystem::path>> find_runtime_model_file(Studio& studio, const ModelNeed& need);

// The chosen file, else the name under the imported workflow's folder
// (inputs/ first), else the placeholder image for an empty slot.
Result<std::optional<std::filesystem::path>> resolve_input_media(
    Studio& studio, const std::string& workflow_id, const std::string& name,
    const std::optional<std::filesystem::path>& chosen);

}  // namespace tessarix::studio
