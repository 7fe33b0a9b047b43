// A node pack's Python dependencies, installed into the pack's own `python`
// folder with the runtime's interpreter: through its pip, or through uv when
// it has none. Wheels only, from the one configured index, with user and
// site configuration shut out. Nothing a pack or a probe names reaches the
// command line as an option.
//
//   TX_TRY(install_pack_requirements(studio, runtime, "comfyui-foo", src / "requirements.txt",
//                                    staging / "python", true, stop));
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/process/process.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/studio/studio.h"
#include "studio-core/registry/node_packs.h"

namespace tessarix::studio {

inline constexpr const char* kTextNoPythonInstaller = "当前 ComfyUI 的 Python 没有 pip，也找不到可用的 uv";
inline constexpr const char* kTextSpeechDepsCheckFailed = "无法校验Tessarin语音合成 Python 依赖";
inline constexpr const char* kTextSpeechDepsUnverified = "Tessarin语音合成 Python 依赖校验未通过";

// The installer's program and its leading arguments ("-m pip --isolated
// install ..." or "--no-config pip install --python <program>").
Result<platform::ProcessOptions> python_installer(Studio& studio, const RuntimeSpec& runtime);

// The arguments every install shares after the installer's own.
std::vector<std::string> common_install_args(const std::filesystem::path& target);

// Installs `requirements` (a requirements file whose lines must be plain
// requirements, with optional `--hash=` pins that turn on --require-hashes).
Status install_pack_requirements(Studio& studio, const RuntimeSpec& runtime, const std::string& label,
                                 const std::filesystem::path& requirements, const std::filesystem::path& target,
                                 bool with_dependencies, const CancelProbe& stop);
// Installs the given requirement lines with their dependencies.
Status install_requirement_lines(Studio& studio, const RuntimeSpec& runtime, const std::string& label,
                                 const std::vector<std::string>& lines, const std::filesystem::path& target,
                                 const CancelProbe& stop);
// One distribution by name, without its dependencies.
Status install_python_package(Studio& studio, const RuntimeSpec& runtime, const std::string& label,
                              const std::filesystem::path& target, const std::string& package,
                              const CancelProbe& stop);

// A PEP 508 distribution name: letters, digits, ".", "_" and "-", starting
// and ending with a letter or digit.
bool is_distribution_name(std::string_view name);
// The package that provides a missing top-level module.
std::string missing_module_package(std::string_view module);

// Imports the speech pack's modules with `target` on the path, installing
// missing ones one by one (at most 8). Succeeds only once the imports pass.
Status tts_import_check(Studio& studio, const RuntimeSpec& runtime, const PinnedNodePack& pack,
                        const std::filesystem::path& target, const CancelProbe& stop);
// The probe program tts_import_check runs (replaceable by tests).
std::string tts_probe_source();
void set_tts_probe_override(std::optional<std::string> source);

}  // namespace tessarix::studio
