// The built-in SDXS 512 model: which library model it is, and turning the
// published single file into a checkpoint ComfyUI loads, with the current
// ComfyUI's own Python.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kSdxsConfigId = "sdxs-model";
inline constexpr const char* kSdxsModelName = "sdxs_512.safetensors";

// The model id the `config`/`sdxs-model` record holds, if one was chosen.
Result<std::optional<std::string>> configured_sdxs_model_id(StudioStore& store);
// The library model the `config`/`sdxs-model` record names, while it is a
// checkpoint whose file is present.
Result<std::optional<Model>> resolve_sdxs_model(Studio& studio);
// Converts `source` and imports the result into the library. The script
// refuses a source whose SHA-256 is not `source_sha256`, the digest the
// download was verified against.
Result<Model> convert_sdxs_model(Studio& studio, const std::filesystem::path& source,
                                 std::string_view source_sha256);
void remove_file_quietly(const std::filesystem::path& path);

// The conversion script the interpreter runs, for a source of that digest.
std::string sdxs_conversion_script(std::string_view source_sha256);

}  // namespace tessarix::studio
