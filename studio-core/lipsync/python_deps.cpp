/*
 * Installs the Python packages the lip-sync nodes lack into a folder of their own, leaving the
 * packages of the ComfyUI environment as they are. The work runs in a fixed order: complete the
 * Python development files, read the installed versions, let pip plan in a dry run, download the
 * planned wheels, then install them offline by hash. Everything is prepared in scratch folders,
 * and the finished folder is renamed to a path derived from the environment, so its presence there
 * marks a completed install.
 */
#include "studio-core/lipsync/python_deps.h"

#include <charconv>
#include <system_error>

#include "core/errors/system_error.h"
#include "core/json/json.h"
#include "core/util/sha256.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/downloads/environment_file.h"
#include "studio-core/downloads/extract.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/lipsync/packages.h"
#include "studio-core/lipsync/pip_runner.h"
#include "studio-core/lipsync/staging.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/lipsync_import.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;

// What the probe program reports about the environment's Python: the minor version and the folders
// for headers and link libraries. Off Windows, libraries may be empty.
struct PythonDevelopment {
  std::uint32_t minor = 0;
  std::string headers;
  std::string libraries;
  bool operator==(const PythonDevelopment&) const = default;
};

const json::Record<PythonDevelopment>& python_development_record() {
  static const auto d = json::Record<PythonDevelopment>("PythonDevelopment")
                            .required("minor", &PythonDevelopment::minor)
                            .required("headers", &PythonDevelopment::headers)
                            .required("libraries", &PythonDevelopment::libraries);
  return d;
}

}  // namespace
}  // namespace tessarix::studio

namespace tessarix::json {
// The specialisation has to stand in the json namespace and ahead of the read_text call for this
// type, which is why the studio namespace is closed and opened again around it.
template <>
struct Codec<studio::PythonDevelopment>
    : RecordCodec<studio::PythonDevelopment, &studio::python_development_record> {};
}  // namespace tessarix::json

namespace tessarix::studio {

namespace {

// Writes its answer to the file named by its first argument, so other text printed by Python
// cannot mix with the JSON.
constexpr const char* kProbeProgram =
    "import json,os,sys,sysconfig; json.dump({'minor': sys.version_info[1], "
    "'headers': sysconfig.get_paths()['include'], "
    "'libraries': os.path.join(sys.base_prefix, 'libs') if os.name == 'nt' else "
    "(sysconfig.get_config_var('LIBDIR') or '')}, open(sys.argv[1], 'w', encoding='utf-8'))";

// Writes sorted name==version lines for the GPU-related packages already installed, which pip
// later takes as constraints so that its plan cannot replace them. Names are normalised first, and
// the first of several records for one name wins. On Windows triton-windows is left out, so an
// installed release outside the wanted range does not clash with the requirement. Without torch
// the program exits with 1.
constexpr const char* kConstraintsProgram = R"PY(
import re, sys
from importlib import metadata
names = {'torch', 'torchaudio', 'torchvision', 'numpy', 'safetensors', 'xformers', 'triton',
         'pytorch-triton', 'triton-windows', 'sageattention'}
locked = {}
for dist in metadata.distributions():
    name = dist.metadata.get('Name')
    if not name:
        continue
    name = re.sub(r'[-_.]+', '-', name).lower()
    if name == 'triton-windows' and sys.platform == 'win32':
        continue
    if (name in names or name.startswith('nvidia-') or name.startswith('cuda-')) and name not in locked:
        locked[name] = dist.version
if 'torch' not in locked:
    sys.stderr.write('找不到当前 ComfyUI 的 PyTorch 安装记录\n')
    sys.exit(1)
with open(sys.argv[1], 'w', encoding='utf-8', newline='\n') as f:
    for name in sorted(locked):
        f.write(name + '==' + locked[name] + '\n')
)PY";

// Triton releases that fit each PyTorch 2.x minor version: [lower, upper).
struct TritonRow {
  unsigned first, last, lower, upper;
};
constexpr TritonRow kTritonRows[] = {{4, 5, 1, 2},   {6, 6, 2, 3},   {7, 7, 3, 4},   {8, 8, 4, 5},  {9, 9, 5, 6},
                                     {10, 11, 6, 7}, {12, 13, 7, 8}, {14, 14, 8, 9}, {15, 15, 9, 10}};

// The Python development archives Triton's compiler needs on Windows,
// by minor version. Release data: digests filled in with the release.
std::optional<EnvironmentFile> python_dev_archive(unsigned minor) {
#ifdef _WIN32
  struct Row {
    unsigned minor;
    const char* file;
    std::uint64_t size;
  };
  // Other minor versions have no row and yield nothing, which the caller turns into an error.
  static constexpr Row rows[] = {{11, "python_3.11.9_include_libs.zip", 372089},
                                 {12, "python_3.12.7_include_libs.zip", 437666},
                                 {13, "python_3.13.2_include_libs.zip", 555256}};
  for (const auto& r : rows)
    if (r.minor == minor)
      return EnvironmentFile{"Triton 所需 Python 编译文件", r.file,
                             {std::string("https://github.com/woct0rdho/triton-windows/releases/download/"
                                          "v3.0.0-windows.post1/") + r.file},
                             std::string(64, '0'), r.size};
#else
  (void)minor;
#endif
  return std::nullopt;
}

// Every Python run of the install: the environment's Python, unbuffered
// UTF-8, the ComfyUI folder as working folder, no user site, no inherited
// PYTHONPATH or PYTHONHOME.
platform::ProcessOptions python_command(const RuntimeSpec& env, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.program = env.program;
  o.cwd = env.root;
  o.args = {"-X", "utf8", "-u"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env_set = {{"PYTHONNOUSERSITE", "1"}};
  o.env_unset = {"PYTHONPATH", "PYTHONHOME"};
  return o;
}

// Compares the paths as given first, then their resolved forms, so a link to the same folder still
// matches. If either cannot be resolved the answer is false.
bool same_or_canonical(const fs::path& a, const fs::path& b) {
  if (same_path(a, b)) return true;
  auto ca = canonical_path(a), cb = canonical_path(b);
  return ca && cb && same_path(*ca, *cb);
}

// Bundles what each command of one install shares. It holds references, so it must not outlive the
// call that made it.
struct InstallRun {
  Studio& studio;
  const RuntimeSpec& env;
  const std::atomic<bool>& cancel;
  const InstallProgress& progress;
  fs::path log;
  bool stopped() const { return cancel || studio.stopping; }
  // The returned function captures this object's address, so the InstallRun has to stay in place
  // for as long as the probe is in use.
  CancelProbe probe() const {
    return [this] { return stopped(); };
  }
  Status run(platform::ProcessOptions o, std::chrono::seconds limit, std::function<Status(std::string_view)> out = {}) {
    CommandWatch watch{limit, kPythonRunLabel, std::move(out)};
    return run_command_with_timeout(std::move(o), log, probe(), watch);
  }
};

// Makes sure Python.h and, on Windows, the import library exist. The environment's own Python is
// asked where they belong; if they are missing, an archive for its minor version is downloaded,
// unpacked and copied there. This changes the Python installation itself, so it is limited to
// managed environments.
Status ensure_dev_files(InstallRun& r, const fs::path& deps_root, const fs::path& work) {
  const fs::path report = work / "python-development.json";
  Status probed = r.run(python_command(r.env, {"-c", kProbeProgram, report.string()}), std::chrono::seconds(20));
  if (!probed.ok()) return Error("无法检测 Windows Python 的编译文件").because(probed.error().chain());
  TX_ASSIGN_OR_RETURN(std::string text, read_file_capped(report, 1 << 20));
  TX_ASSIGN_OR_RETURN(PythonDevelopment dev, json::read_text<PythonDevelopment>(text));
  std::error_code ec;
  // The work folder later becomes the published dependency folder, so the report must not stay in
  // it.
  fs::remove(report, ec);
  const auto import_lib = python_import_library(dev.minor);
  const fs::path headers(dev.headers), libraries(dev.libraries);
  if (python_dev_files_present(headers, libraries, import_lib)) return {};

  if (!r.env.program.has_parent_path()) return Error("无效的 Python 路径");
  const fs::path python_dir = r.env.program.parent_path();
  // Both target folders must sit directly beside the Python program. In a virtual environment the
  // headers can belong to a base Python elsewhere, and copying there would alter an installation
  // that others share.
  bool own_folders = same_or_canonical(headers.parent_path(), python_dir) &&
                     (!import_lib || same_or_canonical(libraries.parent_path(), python_dir));
  if (!r.env.managed || !own_folders)
    return Error("当前外部 ComfyUI 的 Python 缺少头文件或 " + import_lib.value_or("Python.h") +
                 "。可选择Tessarin托管版，或为该 Python 补齐开发文件。");
  auto archive = python_dev_archive(dev.minor);
  if (!archive) return Error("当前 Python 版本未登记对应的 Triton 编译文件");
  TX_ASSIGN_OR_RETURN(DownloadSettings settings, load_download_settings(r.studio.store()));
  Transfer item{kLipsyncEnvironmentItem, "Lipsync 运行环境", "running", 0, 0, 0, ""};
  TX_ASSIGN_OR_RETURN(fs::path file, download_environment_file(r.studio.store(), item, *archive, deps_root, settings,
                                                               r.cancel, r.studio.stopping));
  TX_ASSIGN_OR_RETURN(ScratchFolder unpacked, make_scratch(deps_root));
  TX_TRY(extract_package(file, archive->file_name, unpacked.path()));
  TX_TRY(r.progress("正在补齐 Triton 所需的 Python 编译文件", 0, 0, 0));
  TX_TRY(copy_dir_recursive(unpacked.path() / "include", headers, r.cancel, r.studio.stopping));
  if (import_lib) TX_TRY(copy_dir_recursive(unpacked.path() / "libs", libraries, r.cancel, r.studio.stopping));
  unpacked.remove();
  // Checks again after the copy, since an archive can unpack without holding the files needed
  // here.
  if (!python_dev_files_present(headers, libraries, import_lib)) return Error("Python 编译文件不完整");
  return {};
}

}  // namespace

// Names the dependency folder by a SHA-256 over a recipe tag, the first package digest, the
// ComfyUI folder and the Python path; a change to any of them leads to a new folder. The tag has
// to change when the install steps do, or folders made by the earlier steps would be reused. The
// digest list must not be empty, because front() needs an element.
fs::path lipsync_deps_cache_key(const fs::path& runtimes, const RuntimeSpec& env) {
  const auto digests = lipsync_package_digests();
  std::string text = "lipsync-pip-v3-triton\n" + digests.front() + "\n" + env.root.string() + "\n" + env.program.string();
  return lipsync_deps_root(runtimes) / util::sha256_hex(text);
}

std::optional<std::string> python_import_library(unsigned minor) {
#ifdef _WIN32
  // Minor version 12 gives python312.lib.
  return "python3" + std::to_string(minor) + ".lib";
#else
  (void)minor;
  return std::nullopt;
#endif
}

bool python_dev_files_present(const fs::path& headers, const fs::path& libraries,
                              const std::optional<std::string>& import_library) {
  if (!is_plain_file(headers / "Python.h")) return false;
  return !import_library || is_plain_file(libraries / *import_library);
}

// The "==" belongs to the match, so torchaudio or torchvision lines do not pass for torch.
// "torch==2.7.1+cu128" gives "2.7.1+cu128".
Result<std::string> torch_version_of(std::string_view constraints) {
  for (std::string_view line : split_lines(constraints))
    if (line.starts_with("torch==")) return std::string(line.substr(7));
  return Error("读取不到当前 PyTorch 版本");
}

// Maps a PyTorch version to a pip requirement. For "2.7.1+cu128" the major part is "2" and the
// minor part "7", which picks the row {7, 7, 3, 4} and gives ">=3.3,<3.4" after the package name.
// A major version other than 2, or a minor version outside the table such as 2.3, gives nothing.
std::optional<std::string> triton_requirement(std::string_view torch) {
  std::size_t dot = torch.find('.');
  if (dot == std::string_view::npos || torch.substr(0, dot) != "2") return std::nullopt;
  std::string_view minor_text = torch.substr(dot + 1);
  minor_text = minor_text.substr(0, minor_text.find('.'));
  std::uint32_t minor = 0;
  auto [end, ec] = std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), minor);
  // The whole minor part must be digits, so "2.7+cu128", whose minor part reads "7+cu128", is
  // refused and not taken as 7.
  if (ec != std::errc() || end != minor_text.data() + minor_text.size() || minor_text.empty()) return std::nullopt;
#ifdef _WIN32
  const std::string package = "triton-windows";
#else
  const std::string package = "triton";
#endif
  for (const auto& row : kTritonRows)
    if (minor >= row.first && minor <= row.last)
      return package + ">=3." + std::to_string(row.lower) + ",<3." + std::to_string(row.upper);
  return std::nullopt;
}

// Returns the dependency folder for this environment, building it if it is not there yet. An error
// on the way leaves the result path untouched.
Result<fs::path> install_lipsync_python_deps(Studio& studio, const RuntimeSpec& env, const fs::path& bundle,
                                             const std::atomic<bool>& cancel, const InstallProgress& progress) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  const fs::path result = lipsync_deps_cache_key(roots.runtimes, env);
  std::error_code ec;
  // symlink_status does not follow links, so a link at this path does not count as a finished
  // install.
  if (fs::is_directory(fs::symlink_status(result, ec))) return result;

  const fs::path deps_root = lipsync_deps_root(roots.runtimes);
  TX_TRY(create_dirs(deps_root));
  // Made under the same parent as the result, so the rename at the end stays within one folder
  // tree.
  TX_ASSIGN_OR_RETURN(ScratchFolder work, make_scratch(deps_root));
  InstallRun r{studio, env, cancel, progress, studio.data_dir() / "logs" / "comfy-lipsync.log"};
  TX_TRY(create_dirs(r.log.parent_path()));
  TX_TRY(ensure_dev_files(r, deps_root, work.path()));

  TX_ASSIGN_OR_RETURN(DownloadSettings settings, load_download_settings(studio.store()));
  if (!work.path().has_parent_path()) return Error("依赖缓存目录缺失");
  // A second scratch folder holds the plan, wheels and temporary files, which keeps them out of
  // the folder that gets published.
  TX_ASSIGN_OR_RETURN(ScratchFolder stage, make_scratch(work.path().parent_path()));
  const fs::path handoff = stage.path() / "handoff", wheels = stage.path() / "wheels";
  TX_TRY(create_dirs(handoff));
  TX_TRY(create_dirs(wheels));
  TX_ASSIGN_OR_RETURN(http::Client client,
                      build_download_client(settings.connect_timeout_secs, settings.single_timeout_minutes));
  // Lies outside both scratch folders, so cached wheels remain for a later attempt.
  const fs::path wheel_cache = deps_root / "wheel-cache";
  WheelDownloads downloads{wheel_cache, r.probe(), progress, settings, client};

  TX_TRY(progress("正在检查 ComfyUI 已有的 Python 依赖", 0, 0, 0));
  const fs::path constraints = stage.path() / "cuda-constraints.txt";
  Status locked = r.run(python_command(env, {"-c", kConstraintsProgram, constraints.string()}), std::chrono::seconds(20));
  if (!locked.ok()) return Error("无法读取 ComfyUI 的 Python 环境").because(locked.error().chain());
  TX_ASSIGN_OR_RETURN(std::string constraint_text, read_file_capped(constraints, 1 << 20));
  TX_ASSIGN_OR_RETURN(std::string torch, torch_version_of(constraint_text));
  // Triton's release has to fit the installed PyTorch, so an unlisted version ends the install
  // before pip is started.
  auto triton = triton_requirement(torch);
  if (!triton) return Error("当前 PyTorch 版本未登记对应的 Windows Triton，请选择Tessarin托管版 ComfyUI");

  const fs::path plan = stage.path() / "pip-plan.json";
  platform::ProcessOptions dry = lipsync_pip_args(env, wheel_cache, stage.path());
  dry.env_set.emplace_back(kWheelHandoffVar, handoff.string());
  // pip resolves the two node packs' requirements together with soundfile and Triton under the
  // constraints, so one plan satisfies them all. With --dry-run it installs nothing and leaves its
  // choice in the report.
  for (const std::string& a : {std::string("--dry-run"), std::string("--report"), plan.string(),
                               std::string("--constraint"), constraints.string(), std::string("-r"),
                               (bundle / "custom_nodes" / "ComfyUI-Easy-Use" / "requirements.txt").string(),
                               std::string("-r"), (bundle / "custom_nodes" / "ComfyUI-KJNodes" / "requirements.txt").string(),
                               std::string("soundfile==0.13.1"), *triton})
    dry.args.push_back(a);
  TX_TRY(progress("正在核对缺少的 Python 依赖", 0, 0, 0));
  PypiVerifier verifier(downloads, handoff, wheels);
  // std::function keeps a copy of its target, so the lambda holds a reference and each call
  // reaches the same verifier with its state.
  Status planned = r.run(std::move(dry), std::chrono::seconds(480), [&](std::string_view t) { return verifier(t); });
  if (!planned.ok()) return Error("无法解析 Python 节点依赖").because(planned.error().chain());
  TX_ASSIGN_OR_RETURN(std::string report, read_file_capped(plan, 64u << 20));
  TX_ASSIGN_OR_RETURN(std::vector<WheelEntry> missing, wheels_from_report(report));

  // Nothing missing still leads to a published folder, an empty one, so the next call returns at
  // the check near the top.
  if (missing.empty()) {
    TX_TRY(progress("已复用现有 Python 节点依赖", 0, 0, 0));
  } else {
    std::string lines;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      std::string label = "下载 Python 依赖 " + std::to_string(i + 1) + "/" + std::to_string(missing.size());
      TX_ASSIGN_OR_RETURN(std::string address, download_wheel(downloads, missing[i], wheels, label));
      if (i) lines += "\n";
      // pip compares each file with this hash because of --require-hashes, so a wheel altered
      // between download and install is rejected.
      lines += address + " --hash=sha256:" + missing[i].sha256;
    }
    const fs::path list = stage.path() / "missing-wheels.txt";
    TX_TRY(write_file_durably(list, lines));
    platform::ProcessOptions install = lipsync_pip_args(env, wheel_cache, stage.path());
    // The wrapper now raises an error on a web request. --no-deps fits because the plan already
    // lists the dependencies, and --target puts the packages into the work folder instead of the
    // environment.
    install.env_set.emplace_back(kPipOfflineVar, "1");
    for (const std::string& a : {std::string("--no-index"), std::string("--no-deps"), std::string("--require-hashes"),
                                 std::string("--target"), work.path().string(), std::string("-r"), list.string()})
      install.args.push_back(a);
    TX_TRY(progress("正在从本地安装 " + std::to_string(missing.size()) + " 项 Python 依赖", 0, 0, 0));
    Status installed = r.run(std::move(install), std::chrono::seconds(480), [&](std::string_view t) -> Status {
      // Output without a recognised line counts as success and leaves the last progress text
      // standing.
      if (auto line = translate_pip_line(t)) return progress("安装 Python 依赖 · " + *line, 0, 0, 0);
      return {};
    });
    if (!installed.ok()) return Error("无法安装缺少的 Python 节点依赖").because(installed.error().chain());
  }

  stage.remove();
  // The last point at which a stop takes effect; past it the folder is published.
  if (r.stopped()) return Error(kTextEnvironmentPaused);
  // Renaming makes the folder appear under its final name in one step, so the check for an
  // existing result does not meet a half-filled one.
  fs::rename(work.path(), result, ec);
  if (ec) return system_error(ec, result);
  // Ownership is given up only after the rename has succeeded; on failure the scratch object still
  // holds the folder.
  work.release();
  return result;
}

}  // namespace tessarix::studio
