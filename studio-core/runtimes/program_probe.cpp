/*
 * Runs outside programs with fixed arguments and a time limit, and turns exit code and output into
 * an answer or nothing. A process-wide cache keyed by mode and path is consulted first, and its
 * one lock stays held during the run. Failed runs are kept like successful ones. The search for
 * host Pythons is built on this: it gathers paths, partly by parsing a launcher's own probe
 * output, removes duplicates and keeps those that pass.
 */
#include "studio-core/runtimes/program_probe.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/machine/machine.h"
#include "studio-core/files/paths.h"
#include "studio-core/files/text.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/runtimes/runtime_spec.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;

// Maps mode and normalised path to the time the probe ended and its answer. An entry without an
// answer records a failed run. mu guards entries.
struct ProbeCache {
  std::mutex mu;
  std::map<std::pair<int, std::string>,
           std::pair<std::chrono::steady_clock::time_point, std::optional<std::string>>>
      entries;
};

ProbeCache& probe_cache() {
  static ProbeCache cache;
  return cache;
}

std::vector<std::string> probe_args(ProbeMode mode) {
  switch (mode) {
    // Python's sys.exit(True) exits with 1 and sys.exit(False) with 0, hence the "not" before the
    // condition. Pointer size 8 means a 64-bit build, and -I keeps environment variables and the
    // user's own packages out of the check.
    case ProbeMode::host_python:
      return {"-I", "-c",
              "import struct,sys; sys.exit(not (sys.version_info >= (3, 11) and struct.calcsize('P') == 8))"};
    case ProbeMode::launcher_list:
      return {"-0p"};
    // A missing torch raises and so exits with a failure code. A CPU-only torch has no
    // version.cuda and fails too. The other modules are only located, not imported.
    case ProbeMode::comfy_python:
      return {"-I", "-c",
              "import importlib.util,sys,torch; sys.exit(not (torch.version.cuda and all("
              "importlib.util.find_spec(m) for m in ('aiohttp','numpy','PIL','safetensors','yaml','scipy',"
              "'torchsde','av','transformers'))))"};
    case ProbeMode::ffmpeg_encoders:
      return {"-hide_banner", "-encoders"};
    case ProbeMode::ffprobe_version:
      return {"-version"};
  }
  return {};
}

std::chrono::milliseconds probe_limit(ProbeMode mode) {
  // This probe imports torch, which can take far longer than the short questions, so it has a
  // limit of its own.
  if (mode == ProbeMode::comfy_python) return probe_limits().python_check;
  return probe_limits().host_python;
}

std::string ascii_lower_copy(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Paths compare component by component, so "a//b" and "a/b" are one key.
std::string cache_key(const fs::path& program) { return program.lexically_normal().generic_string(); }

}  // namespace

std::optional<std::string> run_program_probe(const fs::path& program, ProbeMode mode) {
  // Programs may be links to a regular file (a venv's python, Debian's
  // python3); folders and dangling links are never run.
  if (!program.is_absolute() || !is_file(program)) return std::nullopt;
  if (mode != ProbeMode::launcher_list &&
      ascii_lower_copy(program.parent_path().filename().string()) == "windowsapps")
    return std::nullopt;
  auto& cache = probe_cache();
  std::lock_guard lock(cache.mu);
  // Read after the lock is taken, so time spent waiting for another probe counts towards an
  // entry's age.
  auto now = std::chrono::steady_clock::now();
  auto key = std::make_pair(static_cast<int>(mode), cache_key(program));
  if (auto it = cache.entries.find(key); it != cache.entries.end() && now - it->second.first < kProbeReuse)
    return it->second.second;
  // From 64 entries on, expired ones are dropped before another is added. Fresh ones stay, so this
  // is not a hard cap.
  if (cache.entries.size() > 63)
    std::erase_if(cache.entries, [&](const auto& e) { return now - e.second.first >= kProbeReuse; });
  platform::ProcessOptions o;
  o.program = program;
  o.args = probe_args(mode);
  std::optional<std::string> result;
  // A run that could not start, ran out of time or exited with another code leaves result empty.
  // The cap is applied before decoding, so a character cut in half there is replaced like other
  // invalid bytes.
  if (auto run = platform::machine().run(o, probe_limit(mode)); run && run->status.success())
    result = decode_utf8_lossy(std::string_view(run->out).substr(0, kProbeOutputCap));
  // Stamped with the time after the run: a probe that took 20 seconds is still reused for a full
  // 30.
  cache.entries[key] = {std::chrono::steady_clock::now(), result};
  return result;
}

void clear_program_probes() {
  auto& cache = probe_cache();
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
}

std::vector<fs::path> parse_launcher_list(std::string_view text) {
  std::vector<fs::path> out;
  for (std::string_view line : split_lines(text)) {
    std::string rest = trim_text(line);
    if (rest.empty() || rest.front() != '-') continue;
    // Only the first blank separates tag from path, so paths with spaces survive. In "-V:3.12 *
    // C:\Python\python.exe" it is at index 7; the rest loses its star, then its blanks, and the
    // path remains.
    std::size_t word = rest.find_first_of(" \t");
    if (word == std::string::npos) continue;
    rest = trim_text(std::string_view(rest).substr(word));
    while (!rest.empty() && rest.front() == '*') rest.erase(rest.begin());
    rest = trim_text(rest);
    if (!rest.empty() && rest.front() == '"') rest.erase(rest.begin());
    if (!rest.empty() && rest.back() == '"') rest.pop_back();
    if (!rest.empty()) out.emplace_back(rest);
  }
  return out;
}

std::vector<fs::path> host_python_candidates() {
  const auto& m = platform::machine();
  std::vector<fs::path> found;
  std::vector<fs::path> path_dirs;
  for (const auto& dir : m.search_path())
    if (dir.is_absolute()) path_dirs.push_back(dir);
  for (const auto& dir : path_dirs) found.push_back(dir / m.program_file_name("python3"));
  if (auto local = m.env("LOCALAPPDATA"); local && !local->empty()) {
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(*local) / "Programs" / "Python", ec), end; !ec && it != end;
         it.increment(ec))
      found.push_back(it->path() / m.program_file_name("python"));
  }
  // The first launcher that answers is enough, even if its list names no program.
  for (const auto& dir : path_dirs) {
    auto listed = run_program_probe(dir / m.program_file_name("py"), ProbeMode::launcher_list);
    if (!listed) continue;
    for (auto& p : parse_launcher_list(*listed)) found.push_back(std::move(p));
    break;
  }
  std::vector<fs::path> out;
  for (auto& p : found) {
    // Duplicates go before the probing below, and the first occurrence keeps its place, so the
    // order of the sources is the order of preference.
    bool seen = std::any_of(out.begin(), out.end(), [&](const fs::path& q) { return same_path(p, q); });
    if (!seen) out.push_back(std::move(p));
  }
  // Candidates were added without checking that they exist; the probe rejects those that don't.
  // Runs are one after another, so many slow programs add up.
  std::erase_if(out, [](const fs::path& p) { return !run_program_probe(p, ProbeMode::host_python); });
  return out;
}

}  // namespace tessarix::studio
