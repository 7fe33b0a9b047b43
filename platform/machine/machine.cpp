#include "platform/machine/machine.h"

#include "core/text/text.h"
#include "platform/process/nul_list.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tessarix::platform {

namespace fs = std::filesystem;

namespace {

// /proc files report no size, so they are read in small steps.
std::optional<std::string> read_small_file(const fs::path& path, size_t limit = 1 << 20) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  while (data.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Sub-folders of a folder by name, for a stable order.
std::vector<fs::path> sorted_subdirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_dir(it->path())) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<fs::path> read_link(const fs::path& p) {
  std::error_code ec;
  fs::path target = fs::read_symlink(p, ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

std::string trim(std::string_view s) { return std::string(text::trim(s)); }

std::atomic<const Machine*> g_override{nullptr};

// The device's name from pci.ids: "<vendor id>  <name>" lines, each
// followed by its devices as "\t<device id>  <name>".
std::optional<std::string> pci_device_name(const fs::path& ids, std::string_view vendor,
                                           std::string_view device) {
  std::ifstream in(ids);
  if (!in) return std::nullopt;
  bool in_vendor = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      if (in_vendor) return std::nullopt;
      in_vendor = line.size() > 6 && lower(line.substr(0, 4)) == vendor && line[4] == ' ';
    } else if (in_vendor && line.size() > 7 && line[1] != '\t' &&
               lower(line.substr(1, 4)) == device && line[5] == ' ') {
      return trim(std::string_view(line).substr(6));
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<RunningProcess> read_comfy_processes(const fs::path& proc) {
  std::vector<RunningProcess> out;
  std::vector<std::pair<long, fs::path>> pids;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.emplace_back(std::strtol(name.c_str(), nullptr, 10), it->path());
  }
  std::sort(pids.begin(), pids.end());
  const uid_t self = ::geteuid();
  for (const auto& [pid, dir] : pids) {
    // Another user's ComfyUI is neither ours to adopt nor to end.
    struct stat owner {};
    if (::stat(dir.c_str(), &owner) != 0 || owner.st_uid != self) continue;
    auto cmdline = read_small_file(dir / "cmdline");
    if (!cmdline || cmdline->empty()) continue;  // kernel threads, or gone
    RunningProcess p;
    std::string arg;
    for (char c : *cmdline) {
      if (c == '\0') {
        if (!arg.empty()) p.args.push_back(std::move(arg));
        arg.clear();
      } else {
        arg += c;
      }
    }
    if (!arg.empty()) p.args.push_back(std::move(arg));
    if (p.args.empty()) continue;
    // Only a Python running some main.py, or a program named for ComfyUI,
    // is worth its links; the rest of the table is skipped cheaply.
    bool main_py = std::any_of(p.args.begin() + 1, p.args.end(), [](const std::string& a) {
      return lower(a).find("main.py") != std::string::npos;
    });
    if (!main_py && lower(*cmdline).find("comfyui") == std::string::npos) {
      auto exe = read_link(dir / "exe");
      if (!exe || lower(exe->filename().string()).find("comfyui") == std::string::npos) continue;
    }
    p.cwd = read_link(dir / "cwd");
    // The program as started keeps a venv's interpreter; /proc's exe link
    // would name the system Python behind it.
    fs::path first = p.args[0];
    if (first.has_parent_path()) {
      fs::path full = first.is_relative() && p.cwd ? *p.cwd / first : first;
      if (is_file(full)) p.executable = full.lexically_normal();
    }
    if (p.executable.empty())
      if (auto exe = read_link(dir / "exe")) p.executable = *exe;
    p.name = p.executable.empty() ? first.filename().string() : p.executable.filename().string();
    std::string lname = lower(p.name);
    bool python = lname.rfind("python", 0) == 0 && main_py;
    if (python || lname.find("comfyui") != std::string::npos) out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::string> SystemMachine::env(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<RunningProcess> SystemMachine::comfy_processes() const {
  return read_comfy_processes(proc_root());
}

Result<std::optional<std::vector<std::string>>> SystemMachine::process_command_line(std::uint32_t pid) const {
  std::error_code ec;
  if (!fs::is_directory(proc_root() / "self", ec)) return Error("无法读取进程列表");
  // A zombie, like a process that is gone, has an empty command line.
  auto cmdline = read_small_file(proc_root() / std::to_string(pid) / "cmdline");
  if (!cmdline || cmdline->empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(split_nul_list(*cmdline));
}

std::optional<fs::path> SystemMachine::home_dir() const {
  auto home = env("HOME");
  if (home && !home->empty() && (*home)[0] == '/') return fs::path(*home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> SystemMachine::user_config_dir() const {
  auto v = env("XDG_CONFIG_HOME");
  if (v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::vector<fs::path> SystemMachine::user_data_dirs() const {
  std::vector<fs::path> out;
  auto v = env("XDG_DATA_HOME");
  if (v && !v->empty() && (*v)[0] == '/') out.emplace_back(*v);
  else if (auto home = home_dir()) out.push_back(*home / ".local/share");
  if (auto config = user_config_dir()) out.push_back(*config);
  return out;
}

std::vector<fs::path> SystemMachine::user_program_dirs() const {
  std::vector<fs::path> out;
  auto data = user_data_dirs();
  if (!data.empty()) out.push_back(data.front());
  if (auto home = home_dir()) out.push_back(*home / "Applications");
  return out;
}

std::vector<fs::path> SystemMachine::system_program_dirs() const { return {"/opt"}; }

std::vector<std::string> SystemMachine::installed_comfy_locations() const { return {}; }

std::vector<fs::path> SystemMachine::volume_roots() const {
  std::vector<fs::path> out = sorted_subdirs("/mnt");
  std::optional<std::string> user = env("USER");
  if (!user || user->empty()) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
      user = found->pw_name;
  }
  if (user && !user->empty() && user->find('/') == std::string::npos)
    for (auto& d : sorted_subdirs(fs::path("/media") / *user)) out.push_back(std::move(d));
  return out;
}

std::vector<fs::path> SystemMachine::search_path() const {
  return split_search_path(env("PATH").value_or(""));
}

std::string SystemMachine::program_file_name(std::string_view name) const {
  return std::string(name);
}

bool SystemMachine::is_program(const fs::path& path) const { return is_executable_file(path); }

Result<ProgramRun> SystemMachine::run(const ProcessOptions& options,
                                      std::chrono::milliseconds limit) const {
  ProcessOptions o = options;
  o.in = Stdio::null();
  RunLimits limits;
  limits.timeout = limit;
  limits.kill_grace = std::chrono::milliseconds(500);
  TX_ASSIGN_OR_RETURN(RunOutput out, run_process(o, limits));
  if (out.timed_out || !out.status)
    return Error("程序运行超时").because(options.program.string());
  return ProgramRun{*out.status, std::move(out.out)};
}

std::string SystemMachine::os_name() const { return "linux"; }

std::string SystemMachine::arch_name() const {
  struct utsname u {};
  if (::uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
  return "x86_64";
}

std::optional<std::string> SystemMachine::cpu_name() const {
  auto info = read_small_file(proc_root() / "cpuinfo");
  if (!info) return std::nullopt;
  std::istringstream in(*info);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, colon));
    if (key == "model name" || key == "Model") {
      std::string v = trim(std::string_view(line).substr(colon + 1));
      if (!v.empty()) return v;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> SystemMachine::ram_bytes() const {
  auto info = read_small_file(proc_root() / "meminfo");
  if (!info) return std::nullopt;
  std::istringstream in(*info);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::string v = trim(std::string_view(line).substr(9));
    if (v.size() > 3 && v.substr(v.size() - 3) == " kB") v.resize(v.size() - 3);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 15)
      return std::nullopt;
    return std::stoull(v) * 1024;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> SystemMachine::display_adapters() const {
  std::error_code ec;
  if (!fs::is_directory(drm_root(), ec)) return std::nullopt;
  std::vector<std::string> names;
  std::vector<std::string> seen;
  std::vector<fs::path> cards;
  for (fs::directory_iterator it(drm_root(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.rfind("card", 0) == 0 && n.find('-') == std::string::npos) cards.push_back(it->path());
  }
  std::sort(cards.begin(), cards.end());
  for (const auto& card : cards) {
    fs::path dev = card / "device";
    std::string slot = read_link(dev).value_or(card).filename().string();
    if (std::find(seen.begin(), seen.end(), slot) != seen.end()) continue;
    seen.push_back(slot);
    std::string vendor = lower(trim(read_small_file(dev / "vendor").value_or("")));
    std::string device = lower(trim(read_small_file(dev / "device").value_or("")));
    if (vendor.rfind("0x", 0) == 0) vendor.erase(0, 2);
    if (device.rfind("0x", 0) == 0) device.erase(0, 2);
    // The maker's name leads, as the build choice looks for it.
    std::string maker = vendor == "10de"   ? "NVIDIA"
                        : vendor == "1002" ? "AMD Radeon"
                        : vendor == "8086" ? "Intel"
                                           : "PCI " + vendor;
    auto name = pci_device_name(pci_ids_path(), vendor, device);
    names.push_back(maker + " " + (name ? *name : "0x" + device));
  }
  return names;
}

std::optional<std::uint64_t> SystemMachine::free_disk(const fs::path& path) const {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

const Machine& machine() {
  if (const Machine* m = g_override.load()) return *m;
  static const SystemMachine real;
  return real;
}

void set_machine_override(const Machine* m) { g_override.store(m); }

}  // namespace tessarix::platform
