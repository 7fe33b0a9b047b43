/*
 * Finds the installation an engine should run from. A stored active record wins if its files still
 * exist; otherwise llama and Tela are looked up on the search path, and ComfyUI is searched for
 * across the machine. That search goes from running processes to the desktop application to the
 * usual folders, and folders found there are validated directly or by probing Pythons. It runs on
 * a detached thread that concurrent callers share, each waiting up to the discovery limit. Only
 * detection writes what it found back to the store.
 */
#include "studio-core/runtimes/resolve.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "core/fs/read_file.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "platform/machine/machine.h"
#include "studio-core/files/paths.h"
#include "studio-core/runtimes/program_probe.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/files/text.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {

namespace {

bool has_main_py(const fs::path& dir) { return is_file(dir / "main.py"); }

bool spec_usable(const RuntimeSpec& spec) {
  return has_main_py(spec.root) && is_file(spec.program);
}

std::optional<std::string> read_text(const fs::path& p) {
  // Reads at most 1 MiB (1 << 20 bytes), so a huge file cannot fill memory. A read error and a
  // file with no content to give both come back as nothing.
  auto text = tessarix::fs::read_file_prefix(p, 1 << 20);
  if (!text.ok() || !*text) return std::nullopt;
  return std::move(**text);
}

// Declared ahead because the desktop phase falls back on it, while its definition needs
// probe_install further down.
std::optional<RuntimeSpec> check_candidate(const fs::path& dir, bool managed);

// The desktop application's config.json names the folder of its Python
// environment under `basePath`.
std::optional<fs::path> desktop_base_path(const fs::path& config) {
  auto text = read_text(config);
  if (!text) return std::nullopt;
  auto j = json::parse_or_null(*text);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("basePath");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string base = trim_text(it->get<std::string>());
  if (base.empty()) return std::nullopt;
  return fs::path(base);
}

// A recorded install location: "path" or "path,icon index", maybe quoted.
std::optional<fs::path> location_base(std::string_view raw) {
  // For "C:\Apps\ComfyUI.exe",0 the part before the comma is kept, then the quotes go, and as the
  // rest is a file its folder is the answer. Without a comma the whole text is used.
  std::string text = trim_text(raw.substr(0, raw.find(',')));
  while (!text.empty() && text.front() == '"') text.erase(text.begin());
  while (!text.empty() && text.back() == '"') text.pop_back();
  if (text.empty()) return std::nullopt;
  fs::path p(text);
  if (is_file(p)) {
    if (!p.has_parent_path()) return std::nullopt;
    return p.parent_path();
  }
  // Anything that is not a file is taken as a folder, existing or not; the caller looks for
  // main.py beneath it.
  return p;
}

// Phase 1: a running ComfyUI ends the search at once; the desktop
// application's process only names its code folder.
std::optional<RuntimeSpec> running_comfyui(const platform::Machine& m,
                                           std::vector<fs::path>& code_dirs) {
  for (const auto& p : m.comfy_processes()) {
    std::string name = ascii_lower(p.name);
    // The prefix covers names such as python3 and python3.11 as well as python.exe. Without the
    // executable's path there would be no Python to start ComfyUI with.
    if (name.size() >= 6 && name.rfind("python", 0) == 0 && !p.executable.empty()) {
      std::optional<fs::path> folder;
      // Starts at 1 because the first argument is the program itself, and stops at the first
      // argument that yields a folder.
      for (size_t i = 1; i < p.args.size() && !folder; ++i) {
        std::string arg = ascii_lower(p.args[i]);
        if (arg.size() < 7 || arg.compare(arg.size() - 7, 7, "main.py") != 0) continue;
        fs::path file(p.args[i]);
        // A process started as "python main.py" gives only a relative name, which has meaning only
        // against that process's own working directory.
        if (file.is_relative() && p.cwd) file = *p.cwd / file;
        if (!is_file(file) || !file.has_parent_path()) continue;
        fs::path parent = file.parent_path();
        // Many projects have a main.py. It counts as ComfyUI only with a comfy folder beside it or
        // "comfy" somewhere in the argument.
        if (is_dir(parent / "comfy") || arg.find("comfy") != std::string::npos) folder = parent;
      }
      // Validated with the very Python that is running it, not one picked by a search. If that
      // fails, the next process is tried.
      if (folder && is_file(p.executable))
        if (auto spec = validate_comfyui_dir(*folder, false, p.executable)) return *spec;
    } else if (name.find("comfyui") != std::string::npos && !p.executable.empty()) {
      fs::path code = p.executable.parent_path() / "resources" / "ComfyUI";
      if (has_main_py(code)) code_dirs.push_back(code);
    }
  }
  return std::nullopt;
}

// Phase 2: the desktop application keeps its code and its Python apart.
std::optional<RuntimeSpec> desktop_comfyui(const platform::Machine& m, std::vector<fs::path> code_dirs) {
  std::vector<fs::path> python_homes;
  if (auto config = m.user_config_dir())
    if (auto base = desktop_base_path(*config / "ComfyUI" / "config.json"))
      python_homes.push_back(*base);
  if (auto home = m.home_dir()) {
    python_homes.push_back(*home / "Documents" / "ComfyUI");
    python_homes.push_back(*home / "ComfyUI");
  }
  for (const auto& root : m.volume_roots()) python_homes.push_back(root / "ComfyUI");

  for (const auto& raw : m.installed_comfy_locations()) {
    auto base = location_base(raw);
    if (!base) continue;
    // A recorded location may be the application's folder, the parent of a ComfyUI folder, or the
    // code folder itself.
    for (const fs::path& c : {*base / "resources" / "ComfyUI", *base / "ComfyUI", *base})
      if (has_main_py(c)) code_dirs.push_back(c);
  }
  for (const auto& programs : m.user_program_dirs()) {
    for (const char* app : {"@comfyorgcomfyui-electron", "ComfyUI", "comfyui-electron"})
      code_dirs.push_back(programs / app / "resources" / "ComfyUI");
    std::error_code ec;
    for (fs::directory_iterator it(programs, ec), end; !ec && it != end; it.increment(ec)) {
      fs::path code = it->path() / "resources" / "ComfyUI";
      if (has_main_py(code)) code_dirs.push_back(code);
    }
  }
  for (const auto& programs : m.system_program_dirs()) {
    code_dirs.push_back(programs / "ComfyUI" / "resources" / "ComfyUI");
    code_dirs.push_back(programs / "@comfyorgcomfyui-electron" / "resources" / "ComfyUI");
  }

  // Some folders were added unchecked, so main.py is tested here. Only the first folder that has
  // it is used; later ones are not tried if it fails to validate.
  auto code = std::find_if(code_dirs.begin(), code_dirs.end(), has_main_py);
  if (code == code_dirs.end()) return std::nullopt;
  // Pairs the code with each Python home in turn, the configured basePath first, until one
  // combination validates.
  for (const auto& home : python_homes)
    if (auto python = find_comfyui_python(home))
      if (auto spec = validate_comfyui_dir(*code, false, *python)) return *spec;
  // No separate Python fitted, so the code folder is judged like any other candidate, including by
  // probing the host's Pythons.
  return check_candidate(*code, false);
}

// Phase 3: the usual folders, tried once each.
std::optional<RuntimeSpec> candidate_folders(const std::optional<fs::path>& runtimes_root,
                                             const platform::Machine& m) {
  // Each path is paired with its managed flag, which is true only for folders under the studio's
  // own runtimes root. Earlier entries win, so the environment variables come first.
  std::vector<std::pair<fs::path, bool>> candidates;
  auto add_subdirs = [&](const fs::path& dir, bool managed) {
    std::vector<fs::path> found;
    find_comfy_subdirs(dir, found);
    for (auto& f : found) candidates.emplace_back(std::move(f), managed);
  };
  for (const char* var : {"COMFYUI_HOME", "COMFYUI_DIR", "COMFYUI_PATH"})
    if (auto v = m.env(var))
      if (std::string t = trim_text(*v); !t.empty()) candidates.emplace_back(t, false);
  if (runtimes_root) add_subdirs(*runtimes_root, true);
  if (auto home = m.home_dir()) {
    for (const char* sub : {"ComfyUI", "ComfyUI_windows_portable", "Documents/ComfyUI",
                            "Desktop/ComfyUI", "Downloads/ComfyUI",
                            "Applications/ComfyUI.app/Contents/Resources/ComfyUI"})
      candidates.emplace_back(*home / sub, false);
    for (const char* sub : {"Documents", "Desktop", "Downloads"}) add_subdirs(*home / sub, false);
  }
  for (const auto& f : m.user_data_dirs()) {
    candidates.emplace_back(f / "Programs/@comfyorgcomfyui-electron/resources/ComfyUI", false);
    candidates.emplace_back(f / "Programs/ComfyUI/resources/ComfyUI", false);
    add_subdirs(f / "StabilityMatrix" / "Packages", false);
  }
  for (const auto& root : m.volume_roots()) {
    // Volume roots and the folders below are searched one level deep, and only names containing
    // "comfy" are added, so no whole disk is walked.
    add_subdirs(root, false);
    for (const char* sub : {"AI", "AIGC", "SD", "Tools", "Soft", "Software", "Programs",
                            "Program Files", "StabilityMatrix/Packages"})
      add_subdirs(root / sub, false);
  }

  // Canonical forms compare as plain text.
  std::set<std::string> tried;
  for (const auto& [path, managed] : candidates) {
    auto canon = canonical_path(path);
    // A path that cannot be resolved is skipped, and so is one reached before under another name.
    // The first entry decides the managed flag: a folder named by COMFYUI_HOME that also lies
    // under the runtimes root stays unmanaged.
    if (!canon || !tried.insert(canon->native()).second) continue;
    auto spec = check_candidate(*canon, managed);
    // A spec whose main.py or program is missing does not end the search; the next candidate may
    // be complete.
    if (spec && spec_usable(*spec)) return spec;
  }
  return std::nullopt;
}

// Accepts a folder by its files and by finding a Python that passes the ComfyUI probe. The
// folder's own Python is tried first, then the host's in their order, and the first to pass is
// handed to the validation.
std::optional<RuntimeSpec> probe_install(const fs::path& dir) {
  if (!is_plain_file(dir / "main.py") || !is_plain_file(dir / "comfy_extras/nodes_minimax_h3.py"))
    return std::nullopt;
  auto hosts = host_python_candidates();
  std::optional<fs::path> python;
  if (auto own = find_comfyui_python(dir); own && run_program_probe(*own, ProbeMode::comfy_python))
    python = own;
  for (size_t i = 0; !python && i < hosts.size(); ++i)
    if (run_program_probe(hosts[i], ProbeMode::comfy_python)) python = hosts[i];
  if (!python) return std::nullopt;
  auto spec = validate_comfyui_dir(dir, false, *python);
  if (!spec) return std::nullopt;
  return *spec;
}

// Plain validation goes first, since probing may start several Pythons in a row. The last step
// looks one folder down, for installs that keep their code in a ComfyUI subfolder.
std::optional<RuntimeSpec> check_candidate(const fs::path& dir, bool managed) {
  if (!is_dir(dir)) return std::nullopt;
  if (auto spec = validate_comfyui_dir(dir, managed)) return *spec;
  if (auto spec = probe_install(dir)) return spec;
  return probe_install(dir / "ComfyUI");
}

// The three phases in order; reads only the machine and the paths given,
// so it can run on a thread of its own.
std::optional<RuntimeSpec> search_comfyui(const std::optional<fs::path>& runtimes_root) {
  const auto& m = platform::machine();
  std::vector<fs::path> code_dirs;
  if (auto spec = running_comfyui(m, code_dirs)) return spec;
  if (auto spec = desktop_comfyui(m, std::move(code_dirs))) return spec;
  return candidate_folders(runtimes_root, m);
}

// One search at a time runs on its own thread; callers wait for it up to
// the discovery limit. A search that outlived a caller's wait (a folder on
// a dead mount) is not waited for again until it ends.
struct DiscoveryRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool overdue = false;  // guarded by discovery().mu
  std::optional<RuntimeSpec> found;
};
// Never destroyed: a search no caller waits for any longer can still run
// when the process exits, and its last step takes these. Joining it there
// would hang the exit on that dead mount.
struct Discovery {
  std::mutex mu;
  std::shared_ptr<DiscoveryRun> in_flight;
};
Discovery& discovery() {
  static Discovery& d = *new Discovery;
  return d;
}

}  // namespace

// Tells three cases apart: an error when the store can't be read, an empty result when there is no
// record or its files are gone, and the record otherwise. A stale record is passed over but not
// deleted, so it counts again if its files return.
Result<std::optional<RuntimeSpec>> active_runtime(StudioStore& store, std::string_view engine) {
  TX_ASSIGN_OR_RETURN(auto record,
                      get_record<RuntimeSpec>(store, kRuntimeActiveKind, engine, read_runtime_spec));
  if (!record) return record;
  bool valid = is_file(record->program) && (engine != kEngineComfy || has_main_py(record->root));
  if (!valid) return std::optional<RuntimeSpec>();
  return record;
}

// An engine that is known but not found gives an empty result; only an unknown name or a store
// failure is an error. Nothing found here is stored, so without an active record the lookup is
// repeated on the next call.
Result<std::optional<RuntimeSpec>> resolve_runtime(Studio& studio, std::string_view engine) {
  TX_ASSIGN_OR_RETURN(auto active, active_runtime(studio.store(), engine));
  if (active) return active;
  if (engine == kEngineComfy) return discover_comfyui(studio);
  if (engine == kEngineLlama) {
    auto program = find_program_on_path("llama-server");
    if (!program) return std::optional<RuntimeSpec>();
    auto spec = validate_llama_server_program(*program, false);
    if (!spec) return std::optional<RuntimeSpec>();
    return std::optional<RuntimeSpec>(std::move(*spec));
  }
  if (engine == kEngineTela) {
    auto program = find_program_on_path("tela");
    if (!program) return std::optional<RuntimeSpec>();
    auto spec = resolve_tela_program(*program, false);
    if (!spec) return std::optional<RuntimeSpec>();
    return std::optional<RuntimeSpec>(std::move(*spec));
  }
  return Error("未知引擎");
}

Result<std::optional<RuntimeSpec>> detect_comfy(Studio& studio) {
  TX_ASSIGN_OR_RETURN(auto active, active_runtime(studio.store(), kEngineComfy));
  if (active) return active;
  auto found = discover_comfyui(studio);
  if (!found) return found;
  // The record is a convenience: a failed write leaves the owner with the
  // answer and the next detection repeats the search.
  (void)put_record(studio.store(), runtime_kind(kEngineComfy), found->id, *found, write_runtime_spec);
  (void)put_record(studio.store(), kRuntimeActiveKind, kEngineComfy, *found, write_runtime_spec);
  return found;
}

std::optional<RuntimeSpec> discover_comfyui(Studio& studio) {
  std::optional<fs::path> runtimes_root;
  // Read on the caller's thread, so the search thread gets a copied path and does not touch the
  // store. If the roots cannot be loaded, the search goes on without the managed folder.
  if (auto roots = load_roots(studio.store())) runtimes_root = roots->runtimes;
  std::shared_ptr<DiscoveryRun> run;
  {
    // Held until in_flight is set below. A search that ends at once must take this lock to clear
    // in_flight, so it cannot do so before the assignment and leave a finished run in place.
    std::lock_guard lock(discovery().mu);
    run = discovery().in_flight;
    if (run && run->overdue) return std::nullopt;  // still held where the last caller gave up
    if (!run) {
      run = std::make_shared<DiscoveryRun>();
      try {
        // Both captures are copies, because the caller may have given up and returned long before
        // the thread ends.
        std::thread([run, runtimes_root] {
          auto found = search_comfyui(runtimes_root);
          {
            // Out of the way first, so no later caller takes this answer.
            std::lock_guard lock(discovery().mu);
            if (discovery().in_flight == run) discovery().in_flight.reset();
          }
          {
            std::lock_guard done(run->mu);
            run->found = std::move(found);
            run->done = true;
          }
          // Several callers may be waiting for the same run. Each copies found, so the answer
          // stays there for the others.
          run->cv.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        // in_flight stays empty on this path, so the next caller tries to start a thread again.
        return search_comfyui(runtimes_root);  // no thread to spare: search here, unbounded
      }
      discovery().in_flight = run;
    }
  }
  std::unique_lock wait(run->mu);
  // The condition is checked before waiting, so a search that already ended is not missed, and a
  // wake-up without a result goes back to waiting. A caller that joins a running search still gets
  // the full limit.
  if (run->cv.wait_for(wait, probe_limits().discovery, [&] { return run->done; })) return run->found;
  // Released before the other lock is taken. No thread holds both locks at once, here or in the
  // search thread, so they cannot block each other.
  wait.unlock();
  std::lock_guard lock(discovery().mu);
  // Later callers get nothing at once until the search ends and clears in_flight; the next one
  // then starts afresh. If it ended just now, in_flight no longer points at this run and the mark
  // affects nobody.
  run->overdue = true;
  return std::nullopt;
}

std::optional<RuntimeSpec> check_comfyui_candidate(Studio&, const fs::path& dir, bool managed) {
  return check_candidate(dir, managed);
}

// Appends the direct subfolders whose name contains "comfy" in any letter case. A missing or
// unreadable folder adds nothing and raises no error. The decoded name serves only for the
// comparison; the path is kept as the system gave it.
void find_comfy_subdirs(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = ascii_lower(decode_utf8_lossy(it->path().filename().string()));
    if (name.find("comfy") == std::string::npos) continue;
    if (is_dir(it->path())) out.push_back(it->path());
  }
}

// Goes straight to the probing, without the plain validation and the nested ComfyUI folder that
// check_candidate also tries.
std::optional<RuntimeSpec> probe_comfy_install(Studio&, const fs::path& dir) { return probe_install(dir); }

}  // namespace tessarix::studio
