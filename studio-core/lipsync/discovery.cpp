/*
 * Looks for an environment first and lets the other two parts follow from it. A candidate
 * environment is judged by files on disk, while a candidate tools folder is judged by what its
 * programs print. Failures to read the store travel up as errors, but a part that is not found is
 * an empty optional. The dependency folder is derived from the chosen environment, so that choice
 * must come before it, and the folders beside the environment also join the search for tools.
 */
#include "studio-core/lipsync/discovery.h"

#include <system_error>

#include "platform/machine/machine.h"
#include "studio-core/files/paths.h"
#include "studio-core/lipsync/packages.h"
#include "studio-core/lipsync/python_deps.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/runtimes/program_probe.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;

// symlink_status does not follow links, so a link to a directory is refused, as is a missing path.
bool plain_dir(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

// Unicode white space as FFmpeg's columns may use it: ASCII blanks and the
// no-break and ideographic spaces.
std::vector<std::string_view> words_of(std::string_view line) {
  // The words are views into line, so the caller's text must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space_at = [&](std::size_t k) -> std::size_t {
    unsigned char c = static_cast<unsigned char>(line[k]);
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') return 1;
    // The return value is the blank's length in bytes, serving both as a yes and as the step to
    // skip. substr shortens at the end of the line, so a cut-off sequence just compares unequal.
    if (line.substr(k, 2) == "\xC2\xA0" || line.substr(k, 2) == "\xC2\x85") return 2;
    if (line.substr(k, 3) == "\xE3\x80\x80" || line.substr(k, 3) == "\xE2\x80\xA8" ||
        line.substr(k, 3) == "\xE2\x80\xA9")
      return 3;
    return 0;
  };
  while (i < line.size()) {
    while (i < line.size() && space_at(i)) i += space_at(i);
    std::size_t start = i;
    while (i < line.size() && !space_at(i)) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool tool_folder_qualifies(const fs::path& folder) {
  const auto& m = platform::machine();
  auto encoders = run_program_probe(folder / m.program_file_name("ffmpeg"), ProbeMode::ffmpeg_encoders);
  if (!encoders || !encoder_listed(*encoders, "libx264") || !encoder_listed(*encoders, "aac")) return false;
  auto version = run_program_probe(folder / m.program_file_name("ffprobe"), ProbeMode::ffprobe_version);
  // The prefix is exactly 16 characters; whatever version follows it is accepted.
  return version && version->size() >= 16 && version->starts_with("ffprobe version ");
}

}  // namespace

bool encoder_listed(std::string_view text, std::string_view name) {
  for (std::string_view line : split_lines(text)) {
    auto words = words_of(line);
    // In " V....D libx264 ..." word 0 is the flags and word 1 the name. The comparison is exact,
    // so "libx264rgb" does not count as "libx264".
    if (words.size() >= 2 && words[1] == name) return true;
  }
  return false;
}

bool has_cuda_torch_library(const fs::path& folder) {
#ifdef _WIN32
  return is_plain_file(folder / "Lib" / "site-packages" / "torch" / "lib" / "torch_cuda.dll");
#else
  // lib/python3.X/site-packages/torch/lib/libtorch_cuda.so
  std::error_code ec;
  // With the error_code overloads a missing lib folder or a failed step ends the loop and gives
  // false instead of throwing.
  for (fs::directory_iterator it(folder / "lib", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("python3")) continue;
    if (is_plain_file(it->path() / "site-packages" / "torch" / "lib" / "libtorch_cuda.so")) return true;
  }
  return false;
#endif
}

bool lipsync_comfy_ready(const RuntimeSpec& spec) {
  // A venv's interpreter is a link to the system's: the program may be one.
  if (!is_plain_file(spec.root / "main.py") || !is_plain_file(spec.root / "comfy_extras" / "nodes_minimax_h3.py") ||
      !is_file(spec.program))
    return false;
  fs::path folder = spec.program.parent_path();
  // Two layouts are covered: packages beside the interpreter, or one level up. For venv/bin/python
  // the first look under venv/bin fails and the second finds venv/lib.
  return has_cuda_torch_library(folder) || (folder.has_parent_path() && has_cuda_torch_library(folder.parent_path()));
}

Result<RuntimeSpec> validate_lipsync_comfy_dir(const fs::path& folder) {
  TX_ASSIGN_OR_RETURN(fs::path main, find_file_in_tree(folder, "main.py", 3));
  TX_ASSIGN_OR_RETURN(RuntimeSpec spec, validate_comfyui_dir(main.parent_path(), true));
  if (!lipsync_comfy_ready(spec)) return Error(kTextComfyLacksH3);
  return spec;
}

Result<std::optional<RuntimeSpec>> locate_lipsync_comfy(Studio& studio, const fs::path& runtimes) {
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> active, active_runtime(studio.store(), kEngineComfy));
  // Read up front because the list serves twice: first as candidates, later as places to search.
  TX_ASSIGN_OR_RETURN(auto stored,
                      list_records<RuntimeSpec>(studio.store(), runtime_kind(kEngineComfy), read_runtime_spec));
  if (active && lipsync_comfy_ready(*active)) return active;
  for (const auto& s : stored)
    if (lipsync_comfy_ready(s)) return std::optional<RuntimeSpec>(s);
  // A managed copy that is absent or incomplete is no error here; the search goes on.
  if (auto managed = validate_lipsync_comfy_dir(managed_lipsync_comfy(runtimes)); managed.ok())
    return std::optional<RuntimeSpec>(std::move(*managed));

  std::vector<fs::path> bases;
  // A runtime that failed the check still gives a base, since a nested ComfyUI folder in it may
  // qualify.
  if (active) bases.push_back(active->root);
  for (const auto& s : stored) bases.push_back(s.root);
  const auto& m = platform::machine();
  if (auto home = m.home_dir()) bases.push_back(*home / "Documents" / "ComfyUI");
  if (auto onedrive = m.env("OneDrive"); onedrive && !onedrive->empty())
    bases.push_back(fs::path(*onedrive) / "Documents" / "ComfyUI");
  for (const auto& base : bases) {
    if (auto spec = probe_comfy_install(studio, base / "ComfyUI")) return spec;
    if (auto spec = probe_comfy_install(studio, base)) return spec;
  }
  return std::optional<RuntimeSpec>();
}

std::optional<fs::path> locate_host_tools(Studio&, const fs::path& runtimes,
                                          const std::optional<RuntimeSpec>& environment) {
  const auto& m = platform::machine();
  std::vector<fs::path> folders;
  // Relative entries would depend on the current directory, so they are dropped.
  for (const auto& dir : m.search_path())
    if (dir.is_absolute()) folders.push_back(dir);
  if (environment) {
    // Gives six folders, the three under the root before the three under its parent.
    for (const fs::path& base : {environment->root, environment->root.parent_path()})
      for (const char* rel : {"bin", "ffmpeg/bin", "tools/ffmpeg/bin"}) folders.push_back(base / rel);
  }
  if (auto local = m.env("LOCALAPPDATA"); local && !local->empty())
    folders.push_back(fs::path(*local) / "Microsoft" / "WinGet" / "Links");
  for (const auto& f : folders)
    if (tool_folder_qualifies(f)) return f;
  fs::path managed = managed_tool_folder(runtimes);
  if (is_plain_file(managed / m.program_file_name("ffmpeg")) && is_plain_file(managed / m.program_file_name("ffprobe")))
    return managed;
  return std::nullopt;
}

Result<std::optional<LipsyncRuntime>> find_lipsync_runtime(Studio& studio) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> env, locate_lipsync_comfy(studio, roots.runtimes));
  if (!env) return std::optional<LipsyncRuntime>();
  // Needs env intact, so the moves wait until the final return.
  fs::path deps = lipsync_deps_cache_key(roots.runtimes, *env);
  auto tools = locate_host_tools(studio, roots.runtimes, env);
  if (!tools || !plain_dir(deps)) return std::optional<LipsyncRuntime>();
  return std::optional<LipsyncRuntime>(LipsyncRuntime{std::move(*env), std::move(deps), std::move(*tools)});
}

}  // namespace tessarix::studio
