// The built-in SDXS 512 model: which library model it is, and turning the
// published single file into a checkpoint ComfyUI loads, with the current
// ComfyUI's own Python.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"
#include "studio-core/host/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kSdxsConfigId = "sdxs-model";
inline constexpr const char* kSdxsModelName = "sdxs_512.safetensors";
// Digests of the published file and of what the conversion makes of it.
extern const char* const kSdxsSourceSha256;
extern const char* const kSdxsConvertedSha256;

// The library model the `config`/`sdxs-model` record names, while it is a
// checkpoint whose file is present.
Result<std::optional<Model>> resolve_sdxs_model(Studio& studio);
// Converts `source` and imports the result into the library.
Result<Model> convert_sdxs_model(Studio& studio, const std::filesystem::path& source);
void remove_file_quietly(const std::filesystem::path& path);

// The conversion script the interpreter runs.
const char* sdxs_conversion_script();

}  // namespace tessarix::studio
