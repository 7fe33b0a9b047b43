/*
 * Turns a path on disk into a checked RuntimeSpec for ComfyUI, llama.cpp or Tela. The three
 * builders follow one course: make the path canonical, settle on a program, draw a fresh id, then
 * fill in root, version and the managed flag. Problems come back as errors in the Result, while a
 * version that cannot be read only falls back to the local text. Running programs and searching
 * the path go through platform::machine(), which lets tests replace the host.
 */
#include "studio-core/runtimes/runtime_spec.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/fs/read_file.h"
#include "core/util/uuid.h"
#include "platform/machine/machine.h"
#include "studio-core/files/file_io.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/files/text.h"

namespace tessarix::studio {

namespace {

// Canonicalising fails for a path that does not exist, so this is also the existence check of all
// three builders.
Result<fs::path> canonical_or_error(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return system_error(ec, p);
  return out;
}

// Version text of an unmanaged Tela: the first line of `--version`.
std::string tela_version(const fs::path& program) {
  platform::ProcessOptions o;
  o.program = program;
  o.args = {"--version"};
  auto run = platform::machine().run(o, probe_limits().version_run);
  // A program that cannot start, exceeds the limit or exits with a failure is still accepted; only
  // its version is replaced by the local text.
  if (!run || !run->status.success()) return kLocalVersion;
  std::string line = first_line(decode_utf8_lossy(run->out));
  line = trim_text(line);
  return line.empty() ? std::string(kLocalVersion) : line;
}

}  // namespace

// A FIFO or a device in a file's place is never taken for the file: reading
// one would block.
bool is_file(const fs::path& path) {
  // The status follows links, so a link to a regular file counts and a dangling one does not.
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec)) && !ec;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string runtime_kind(std::string_view engine) { return "runtime-" + std::string(engine); }

ProbeLimits& probe_limits() {
  // One instance for the whole process, handed out by reference: a change made by one caller holds
  // for all later ones until it is undone.
  static ProbeLimits limits;
  return limits;
}

Result<RuntimeSpec> resolve_tela_program(const fs::path& path, bool managed) {
  auto canon = canonical_or_error(path);
  if (!canon) return Error("Tela 路径无效").because(canon.error());
  std::string file = platform::machine().program_file_name("tela");
  fs::path program;
  // The order decides when a folder offers several programs: bin/tela wins over tela directly
  // inside. When the path is the program itself, the first candidate matches.
  for (const fs::path& candidate : std::vector<fs::path>{*canon, *canon / "bin" / file, *canon / file}) {
    if (is_file(candidate)) {
      program = candidate;
      break;
    }
  }
  if (program.empty()) return Error("请选择 tela 可执行文件或包含 bin/" + file + " 的目录");
  // A filesystem root is its own parent, so it has no separate folder to serve as the spec's root.
  if (!program.has_parent_path() || program.parent_path() == program)
    return Error("Tela 程序路径无效");
  RuntimeSpec spec;
  spec.id = util::uuid_v4();
  // The root is the folder of the program, not the one chosen: choosing pkg with pkg/bin/tela
  // gives pkg/bin.
  spec.root = program.parent_path();
  spec.program = program;
  // A managed program is not run here; its version is the constant.
  spec.version = managed ? std::string(kManagedTelaVersion) : tela_version(program);
  spec.managed = managed;
  return spec;
}

Result<RuntimeSpec> validate_llama_server_program(const fs::path& path, bool managed) {
  TX_ASSIGN_OR_RETURN(fs::path program, canonical_or_error(path));
  std::error_code ec;
  auto st = fs::status(program, ec);
  if (ec || fs::is_directory(st)) return Error("请选择 llama-server 程序");
  if (!program.has_parent_path() || program.parent_path() == program) return Error("程序路径无效");
  RuntimeSpec spec;
  spec.id = util::uuid_v4();
  spec.root = program.parent_path();
  spec.program = program;
  spec.version = managed ? kManagedLlamaVersion : kLocalVersion;
  spec.managed = managed;
  return spec;
}

std::string comfyui_version(const fs::path& root) {
  // A FIFO there must not hang the caller; anything but a regular file
  // has no version to give.
  auto text = tessarix::fs::read_file_prefix(root / "comfyui_version.py", 64 * 1024);
  // A read error and an absent text both end in the local version, so a ComfyUI without a usable
  // version file still validates.
  if (!text.ok() || !*text) return kLocalVersion;
  static constexpr std::string_view kPrefix = "__version__ = ";
  std::istringstream in(**text);
  for (std::string line; std::getline(in, line);) {
    // With CRLF line ends getline leaves the carriage return behind the closing quote, where it
    // would keep the quote from being stripped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The match is exact and starts at the first column, so an indented line or one without blanks
    // around the equals sign is skipped. The first match decides, even if its value is empty.
    if (line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    std::string_view v = std::string_view(line).substr(kPrefix.size());
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return std::string(v);
  }
  return kLocalVersion;
}

Result<RuntimeSpec> validate_comfyui_dir(const fs::path& dir, bool managed,
                                         const std::optional<fs::path>& interpreter,
                                         PythonFallback fallback) {
  TX_ASSIGN_OR_RETURN(fs::path canon, canonical_or_error(dir));
  fs::path root;
  if (is_file(canon / "main.py")) root = canon;
  else if (is_file(canon / "ComfyUI" / "main.py")) root = canon / "ComfyUI";
  else return Error("请选择含 main.py 的 ComfyUI 目录或便携包根目录");
  // A given interpreter is not checked at all. Otherwise the folder's own Python comes first, and
  // python3 from the search path only when the caller allowed it.
  std::optional<fs::path> program = interpreter;
  if (!program) program = find_comfyui_python(root);
  if (!program && fallback == PythonFallback::system) program = find_program_on_path("python3");
  if (!program) return Error("该目录没有可用的独立 Python 解释器");
  RuntimeSpec spec;
  spec.id = util::uuid_v4();
  spec.root = root;
  spec.program = *program;
  spec.version = comfyui_version(root);
  spec.managed = managed;
  return spec;
}

// The hit is returned with its links unresolved: a venv's python is often a link to a base
// interpreter, which would not see the venv's packages.
std::optional<fs::path> find_comfyui_python(const fs::path& dir) {
  // Unix venvs carry python and python3, an embedded Python here keeps it
  // in bin/; portable packages keep their interpreter beside the ComfyUI
  // folder.
  static const char* const kOwn[] = {
      ".venv/bin/python",        ".venv/bin/python3",          ".venv/Scripts/python.exe",
      "venv/bin/python",         "venv/bin/python3",           "venv/Scripts/python.exe",
      "python_embeded/python.exe", "python_embedded/python.exe", "python_embeded/bin/python3",
      "python_embedded/bin/python3", "python/python.exe",       "python/bin/python3",
      "python/bin/python",       "pyenv/python.exe"};
  static const char* const kBeside[] = {
      "python_embeded/python.exe", "python_embedded/python.exe", "python_embeded/bin/python3",
      "python_embedded/bin/python3", "python/python.exe",        "pyenv/python.exe",
      ".venv/Scripts/python.exe",  ".venv/bin/python",
      ".venv/bin/python3",         "venv/Scripts/python.exe",    "venv/bin/python",
      "venv/bin/python3"};
  // The whole own list is tried before anything beside the folder, so a venv inside wins over a
  // .venv in the parent.
  for (const char* c : kOwn)
    if (is_file(dir / c)) return dir / c;
  fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return std::nullopt;
  // For a portable package, pkg/ComfyUI leads to pkg/python_embeded/python.exe here.
  for (const char* c : kBeside)
    if (is_file(parent / c)) return parent / c;
  return std::nullopt;
}

// Depth first, looking in a folder before its sub-folders. Depth 0 checks the folder itself and
// lists nothing.
Result<fs::path> find_file_in_tree(const fs::path& dir, const std::string& name, unsigned depth) {
  if (is_file(dir / name)) return dir / name;
  Error missing("安装包缺少 " + name);
  if (depth == 0) return missing;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return system_error(ec, dir);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return system_error(ec, dir);
    std::error_code tec;
    // is_directory follows links, hence the separate link test; it keeps the search inside the
    // tree and out of link cycles.
    if (!it->is_directory(tec) || it->is_symlink(tec)) continue;
    // A failure below, be it a missing file or a folder that cannot be listed, is dropped so that
    // the siblings still get their turn.
    if (auto hit = find_file_in_tree(it->path(), name, depth - 1)) return hit;
  }
  // An iterator that fails to advance becomes the end iterator, which ends the loop before the
  // check inside it can see the error.
  if (ec) return system_error(ec, dir);
  return missing;
}

std::optional<fs::path> find_program_on_path(std::string_view name) {
  const auto& m = platform::machine();
  std::string file = m.program_file_name(name);
  for (const fs::path& dir : m.search_path())
    if (m.is_program(dir / file)) return dir / file;
  return std::nullopt;
}

}  // namespace tessarix::studio
