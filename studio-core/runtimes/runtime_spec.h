// Runtime records: a ComfyUI folder, a llama.cpp server program or a Tela
// program on disk becomes a checked RuntimeSpec with its program and its
// version. The engine names "comfy", "llama" and "tela" key the records
// (`runtime-<engine>` per version, `runtime-active` for the current one).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

inline constexpr std::string_view kEngineComfy = "comfy";
inline constexpr std::string_view kEngineLlama = "llama";
inline constexpr std::string_view kEngineTela = "tela";
inline constexpr const char* kLocalVersion = "本机版本";
inline constexpr const char* kManagedTelaVersion = "v0.5.19";
inline constexpr const char* kManagedLlamaVersion = "b9780";

// "runtime-comfy", "runtime-llama", "runtime-tela".
std::string runtime_kind(std::string_view engine);
inline constexpr const char* kRuntimeActiveKind = "runtime-active";

// Time limits of the short outside runs the runtime code makes. Process-wide
// so that tests can shorten them.
struct ProbeLimits {
  std::chrono::milliseconds version_run{10'000};  // `tela --version`
  std::chrono::milliseconds nvidia_smi{10'000};
  std::chrono::milliseconds python_check{8'000};  // does this Python run ComfyUI
  std::chrono::milliseconds host_python{3'000};   // is this a usable Python at all
  // The whole ComfyUI discovery: a dead network mount must not hold its caller.
  std::chrono::milliseconds discovery{30'000};
  std::chrono::milliseconds sdxs_conversion{30 * 60'000};
};
ProbeLimits& probe_limits();

// What to do when a ComfyUI folder has no Python of its own.
enum class PythonFallback {
  none,
  // The owner chose the folder: the system's python3 on the search path
  // will do.
  system,
};

// The Tela program (the path itself, bin/tela or tela under a folder).
// Unmanaged specs run `--version` with a time limit.
Result<RuntimeSpec> resolve_tela_program(const fs::path& path, bool managed);
// Any file will do; its name plays no part and it is not run.
Result<RuntimeSpec> validate_llama_server_program(const fs::path& program, bool managed);
// A folder holding main.py, or a package root holding ComfyUI/main.py. A
// given interpreter is used as it stands.
Result<RuntimeSpec> validate_comfyui_dir(const fs::path& dir, bool managed,
                                         const std::optional<fs::path>& interpreter = {},
                                         PythonFallback fallback = PythonFallback::none);

// The ComfyUI's own interpreter: a venv, .venv or embedded Python in the
// folder or beside it.
std::optional<fs::path> find_comfyui_python(const fs::path& dir);
// A file `depth` folder levels below `dir` at most; "安装包缺少 <name>".
Result<fs::path> find_file_in_tree(const fs::path& dir, const std::string& name, unsigned depth);
// The program in the first folder of the search path that has it.
std::optional<fs::path> find_program_on_path(std::string_view name);

// A regular file, links followed; and a folder.
bool is_file(const fs::path& path);
bool is_dir(const fs::path& path);

// The version line of comfyui_version.py, or "本机版本".
std::string comfyui_version(const fs::path& root);

}  // namespace tessarix::studio
