// Linux sources of the inventory: /etc/os-release, /proc, /sys, statvfs and
// nvidia-smi when it is installed.
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "agent/hardware.h"
#include "agent/text.h"
#include "core/fs/read_file.h"
#include "core/util/numbers.h"
#include "platform/process/process.h"
#include "platform/system/system.h"

namespace tessarix::agent {

namespace {

using Clock = std::chrono::steady_clock;


// Blank lines are kept as empty strings, which fill_cpu needs to see where one processor block
// ends. A final newline adds no extra entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::optional<uint64_t> parse_u64(const std::string& s) { return util::parse_u64(trim(s)); }

// Exact names must be tested before the "arm" prefix, or "arm64" would come out as "arm". "armv7l"
// gives "arm", an unlisted name such as "riscv64" passes through unchanged, and an empty one gives
// "amd64".
std::string arch_name(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i686") return "386";
  if (machine.rfind("arm", 0) == 0) return "arm";
  return machine.empty() ? "amd64" : machine;
}

// os-release values may be quoted.
std::map<std::string, std::string> parse_os_release(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& line : lines_of(text)) {
    auto eq = line.find('=');
    // The test for '=' must come first: a line that holds one is not empty, so line[0] exists.
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string v = trim(line.substr(eq + 1));
    // The length check keeps a lone quote from counting as both ends of a pair. Backslash escapes
    // inside the quotes are left as they are.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    out[trim(line.substr(0, eq))] = v;
  }
  return out;
}

// One sign is enough. Each source is checked before use because calling an empty std::function
// throws, and a caller may leave some unset.
bool in_container(const HardwareSources& src) {
  if (src.exists && (src.exists("/.dockerenv") || src.exists("/run/.containerenv"))) return true;
  if (src.env) {
    auto c = src.env("container");
    if (c && !c->empty()) return true;
  }
  if (src.read_file) {
    if (auto cg = src.read_file("/proc/1/cgroup")) {
      for (const char* p : {"docker", "kubepods", "lxc", "containerd"})
        if (cg->find(p) != std::string::npos) return true;
    }
  }
  return false;
}

void fill_cpu(const std::string& cpuinfo, bool container, HardwareInventory& inv) {
  std::vector<std::string> names;
  // Hardware threads of one core repeat the same pair of physical id and core id, so the set's
  // size is the number of physical cores. Two sockets with 4 cores and 2 threads each list 16
  // processors but only 8 pairs. The socket is part of the pair because core ids repeat across
  // sockets.
  std::set<std::pair<std::string, std::string>> cores;
  uint64_t logical = 0;
  std::string physical_id, core_id;
  // Closes one processor block. Without a core id nothing is added, so a cpuinfo lacking those
  // lines leaves the physical count unset rather than 1.
  auto flush = [&] {
    if (!core_id.empty()) cores.insert({physical_id, core_id});
    physical_id.clear();
    core_id.clear();
  };
  for (const auto& line : lines_of(cpuinfo)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      if (trim(line).empty()) flush();
      continue;
    }
    std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (key == "processor") {
      ++logical;
    } else if (key == "model name" || key == "Model") {
      if (!value.empty() && std::find(names.begin(), names.end(), value) == names.end())
        names.push_back(value);
    } else if (key == "physical id") {
      physical_id = value;
    } else if (key == "core id") {
      core_id = value;
    }
  }
  // The last block may end without a blank line, so it is still pending here.
  flush();
  // Leaves the "uname" source and the logical count that collect_hardware set beforehand when the
  // text was empty or held nothing useful.
  if (logical == 0 && names.empty()) return;
  std::string joined;
  // Distinct model names are joined in the order met, so a machine with mixed processors reads "A
  // / B".
  for (const auto& n : names) joined += (joined.empty() ? "" : " / ") + n;
  inv.cpu.model = known_text(joined);
  inv.cpu.source = "/proc/cpuinfo";
  if (container) return;  // the host's counts say nothing about our share
  if (!cores.empty()) inv.cpu.physical_cores = cores.size();
  if (logical != 0) inv.cpu.logical_cores = logical;
}

void fill_memory(const std::string& meminfo, HardwareInventory& inv) {
  for (const auto& line : lines_of(meminfo)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string value = trim(line.substr(colon + 1));
    // The figures are in units of 1024 bytes: "16384 kB" is cut to "16384" and stored as 16777216.
    // Text that still isn't a number skips the line.
    if (value.size() > 3 && value.substr(value.size() - 3) == " kB") value.resize(value.size() - 3);
    auto n = parse_u64(value);
    if (!n) continue;
    // A total of zero is treated as not known, while zero available memory is accepted as a real
    // reading.
    if (key == "MemTotal" && *n != 0) {
      inv.memory.total_bytes = *n * 1024;
      inv.memory.source = "/proc/meminfo";
    } else if (key == "MemAvailable") {
      inv.memory.available_bytes = *n * 1024;
      inv.memory.source = "/proc/meminfo";
    }
  }
}

// nvidia-smi writes the PCI domain with eight digits, sysfs with four.
std::string normal_pci(std::string addr) {
  addr = trim(addr);
  for (auto& c : addr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Keeps the last four domain digits: in "00000000:01:00.0" the first colon is at 8, so cutting
  // from 4 gives "0000:01:00.0". The second colon proves that a domain is present; "01:00.0" is
  // left alone. Both collectors must use this form, or fill_drm could not match addresses.
  auto colon = addr.find(':');
  if (colon != std::string::npos && colon > 4 && addr.find(':', colon + 1) != std::string::npos)
    addr = addr.substr(colon - 4);
  return addr;
}

std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, ',')) out.push_back(trim(cell));
  return out;
}

void fill_nvidia(const std::string& csv, HardwareInventory& inv) {
  for (const auto& line : lines_of(csv)) {
    auto cells = split_csv(line);
    // The cells follow the order of the query in collect_hardware: name, memory, driver version,
    // bus id. Changing one means changing the other. Shorter lines, such as a plain message, are
    // skipped.
    if (cells.size() < 4) continue;
    HardwareAccelerator a;
    a.vendor = "NVIDIA";
    a.model = known_text(cells[0]);
    // With "nounits" the figure is a bare count of MiB, so 8192 becomes 8589934592 bytes. "[N/A]"
    // doesn't parse and leaves the field unset.
    if (auto mib = parse_u64(cells[1]); mib && *mib != 0) a.dedicated_memory_bytes = *mib * 1024 * 1024;
    a.driver = "nvidia";
    a.driver_version = known_text(cells[2]);
    if (auto pci = known_text(cells[3])) a.pci_address = normal_pci(*pci);
    a.api = "NVML";
    a.source = "nvidia-smi";
    inv.accelerators.push_back(std::move(a));
  }
}

// Display adapters the kernel knows, for GPUs nvidia-smi does not report
// (AMD, Intel, or NVIDIA without its tools). Matched by PCI address.
void fill_drm(const HardwareSources& src, HardwareInventory& inv) {
  if (!src.list_dir || !src.read_file) return;
  // Seeded with the addresses fill_nvidia stored, so this must run after it, or one card would be
  // listed twice.
  std::set<std::string> seen;
  for (const auto& a : inv.accelerators)
    if (a.pci_address) seen.insert(*a.pci_address);
  auto names = src.list_dir("/sys/class/drm");
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // Keeps "card0" and drops "card0-HDMI-A-1" as well as names like "renderD128".
    if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) continue;  // connectors
    std::string dev = "/sys/class/drm/" + name + "/device";
    std::string uevent = src.read_file(dev + "/uevent").value_or("");
    std::string slot;
    for (const auto& line : lines_of(uevent))
      if (line.rfind("PCI_SLOT_NAME=", 0) == 0) slot = normal_pci(line.substr(14));
    // The insert both tests and records the slot, so a second node of the same device is skipped
    // too. Devices without a PCI slot are left out.
    if (slot.empty() || !seen.insert(slot).second) continue;
    std::string vendor = trim(src.read_file(dev + "/vendor").value_or(""));
    // sysfs writes "0x10de"; the bare "10de" is what hardware_vendor's table holds.
    if (vendor.rfind("0x", 0) == 0) vendor = vendor.substr(2);
    while (vendor.size() > 1 && vendor[0] == '0') vendor.erase(vendor.begin());
    HardwareAccelerator a;
    auto v = hardware_vendor(vendor);
    // hardware_vendor returns unmatched text as it came, so a result equal to the input means an
    // unrecognized id, which must not be reported as a vendor name.
    if (v && *v != vendor) a.vendor = v;
    // The link's last path component is the driver name, e.g. "amdgpu". Without a slash, rfind
    // gives npos, and adding 1 wraps to 0, which keeps the whole text.
    if (src.read_link)
      if (auto target = src.read_link(dev + "/driver")) a.driver = known_text(target->substr(target->rfind('/') + 1));
    a.pci_address = slot;
    a.source = "/sys/class/drm";
    inv.accelerators.push_back(std::move(a));
  }
}

}  // namespace

// Writes uname-based defaults first, then lets each better source overwrite them, so a file that
// can't be read leaves a usable value behind. The order of the steps matters for the container
// check, the processor counts and the two accelerator passes.
HardwareInventory collect_hardware(const HardwareSources& src, const std::string& root,
                                   std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  // Can turn negative once the deadline has passed, so callers compare it with zero before using
  // it as a limit.
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  auto read = [&](const std::string& path) -> std::string {
    if (!src.read_file) return "";
    return src.read_file(path).value_or("");
  };

  HardwareInventory inv;
  inv.os.name = "linux";
  inv.os.arch = arch_name(src.machine_arch);
  inv.os.execution_arch = std::string(platform::platform_identity().arch);
  inv.os.source = "uname";
  inv.cpu.architecture = inv.os.arch;
  inv.cpu.source = "uname";
  if (src.logical_processors != 0) inv.cpu.logical_cores = src.logical_processors;

  bool container = in_container(src);
  if (container) {
    inv.environment.kind = "container";
    inv.environment.source = "Linux container environment";
  }

  auto osr = parse_os_release(read("/etc/os-release"));
  // Name, version, build and source change together, so the source names where the reported name
  // came from. Without PRETTY_NAME the record stays at "linux" and "uname".
  if (auto it = osr.find("PRETTY_NAME"); it != osr.end() && !it->second.empty()) {
    inv.os.name = it->second;
    inv.os.version = osr.count("VERSION_ID") ? known_text(osr["VERSION_ID"]) : std::nullopt;
    inv.os.build = known_text(read("/proc/sys/kernel/osrelease"));
    inv.os.source = "/etc/os-release";
  }

  // Inside a container these files would describe the host, and machine_kind would overwrite the
  // "container" kind set above.
  if (!container) {
    std::string vendor = trim(read("/sys/class/dmi/id/sys_vendor"));
    std::string model = trim(read("/sys/class/dmi/id/product_name"));
    if (!vendor.empty() || !model.empty()) {
      inv.machine.manufacturer = known_text(vendor);
      inv.machine.model = known_text(model);
      inv.machine.source = "/sys/class/dmi/id";
      inv.environment.kind = machine_kind(model);
      inv.environment.source = "/sys/class/dmi/id";
    }
  }

  fill_cpu(read("/proc/cpuinfo"), container, inv);
  fill_memory(read("/proc/meminfo"), inv);

  if (src.run && left().count() > 0) {
    // Waits for 5 seconds or the rest of the budget, whichever is less. An empty result adds no
    // accelerators.
    std::string csv = src.run(src.nvidia_smi,
                              {"--query-gpu=name,memory.total,driver_version,pci.bus_id",
                               "--format=csv,noheader,nounits"},
                              std::min<std::chrono::milliseconds>(left(), std::chrono::seconds(5)));
    fill_nvidia(csv, inv);
  }
  fill_drm(src, inv);

  if (src.volume) {
    if (auto v = src.volume(root)) {
      inv.storage.available_bytes = v->first;
      if (v->second != 0) inv.storage.total_bytes = v->second;
      inv.storage.source = "statvfs(agent state volume)";
    }
  }

  // Detection order must not show in the record, since signature hashes the list as it stands.
  // Devices sort by PCI address, then model; those without an address come first, and equal keys
  // keep their order.
  std::stable_sort(inv.accelerators.begin(), inv.accelerators.end(),
                   [](const HardwareAccelerator& a, const HardwareAccelerator& b) {
                     // The NUL between the parts keeps an address from running into the model, so
                     // "a" + "bc" and "ab" + "c" stay different keys.
                     auto key = [](const HardwareAccelerator& x) {
                       return x.pci_address.value_or("") + std::string(1, '\0') + x.model.value_or("");
                     };
                     return key(a) < key(b);
                   });
  return inv;
}

// Returns the serial unchecked; system_serial_sha256 is what rejects placeholders. The kernel
// normally lets only root read this file, and other users then get an empty string.
std::string read_system_serial(const HardwareSources& src) {
  if (!src.read_file) return "";
  return trim(src.read_file("/sys/class/dmi/id/product_serial").value_or(""));
}

HardwareSources system_hardware_sources() {
  HardwareSources s;
  s.read_file = [](const std::string& path) { return tessarix::fs::read_whole_file(path); };
  s.run = [](const std::string& program, const std::vector<std::string>& args,
             std::chrono::milliseconds limit) -> std::string {
    std::string path = platform::find_program(program);
    if (path.empty()) return "";
    platform::ProcessOptions o;
    o.program = path;
    o.args = args;
    platform::RunLimits limits;
    limits.timeout = limit;
    limits.kill_grace = std::chrono::milliseconds(200);
    auto r = platform::run_process(o, limits);
    // The result must be tested before it is dereferenced. Output of a run that failed is dropped
    // whole, so fill_nvidia doesn't parse a partial list.
    if (!r.ok() || !r->status || !r->status->success()) return "";
    return trim(r->out);
  };
  s.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.volume = [](const std::string& path) -> std::optional<std::pair<uint64_t, uint64_t>> {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // Free space comes first and size second, as collect_hardware reads them. f_bavail leaves out
    // blocks reserved for root. Both counts are in f_frsize units and are widened before
    // multiplying, so a 32-bit product can't overflow.
    return std::make_pair(static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
                          static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
  };
  s.exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };
  // The order of entries is unspecified, which is why fill_drm sorts them.
  s.list_dir = [](const std::string& path) {
    std::vector<std::string> out;
    std::error_code ec;
    // Stepping with an error code: a range-for would step with the throwing form.
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    return out;
  };
  s.read_link = [](const std::string& path) -> std::optional<std::string> {
    std::error_code ec;
    auto t = std::filesystem::read_symlink(path, ec);
    if (ec) return std::nullopt;
    return t.string();
  };
  // May be 0 when the count can't be determined; collect_hardware then leaves the field unset.
  s.logical_processors = std::thread::hardware_concurrency();
  struct utsname u {};
  if (::uname(&u) == 0) s.machine_arch = u.machine;
  return s;
}

}  // namespace tessarix::agent
