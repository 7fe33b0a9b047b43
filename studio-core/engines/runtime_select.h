// The owner's choice of the runtime each engine uses: a folder or program
// picked on disk, an earlier version kept in the store, or a ComfyUI found
// on the machine. Every choice ends in `activate_runtime`, which refuses
// while jobs may need the engines, proves the program works and records it.
#pragma once

#include <optional>
#include <string_view>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

Status activate_runtime(Studio& studio, std::string_view engine, const RuntimeSpec& spec);

// The `runtime` action: builds the spec for `path` and activates it.
Result<RuntimeSpec> set_engine_runtime(Studio& studio, std::string_view engine, const std::filesystem::path& path);

// The `use_version` action.
Status use_runtime_version(Studio& studio, std::string_view engine, std::string_view id);

// The `detect_comfy` action: the recorded ComfyUI, or one discovery finds,
// recorded but not started.
Result<std::optional<RuntimeSpec>> detect_engines(Studio& studio);

// False while an assistant install holds the studio or a job is under way.
Result<bool> studio_idle_probe(Studio& studio);

}  // namespace tessarix::studio
