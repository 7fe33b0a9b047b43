/*
 * Installs Python packages into a target folder by running the runtime's interpreter with pip, or
 * uv when pip does not answer, and tests whether the speech imports work. An install first screens
 * the names or lines it was given, then takes a program and leading arguments from
 * python_installer, appends the shared index, wheel and target arguments, and hands the command to
 * run_installer, which picks the log file. tts_import_check alternates between a probe process and
 * install_python_package until the probe exits with success or a repair can no longer help. The
 * one piece of changeable state kept here between calls is the probe override, held under a mutex.
 */
#include "studio-core/registry/pack_python.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "core/fs/read_file.h"
#include "core/text/text.h"
#include "platform/machine/machine.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/registry/registry_api.h"
#include "studio-core/registry/registry_lookup.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* kUvName = "uv.exe";
#else
constexpr const char* kUvName = "uv";
#endif

std::mutex probe_lock;
std::optional<std::string> probe_override;

// Shared by the pip check, the install command and the import probe, so all of them see the same
// packages: a pip visible through PYTHONPATH in the check alone would be gone at the install.
// env_unset is assigned, not appended to, so this has to run before a caller adds names of its
// own.
void python_environment(platform::ProcessOptions& command, const RuntimeSpec& runtime) {
  command.cwd = runtime.root;
  command.env_set.emplace_back("PYTHONNOUSERSITE", "1");
  command.env_unset = {"PYTHONPATH", "PYTHONHOME"};
}

// A process that cannot start, leaves no exit status or exits non-zero counts as "no pip", which
// sends python_installer on to uv. The answer is not cached, so every install runs this check
// again.
bool has_pip(const RuntimeSpec& runtime) {
  platform::ProcessOptions probe;
  probe.program = runtime.program;
  probe.args = {"-m", "pip", "--version"};
  python_environment(probe, runtime);
  platform::RunLimits limits;
  limits.timeout = std::chrono::minutes(2);
  auto run = platform::run_process(probe, limits);
  return run.ok() && run->status && run->status->success();
}

// Looks below the runtimes' tools first, then on PATH, then in the home folder. Finding nothing is
// a success holding an empty optional, which python_installer turns into its own message; an error
// means the roots could not be loaded.
Result<std::optional<fs::path>> find_uv(Studio& studio) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  if (auto found = find_file_in_tree(roots.runtimes / "tools", kUvName, 4); found.ok()) return std::optional<fs::path>(*found);
  if (auto on_path = find_program_on_path(kUvName)) return on_path;
  for (const char* var : {"USERPROFILE", "HOME"}) {
    std::optional<std::string> home = platform::machine().env(var);
    if (!home || home->empty()) continue;
    fs::path candidate = fs::path(*home) / ".local" / "bin" / kUvName;
    if (is_plain_file(candidate)) return std::optional<fs::path>(candidate);
    break;  // the first home the platform names is the one looked in
  }
  return std::optional<fs::path>();
}

// The label goes into the file name unchanged, so it must be usable as one: "x-fix-pillow" gives
// logs/comfy-x-fix-pillow.log.
fs::path installer_log(Studio& studio, const std::string& label) {
  return studio.data_dir() / "logs" / ("comfy-" + label + ".log");
}

Status run_installer(Studio& studio, platform::ProcessOptions command, const std::string& label,
                     const CancelProbe& stop) {
  fs::path log = installer_log(studio, label);
  TX_TRY(create_dirs(log.parent_path()));
  return run_command_with_timeout(std::move(command), log, stop);
}

// For "--hash=sha256:0123abcd" the algorithm is "sha256" and the digest "0123abcd". A token
// refused here stays in the requirement text and is judged there with the rest.
bool is_hash_option(std::string_view token) {
  if (!token.starts_with("--hash=")) return false;
  token.remove_prefix(7);
  std::size_t colon = token.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view algo = token.substr(0, colon), hex = token.substr(colon + 1);
  if (algo != "sha256" && algo != "sha384" && algo != "sha512") return false;
  return text::is_hex(hex);
}

// `lines` counts requirements left once comments, blanks and hash pins are gone, so 0 means there
// is nothing to install. One pin anywhere in the file sets `hashes`.
struct ScreenedRequirements {
  std::size_t lines = 0;
  bool hashes = false;
};

// A requirements file may hold plain requirement lines, comments and hash
// pins only: an index, a URL, a path or an include there would steer pip.
Result<ScreenedRequirements> screen_requirements(const fs::path& file) {
  std::optional<std::string> read = tessarix::fs::read_whole_file(file);
  if (!read) return Error("无法读取 requirements.txt").because(file.string());
  std::string text = std::move(*read);
  ScreenedRequirements out;
  // Collects lines joined by a trailing backslash: "numpy==1.0 \" followed by
  // "--hash=sha256:0123abcd" is screened as one line, which keeps a pin with its requirement.
  std::string logical;
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    // The carriage return has to go first, or in a CRLF file the backslash would not be the last
    // character and the continuation would be missed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.back() == '\\') {
      logical += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    lines.push_back(logical + line);
    logical.clear();
  }
  // A file that ends on a continued line still has its last piece screened.
  if (!logical.empty()) lines.push_back(logical);
  for (std::string& line : lines) {
    // A '#' opens a comment at the start of the line or after a blank; inside a token it stays and
    // is judged as part of the requirement.
    if (std::size_t hash = line.find('#'); hash != std::string::npos && (hash == 0 || line[hash - 1] == ' ' ||
                                                                         line[hash - 1] == '\t'))
      line.erase(hash);
    // Splitting and rejoining evens out the blanks and takes out the pins: "scipy>=1.0 ;
    // python_version>'3' # why" is checked as "scipy>=1.0 ; python_version>'3'".
    std::istringstream tokens(line);
    std::string requirement;
    for (std::string token; tokens >> token;) {
      if (is_hash_option(token)) {
        out.hashes = true;
        continue;
      }
      if (!requirement.empty()) requirement += ' ';
      requirement += token;
    }
    if (requirement.empty()) continue;
    // Lines are checked one at a time so that the error can name the one refused.
    if (!dependency_lines_pass({requirement})) return Error(kTextRegistryManualDependencies).because(requirement);
    ++out.lines;
  }
  return out;
}

}  // namespace

Result<platform::ProcessOptions> python_installer(Studio& studio, const RuntimeSpec& runtime) {
  platform::ProcessOptions command;
  python_environment(command, runtime);
  if (has_pip(runtime)) {
    command.program = runtime.program;
    command.args = {"-m", "pip", "--isolated", "install", "--no-input", "--disable-pip-version-check"};
    return command;
  }
  TX_ASSIGN_OR_RETURN(std::optional<fs::path> uv, find_uv(studio));
  if (!uv) return Error(kTextNoPythonInstaller);
  command.program = *uv;
  // uv runs outside the interpreter, so it must be told which Python to install for; pip knows
  // from the program that runs it.
  command.args = {"--no-config", "pip", "install", "--python", runtime.program.string()};
  return command;
}

// Refusing source distributions also means no package's build code runs during an install.
std::vector<std::string> common_install_args(const fs::path& target) {
  return {"--index-url", registry_endpoints().python_index, "--only-binary", ":all:", "--target", target.string()};
}

Status install_pack_requirements(Studio& studio, const RuntimeSpec& runtime, const std::string& label,
                                 const fs::path& requirements, const fs::path& target, bool with_dependencies,
                                 const CancelProbe& stop) {
  TX_ASSIGN_OR_RETURN(ScreenedRequirements screened, screen_requirements(requirements));
  // A file of comments alone succeeds without a pip check, an installer run or a log.
  if (screened.lines == 0) return {};
  TX_ASSIGN_OR_RETURN(platform::ProcessOptions command, python_installer(studio, runtime));
  for (auto& a : common_install_args(target)) command.args.push_back(std::move(a));
  // Pinned wheel hashes are enforced for every requirement, not only those
  // that carry one.
  if (screened.hashes) command.args.push_back("--require-hashes");
  if (!with_dependencies) command.args.push_back("--no-deps");
  command.args.push_back("-r");
  // The file itself is passed, so pins and markers reach the installer as written. It has to stay
  // unchanged from the screening until the run ends.
  command.args.push_back(requirements.string());
  return run_installer(studio, std::move(command), label, stop);
}

Status install_requirement_lines(Studio& studio, const RuntimeSpec& runtime, const std::string& label,
                                 const std::vector<std::string>& lines, const fs::path& target,
                                 const CancelProbe& stop) {
  if (!dependency_lines_pass(lines)) return Error(kTextRegistryManualDependencies);
  TX_ASSIGN_OR_RETURN(platform::ProcessOptions command, python_installer(studio, runtime));
  for (auto& a : common_install_args(target)) command.args.push_back(std::move(a));
  // Ends the options, so whatever follows is read as a requirement even if it starts with a dash.
  command.args.push_back("--");
  for (const auto& line : lines) command.args.push_back(line);
  return run_installer(studio, std::move(command), label, stop);
}

// Takes a bare name: "pillow" passes, "pillow<10" is refused.
Status install_python_package(Studio& studio, const RuntimeSpec& runtime, const std::string& label,
                              const fs::path& target, const std::string& package, const CancelProbe& stop) {
  if (!is_distribution_name(package)) return Error(kTextRegistryManualDependencies).because(package);
  TX_ASSIGN_OR_RETURN(platform::ProcessOptions command, python_installer(studio, runtime));
  for (auto& a : common_install_args(target)) command.args.push_back(std::move(a));
  command.args.push_back("--no-deps");
  command.args.push_back("--");
  command.args.push_back(package);
  return run_installer(studio, std::move(command), label, stop);
}

// Plain ASCII ranges keep the result independent of the locale and refuse bytes above 127. Testing
// both ends first rejects "-e" and "--index-url=x" at their first character.
bool is_distribution_name(std::string_view name) {
  auto alnum = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (name.empty() || name.size() > 128) return false;
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  for (unsigned char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Covers modules whose import name differs from the package name: "cv2" gives
// "opencv-python-headless", while "scipy" comes back as it is. The result is not validated here,
// so callers must check it before use.
std::string missing_module_package(std::string_view module) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"PIL", "pillow"},           {"cv2", "opencv-python-headless"}, {"yaml", "pyyaml"},
      {"sklearn", "scikit-learn"}, {"dateutil", "python-dateutil"},   {"pkg_resources", "setuptools"},
  };
  for (const auto& [m, p] : table) {
    if (m == module) return std::string(p);
  }
  return std::string(module);
}

std::string tts_probe_source() {
  {
    std::lock_guard lock(probe_lock);
    if (probe_override) return *probe_override;
  }
  // The handler follows the exception chain and keeps the last ModuleNotFoundError it meets,
  // because the error on top may only wrap the real cause; `seen` stops a circular chain. A
  // missing "a.b.c" is reported as "a". The traceback goes to stdout because tts_import_check
  // reads its reason from there.
  return "import sys, traceback\n"
         "sys.path.insert(0, sys.argv[1])\n"
         "try:\n"
         "    import transformers.models.auto.feature_extraction_auto\n"
         "    from transformers import AutoFeatureExtractor\n"
         "    from omnivoice import OmniVoice\n"
         "except BaseException as error:\n"
         "    seen, found, e = set(), None, error\n"
         "    while e is not None and id(e) not in seen:\n"
         "        seen.add(id(e))\n"
         "        if isinstance(e, ModuleNotFoundError) and e.name:\n"
         "            found = e.name\n"
         "        e = e.__cause__ if e.__cause__ is not None else e.__context__\n"
         "    if found:\n"
         "        print('MISSING_MODULE:' + found.split('.')[0])\n"
         "        sys.exit(2)\n"
         "    traceback.print_exc(file=sys.stdout)\n"
         "    sys.exit(1)\n";
}

// Passing nullopt brings the built-in program back.
void set_tts_probe_override(std::optional<std::string> source) {
  std::lock_guard lock(probe_lock);
  probe_override = std::move(source);
}

Status tts_import_check(Studio& studio, const RuntimeSpec& runtime, const PinnedNodePack& pack,
                        const fs::path& target, const CancelProbe& stop) {
  // Passes run from 0 to 8, which makes at most nine probes with eight installs between them; the
  // ninth probe judges the last repair.
  constexpr int kRepairs = 8;
  std::vector<std::string> repaired;
  for (int pass = 0;; ++pass) {
    platform::ProcessOptions probe;
    probe.program = runtime.program;
    probe.args = {"-c", tts_probe_source(), target.string()};
    python_environment(probe, runtime);
    platform::RunLimits limits;
    limits.should_stop = [&] { return stop && stop(); };
    auto run = platform::run_process(probe, limits);
    if (!run.ok()) return Error(kTextSpeechDepsCheckFailed).because(run.error());
    // Tested before the exit status, so a stopped probe is never taken for a pass or for a missing
    // module.
    if (run->canceled || !run->status) return Error("已暂停");
    if (run->status->success()) return {};
    // The pack is marked verified only once the imports pass: a probe that
    // keeps failing fails the install rather than leaving a broken pack.
    std::string out = run->out;
    std::optional<std::string> module;
    // The first marker line wins and other output is skipped: "MISSING_MODULE: PIL " has its
    // 15-character marker cut off and is trimmed to "PIL".
    for (auto line : split_lines(out)) {
      if (line.size() >= 15 && line.starts_with("MISSING_MODULE:")) {
        module = std::string(text::trim(line.substr(15)));
        break;
      }
    }
    Error unverified = Error(kTextSpeechDepsUnverified);
    if (!module || module->empty() || pass == kRepairs) {
      std::string tail = last_lines(out, 5);
      return tail.empty() ? unverified : std::move(unverified).because(tail);
    }
    std::string package = missing_module_package(*module);
    // The name comes from probe output and is about to become part of a log file name and a
    // command line, so it is checked before either is built.
    if (!is_distribution_name(package)) return std::move(unverified).because(package);
    // Seeing the same package again means its install did not cure the import, so another try
    // would only repeat it.
    if (std::find(repaired.begin(), repaired.end(), package) != repaired.end())
      return std::move(unverified).because(package);
    repaired.push_back(package);
    TX_TRY(install_python_package(studio, runtime, pack.name + "-fix-" + package, target, package, stop));
  }
}

}  // namespace tessarix::studio
