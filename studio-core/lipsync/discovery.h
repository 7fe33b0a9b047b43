// Finding the lip-sync runtime's parts on the machine without installing
// anything: a ComfyUI with the MiniMax H3 nodes whose Python has a CUDA
// PyTorch, an FFmpeg that encodes H.264 and AAC with its ffprobe, and the
// Python dependency folder made for that ComfyUI. Programs are only ever
// run through the cached, time-limited program probe; a candidate that is
// missing, hangs or answers oddly just does not qualify.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

inline constexpr const char* kTextComfyLacksH3 = "这个 ComfyUI 环境缺少 MiniMax H3 节点或 CUDA 版 PyTorch";

struct LipsyncRuntime {
  RuntimeSpec environment;
  std::filesystem::path dependencies;  // <runtimes>/lipsync-deps/<key>
  std::filesystem::path tools;         // holds ffmpeg and ffprobe
};

// All three parts, or nothing when one is missing.
Result<std::optional<LipsyncRuntime>> find_lipsync_runtime(Studio& studio);

// The active ComfyUI, the stored ones, the studio's own copy, then the
// usual folders; the first that qualifies.
Result<std::optional<RuntimeSpec>> locate_lipsync_comfy(Studio& studio, const std::filesystem::path& runtimes);

// File checks only: main.py, the H3 node file, the program, and the CUDA
// PyTorch library beside the program's folder.
bool lipsync_comfy_ready(const RuntimeSpec& spec);

// An extracted portable build: main.py at most three levels down, its own
// Python, the H3 nodes and a CUDA PyTorch; recorded as managed.
Result<RuntimeSpec> validate_lipsync_comfy_dir(const std::filesystem::path& folder);

// The search path's folders, those beside the environment, the package
// manager's links folder; then the studio's own copy, which is not run.
std::optional<std::filesystem::path> locate_host_tools(Studio& studio, const std::filesystem::path& runtimes,
                                                       const std::optional<RuntimeSpec>& environment);

// Whether some line of an encoder list names `name` as its second word.
bool encoder_listed(std::string_view text, std::string_view name);

// The CUDA PyTorch library of a Python's site packages, under `folder`.
bool has_cuda_torch_library(const std::filesystem::path& folder);

}  // namespace tessarix::studio
