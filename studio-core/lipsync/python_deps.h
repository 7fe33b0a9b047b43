// The Python packages of the lip-sync node packs, installed beside (never
// into) the ComfyUI environment: pip plans in a dry run what is missing with
// ComfyUI's PyTorch and CUDA stack locked to what is installed, the studio
// downloads each missing wheel itself under a verified SHA-256, and pip
// installs them offline, hash-pinned, into a separate folder. That folder
// appears only complete, by one rename, and its name is a key of the
// package and the environment, so an unchanged environment is installed
// once and later installs start no Python at all.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "studio-core/lipsync/wheel_plan.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

inline constexpr const char* kTextEnvironmentPaused = "已暂停，可继续准备运行环境";
inline constexpr const char* kPythonRunLabel = "Python 依赖";

// <runtimes>/lipsync-deps/<SHA-256 of the key text>; touches no file.
std::filesystem::path lipsync_deps_cache_key(const std::filesystem::path& runtimes, const RuntimeSpec& environment);

// The import library a Python's C extensions link against (python312.lib
// on Windows; none where extensions link to no library).
std::optional<std::string> python_import_library(unsigned minor);
// <headers>/Python.h, and <libraries>/<import library> when there is one,
// as existing regular files.
bool python_dev_files_present(const std::filesystem::path& headers, const std::filesystem::path& libraries,
                              const std::optional<std::string>& import_library);

// "triton-windows>=3.3,<3.4" for PyTorch 2.7.x ("triton" off Windows);
// nothing for a PyTorch the table does not know.
std::optional<std::string> triton_requirement(std::string_view torch_version);
// The first "torch==" line of the constraints file.
Result<std::string> torch_version_of(std::string_view constraints);

// The dependency folder, installed when it does not exist yet.
Result<std::filesystem::path> install_lipsync_python_deps(Studio& studio, const RuntimeSpec& environment,
                                                          const std::filesystem::path& bundle,
                                                          const std::atomic<bool>& cancel,
                                                          const InstallProgress& progress);

}  // namespace tessarix::studio
