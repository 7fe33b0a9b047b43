// Which runtime of an engine is current, and finding a ComfyUI the owner
// already has when none is recorded. Nothing here writes a record or starts
// an engine: discovery only offers what it finds.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"
#include "studio-core/runtimes/runtime_spec.h"

namespace tessarix::studio {

// The `runtime-active` record of the engine while its files are there.
Result<std::optional<RuntimeSpec>> active_runtime(StudioStore& store, std::string_view engine);

// The current runtime: the active record while its files are there, else
// what discovery (comfy) or the search path (llama, tela) finds. Fails with
// "未知引擎" for another engine name and with store errors.
Result<std::optional<RuntimeSpec>> resolve_runtime(Studio& studio, std::string_view engine);

// The `detect_comfy` action: the recorded ComfyUI while its files are
// there, else a discovered one, which is then recorded as current (the
// owner asked for it) but not started.
Result<std::optional<RuntimeSpec>> detect_comfy(Studio& studio);

// A ComfyUI on this machine: a running one, the desktop application, the
// usual folders, the studio's own runtimes root, the mounted volumes.
// Never fails.
std::optional<RuntimeSpec> discover_comfyui(Studio& studio);

// One candidate folder: its own check, then the lip-sync probe on it and
// on its ComfyUI subfolder.
std::optional<RuntimeSpec> check_comfyui_candidate(Studio& studio, const fs::path& dir,
                                                   bool managed);

// Sub-folders of `dir` whose name holds "comfy" (any case), appended in
// listing order.
void find_comfy_subdirs(const fs::path& dir, std::vector<fs::path>& out);

// A ComfyUI with the MiniMax H3 nodes whose Python (its own, or one of the
// machine's) imports a CUDA PyTorch and ComfyUI's modules.
std::optional<RuntimeSpec> probe_comfy_install(Studio& studio, const fs::path& dir);

}  // namespace tessarix::studio
