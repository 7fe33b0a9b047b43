/*
 * Prepares the Python side of a trial. One function builds the command that starts the
 * environment's Python through the bootstrap; the patch rewrites two bundle scripts so that their
 * children start in the same way and graphs run through the studio's module; the Triton check then
 * uses that command for a short run of its own. The patch works on exact source text and refuses a
 * bundle whose text differs.
 */
#include "studio-core/lipsync/runner_launch.h"

#include <chrono>
#include <system_error>

#include "studio-core/files/file_io.h"
#include "studio-core/lipsync/python_texts.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServiceLaunchLine =
    "command = [sys.executable,'-u',str(bundle/'h3_text_shared_runner.py'),";
// Keeps the argument order of the command built below: bootstrap, dependency folder, script. Both
// values are read from the service's environment, where a missing name would raise KeyError.
constexpr std::string_view kServiceLaunchReplacement =
    "command = [sys.executable,'-X','utf8','-u','-c',os.environ['TESSARIX_LIPSYNC_BOOTSTRAP'],"
    "os.environ['TESSARIX_LIPSYNC_DEPENDENCIES'],str(bundle/'h3_text_shared_runner.py'),";
constexpr std::string_view kImportLine = "import math\n";
// The new launch line reads os.environ, so the service needs this import.
constexpr std::string_view kImportReplacement = "import math\nimport os\n";
constexpr std::string_view kGraphEntryStart = "def execute_graph(";
constexpr std::string_view kGraphEntryEnd = "def speech_prompt(";
// Imports the same name that the removed function had, so calls to execute_graph in the runner
// still resolve.
constexpr std::string_view kGraphEntryReplacement = "from tessarix_trial_graph import execute_graph\n\n\n";

constexpr std::uint64_t kRunnerScriptCap = 16u << 20;
constexpr auto kTritonCheckTimeout = std::chrono::seconds(100);

// Counts matches that do not overlap. `needle` must not be empty, or the search would never move
// on.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  // Searches on from the source text after each match and never through what was inserted. That
  // matters for the import line, whose replacement contains the searched text itself. `from` must
  // not be empty.
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Only a regular file: a folder or a link planted there is no compiler.
bool regular_file(const fs::path& path) {
  // symlink_status does not follow links. On an error the type is not regular, so the answer is
  // false.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

}  // namespace

std::string_view lipsync_bootstrap_script() { return kLipsyncBootstrapPy; }
std::string_view lipsync_trial_graph_module() { return kLipsyncTrialGraphPy; }
std::string_view lipsync_triton_check_script() { return kLipsyncTritonCheckPy; }

platform::ProcessOptions build_lipsync_python_command(const LipsyncRuntime& runtime, const fs::path& dependencies,
                                                      const std::string& child_path) {
  platform::ProcessOptions command;
  command.program = runtime.environment.program;
  command.cwd = runtime.environment.root;
  // The dependency folder ends the list because the bootstrap takes it as its first argument; the
  // script appended by the caller comes next.
  command.args = {"-X", "utf8", "-u", "-c", std::string(kLipsyncBootstrapPy), dependencies.string()};
  // An empty PATH would hide every tool; the inherited one stays then.
  if (!child_path.empty()) command.env_set.emplace_back("PATH", child_path);
  command.env_set.emplace_back("PYTHONUTF8", "1");
  // Together with the two variables removed below, this keeps packages from the user's own site
  // folder or PYTHONPATH from shadowing the chosen ones.
  command.env_set.emplace_back("PYTHONNOUSERSITE", "1");
  // The text travels in the environment as well, because the patched service takes it from there
  // for its own children.
  command.env_set.emplace_back("TESSARIX_LIPSYNC_BOOTSTRAP", std::string(kLipsyncBootstrapPy));
  const fs::path tcc = dependencies / "triton" / "runtime" / "tcc" / "tcc.exe";
  // CC is set only when this compiler exists; otherwise an inherited value stays in force.
  if (regular_file(tcc)) command.env_set.emplace_back("CC", tcc.string());
  command.env_set.emplace_back("TRITON_CACHE_DIR", (dependencies / ".triton-cache").string());
  command.env_unset = {"PYTHONPATH", "PYTHONHOME"};
  return command;
}

Status patch_lipsync_runner(const fs::path& runtime_folder) {
  const fs::path service = runtime_folder / "h3_progressive_service.py";
  TX_ASSIGN_OR_RETURN(std::string service_text, read_file_capped(service, kRunnerScriptCap));
  // Exactly one match is required. A patched service no longer has this line, so a second patch of
  // the same folder is refused here.
  if (count_of(service_text, kServiceLaunchLine) != 1) return Error(kTextRunnerEntryChanged);
  service_text = replace_all(service_text, kImportLine, kImportReplacement);
  service_text = replace_all(service_text, kServiceLaunchLine, kServiceLaunchReplacement);

  const fs::path runner = runtime_folder / "h3_text_shared_runner.py";
  TX_ASSIGN_OR_RETURN(std::string runner_text, read_file_capped(runner, kRunnerScriptCap));
  const std::size_t start = runner_text.find(kGraphEntryStart);
  if (start == std::string::npos) return Error(kTextGraphEntryMissing);
  const std::size_t end = runner_text.find(kGraphEntryEnd);
  // The end marker is searched from the top of the file, so one that stands before the function is
  // refused too.
  if (end == std::string::npos || end < start) return Error(kTextGraphEntryChanged);
  // Cuts from "def execute_graph(" up to, but not including, "def speech_prompt(", which stays as
  // the next function.
  runner_text.replace(start, end - start, kGraphEntryReplacement);

  // Both scripts are checked before either is written, so a refused bundle
  // is left as it was unpacked.
  TX_TRY(write_file_durably(service, service_text));
  TX_TRY(write_file_durably(runner, runner_text));
  return write_file_durably(runtime_folder / "tessarix_trial_graph.py", kLipsyncTrialGraphPy);
}

Status run_triton_check(const LipsyncRuntime& runtime, const fs::path& runner_folder, const fs::path& sol_kernel,
                        const fs::path& log, const std::string& child_path, const CancelProbe& cancel) {
  const fs::path script = runner_folder / "triton-check.py";
  TX_TRY(write_file_durably(script, kLipsyncTritonCheckPy));
  const fs::path temp = runner_folder / "tmp";
  TX_TRY(create_dirs(temp));
  std::error_code ec;
  // The child works in the ComfyUI root, where a relative path would point elsewhere. A missing
  // kernel also ends the check here, before any process starts.
  const fs::path kernel = fs::canonical(sol_kernel, ec);
  if (ec) return system_error(ec, sol_kernel);

  platform::ProcessOptions command = build_lipsync_python_command(runtime, runtime.dependencies, child_path);
  // Covers the names used on Windows and on Unix, so temporary files of the check land in the
  // runner folder.
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) command.env_set.emplace_back(name, temp.string());
  // The script has to be appended first: what follows it, the ComfyUI root and then the kernel,
  // are its own arguments.
  command.args.push_back(script.string());
  command.args.push_back(runtime.environment.root.string());
  command.args.push_back(kernel.string());
  return run_command_with_timeout(std::move(command), log, cancel,
                                  CommandWatch{.timeout = kTritonCheckTimeout, .label = kTritonCheckLabel, .on_output = nullptr});
}

}  // namespace tessarix::studio
