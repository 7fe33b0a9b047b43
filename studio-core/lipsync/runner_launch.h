// How every Python process of a lip-sync trial starts: the runtime's Python
// with a small bootstrap script on the command line, which puts the
// dependency folder on the import path before it runs the real script. Also
// the patch that makes the bundle's runner start its children the same way
// and run its graphs through our trial graph module, and the Triton CUDA
// check that runs before any weight is loaded.
//
//   auto command = build_lipsync_python_command(runtime, runtime.dependencies, child_path);
//   command.args.push_back(script);   // then the script's own arguments
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/process/process.h"
#include "studio-core/lipsync/discovery.h"
#include "studio-core/processes/command_runner.h"

namespace tessarix::studio {

inline constexpr const char* kTextRunnerEntryChanged = "Lipsync 子进程入口与已验证的版本不一致";
inline constexpr const char* kTextGraphEntryMissing = "Lipsync 图执行入口缺失";
inline constexpr const char* kTextGraphEntryChanged = "Lipsync 图执行入口与已验证的版本不一致";
inline constexpr const char* kTritonCheckLabel = "Triton CUDA 编译检查";

// The bootstrap script's text, as passed after "-c".
std::string_view lipsync_bootstrap_script();
// The trial graph module written beside the patched runner.
std::string_view lipsync_trial_graph_module();
// The Triton check written into the runner folder as triton-check.py.
std::string_view lipsync_triton_check_script();

// Program: the runtime's Python; working folder: the ComfyUI root; args:
// -X utf8 -u -c <bootstrap> <dependencies>; the lip-sync environment.
// The caller appends the script path and its arguments.
platform::ProcessOptions build_lipsync_python_command(const LipsyncRuntime& runtime,
                                                      const std::filesystem::path& dependencies,
                                                      const std::string& child_path);

// Patches h3_progressive_service.py and h3_text_shared_runner.py in the
// unpacked bundle's runtime folder and writes tessarix_trial_graph.py there.
Status patch_lipsync_runner(const std::filesystem::path& runtime_folder);

// Writes <runner folder>/triton-check.py, makes <runner folder>/tmp and runs
// the check for at most 100 s with `cancel`; its output goes to `log`.
Status run_triton_check(const LipsyncRuntime& runtime, const std::filesystem::path& runner_folder,
                        const std::filesystem::path& sol_kernel, const std::filesystem::path& log,
                        const std::string& child_path, const CancelProbe& cancel);

}  // namespace tessarix::studio
