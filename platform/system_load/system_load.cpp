/*
 * Samples processor, memory, disk, network and graphics load from the kernel's text files under
 * /proc and /sys. Each ProcSystemLoad method reads its file afresh below roots_ and hands the text
 * to a parser, and the parsers take plain text so they can be run without a live system.
 * Processor, disk and network figures are running totals, so a rate comes from the difference
 * between two samples. What cannot be read or parsed ends up as an empty optional, an empty list
 * or a skipped entry, not as an error.
 */
#include "platform/system_load/system_load.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "core/text/text.h"

namespace tessarix::platform {
namespace fs = std::filesystem;

namespace {

// A kernel file, whole. /proc files report no size, so this reads to the end.
std::optional<std::string> read_text(const fs::path& path, std::size_t limit = 4 << 20) {
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a named pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit is checked after appending, so the text returned may run past it by up to one
    // 16384-byte buffer; the rest of the file is dropped without a sign to the caller.
    if (out.size() > limit) break;
  }
  ::close(fd);
  return out;
}

std::string_view trim(std::string_view s) { return text::trim(s); }

// Reads the leading digits and ignores what follows: "16 kB" gives 16. Empty text, a minus sign or
// a number beyond 64 bits gives nullopt.
std::optional<std::uint64_t> to_u64(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// Passes each line without its newline. A last line that lacks one is still passed, and a closing
// newline adds no empty line: "a\nb\n" gives "a" and "b".
template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Splits at runs of spaces and tabs, so padded columns yield no empty fields. The views point into
// line and are valid only as long as its text is.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Stops at the largest value instead of wrapping round, so an absurd count cannot come out as a
// small size.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// /proc/mounts writes spaces and a few other bytes as octal escapes.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 4 <= s.size() &&
        std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      // The three digits are octal: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. The i += 3 skips
      // the digits and the loop's own step the backslash.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct DiskStat {
  std::uint64_t sectors_read = 0, sectors_written = 0, busy_ms = 0;
};

// Keyed by major and minor number, which is how volumes() finds the entry for a mounted device.
// Short or unparsable lines are skipped, and an unreadable file gives an empty map.
std::map<std::pair<unsigned, unsigned>, DiskStat> read_diskstats(const fs::path& proc) {
  std::map<std::pair<unsigned, unsigned>, DiskStat> out;
  auto text = read_text(proc / "diskstats");
  if (!text) return out;
  for_each_line(*text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 13) return;
    // Counting from 0, field 5 is sectors read, 9 is sectors written and 12 is the milliseconds
    // spent on I/O.
    auto major = to_u64(f[0]), minor = to_u64(f[1]), rd = to_u64(f[5]), wr = to_u64(f[9]), busy = to_u64(f[12]);
    if (!major || !minor || !rd || !wr || !busy) return;
    out[{static_cast<unsigned>(*major), static_cast<unsigned>(*minor)}] = {*rd, *wr, *busy};
  });
  return out;
}

}  // namespace

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  std::optional<CpuTimes> out;
  for_each_line(text, [&](std::string_view line) {
    // The space after "cpu" picks the line that sums all processors and passes over cpu0, cpu1 and
    // so on.
    if (out || line.substr(0, 4) != "cpu ") return;
    auto f = fields(line);
    if (f.size() < 5) return;
    CpuTimes t;
    // user nice system idle iowait irq softirq steal; guest time is already
    // inside user and nice.
    for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
      auto v = to_u64(f[i]);
      if (!v) return;
      t.total += *v;
      // Fields 4 and 5, idle and iowait, count towards the total only. For "cpu 100 0 50 800 50 0
      // 0 0" the total is 1000 and busy is 150.
      if (i != 4 && i != 5) t.busy += *v;
    }
    out = t;
  });
  return out;
}

std::optional<MemoryReading> parse_meminfo(std::string_view text) {
  // The keys are views into text, which outlives the map. Lines without a colon or a number are
  // left out.
  std::map<std::string_view, std::uint64_t> kb;
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto f = fields(line.substr(colon + 1));
    if (f.empty()) return;
    if (auto v = to_u64(f[0])) kb[line.substr(0, colon)] = *v;
  });
  auto get = [&](std::string_view k) -> std::optional<std::uint64_t> {
    auto it = kb.find(k);
    if (it == kb.end()) return std::nullopt;
    // The file counts in units of 1024 bytes, so 2000 kB becomes 2048000.
    return saturating_mul(it->second, 1024);
  };
  auto total = get("MemTotal"), available = get("MemAvailable");
  // These two are required; the swap, commit and cache figures are filled in only when their lines
  // are present.
  if (!total || !available) return std::nullopt;
  MemoryReading m;
  m.total = *total;
  // Capped at the total, so that used memory computed as total minus available cannot wrap below
  // zero.
  m.available = std::min(*available, *total);
  auto swap_total = get("SwapTotal"), swap_free = get("SwapFree");
  if (swap_total) m.swap_total = *swap_total;
  if (swap_total && swap_free) m.swap_used = *swap_total > *swap_free ? *swap_total - *swap_free : 0;
  auto committed = get("Committed_AS"), limit = get("CommitLimit");
  if (committed && limit) m.commit = std::make_pair(*committed, *limit);
  m.cache = get("Cached");
  return m;
}

std::vector<LogicalProcessor> parse_cpuinfo(std::string_view text) {
  std::vector<LogicalProcessor> out;
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto key = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    // A "processor" line opens a new entry and the lines after it fill that entry; the out.empty()
    // checks skip anything that comes before the first one.
    if (key == "processor") {
      out.emplace_back();
    } else if (!out.empty() && key == "model name") {
      out.back().brand = std::string(value);
    } else if (!out.empty() && key == "cpu MHz") {
      auto dot = value.find('.');
      // Only the whole part is kept: "2400.123" gives 2400. Without a dot, find returns npos and
      // the full value is taken.
      if (auto v = to_u64(value.substr(0, dot))) out.back().mhz = *v;
    }
  });
  return out;
}

std::optional<std::uint64_t> count_cores_in_cpuinfo(std::string_view text) {
  // A core is a pair of package and core id, because core ids repeat in each package. Four
  // processors with the pairs (0,0), (0,1), (0,0) and (0,1) are two cores with two threads each.
  std::set<std::pair<std::string, std::string>> cores;
  std::string package;
  bool any = false;
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto key = trim(line.substr(0, colon));
    auto value = std::string(trim(line.substr(colon + 1)));
    // Forgets the previous processor's package, so an entry without a "physical id" line does not
    // inherit it. The package line has to come before "core id" within an entry.
    if (key == "processor") package.clear();
    if (key == "physical id") package = value;
    if (key == "core id") {
      cores.emplace(package, value);
      any = true;
    }
  });
  // Without any core id the number is unknown, which is not the same as zero.
  if (!any) return std::nullopt;
  return cores.size();
}

std::optional<std::vector<InterfaceReading>> parse_net_dev(std::string_view text) {
  std::vector<InterfaceReading> out;
  bool header = false;
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // The column headings are the lines with a '|' and no colon. Seeing one tells a genuine file
      // with no interfaces, which gives an empty list, from some other text, which gives nullopt.
      header = header || line.find('|') != std::string_view::npos;
      return;
    }
    auto f = fields(line.substr(colon + 1));
    if (f.size() < 9) return;
    // After the colon, field 0 is bytes received and field 8 is bytes sent. The address flag
    // starts as false and is settled in interfaces().
    auto rx = to_u64(f[0]), tx = to_u64(f[8]);
    if (!rx || !tx) return;
    out.push_back({std::string(trim(line.substr(0, colon))), *rx, *tx, false});
  });
  if (!header) return std::nullopt;
  return out;
}

std::optional<CpuTimes> ProcSystemLoad::cpu_times() const {
  auto text = read_text(roots_.proc / "stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

std::vector<LogicalProcessor> ProcSystemLoad::processors() const {
  auto text = read_text(roots_.proc / "cpuinfo");
  if (!text) return {};
  return parse_cpuinfo(*text);
}

std::optional<std::uint64_t> ProcSystemLoad::physical_cores() const {
  auto text = read_text(roots_.proc / "cpuinfo");
  if (!text) return std::nullopt;
  return count_cores_in_cpuinfo(*text);
}

std::optional<MemoryReading> ProcSystemLoad::memory() const {
  auto text = read_text(roots_.proc / "meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo(*text);
}

std::vector<VolumeReading> ProcSystemLoad::volumes() const {
  std::vector<VolumeReading> out;
  auto mounts = read_text(roots_.proc / "mounts");
  if (!mounts) return out;
  auto stats = read_diskstats(roots_.proc);

  // Volume labels, by the device they name.
  std::map<std::pair<unsigned, unsigned>, std::string> labels;
  std::error_code ec;
  // With the error code form a missing by-label folder ends the loop without throwing, and the
  // volumes simply carry no label.
  for (fs::directory_iterator it(roots_.dev / "disk" / "by-label", ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // stat follows the link to the device node, so st_rdev is the number of the device that the
    // label names.
    if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode))
      labels[{major(st.st_rdev), minor(st.st_rdev)}] = it->path().filename().string();
  }

  std::set<dev_t> seen;
  for_each_line(*mounts, [&](std::string_view line) {
    auto f = fields(line);
    // Keeps only mounts backed by a device path, which leaves out proc, tmpfs and network shares.
    if (f.size() < 3 || f[0].substr(0, 5) != "/dev/") return;
    std::string mount = unescape_mount(f[1]);
    struct stat st {};
    // A mount that cannot be examined, or that is a single file bound into place, is passed over
    // without failing the list.
    if (::stat(mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // Bind mounts and repeats of one device are one volume.
    if (!seen.insert(st.st_dev).second) return;
    struct statvfs vfs {};
    if (::statvfs(mount.c_str(), &vfs) != 0) return;
    VolumeReading v;
    v.mount = mount;
    v.total = saturating_mul(vfs.f_blocks, vfs.f_frsize);
    v.available = saturating_mul(vfs.f_bfree, vfs.f_frsize);
    // For a file system directly on a block device, st_dev equals that device's number, which is
    // what links it to the labels and counters. Where the two differ, label and counters stay
    // unset.
    std::pair<unsigned, unsigned> id{major(st.st_dev), minor(st.st_dev)};
    if (auto l = labels.find(id); l != labels.end()) v.label = l->second;
    if (auto s = stats.find(id); s != stats.end()) {
      // The kernel counts these sectors in units of 512 bytes whatever the disk's own sector size,
      // so 8 sectors are 4096 bytes.
      v.bytes_read = saturating_mul(s->second.sectors_read, 512);
      v.bytes_written = saturating_mul(s->second.sectors_written, 512);
      v.busy_ms = s->second.busy_ms;
    }
    // A partition's queue is its disk's.
    fs::path block = roots_.sys / "dev" / "block" / (std::to_string(id.first) + ":" + std::to_string(id.second));
    fs::path queue = block / "queue" / "rotational";
    // The entry in /sys/dev/block is a link to the device's folder. A partition such as sda1 has
    // no queue folder there, and ".." after following the link is the folder of the disk, sda.
    if (!fs::exists(queue, ec)) queue = block / ".." / "queue" / "rotational";
    if (auto r = read_text(queue, 64)) {
      auto n = to_u64(*r);
      // Only 0 and 1 are accepted; with anything else the field stays unset, meaning not known.
      if (n && *n <= 1) v.rotational = *n == 1;
    }
    out.push_back(std::move(v));
  });
  return out;
}

std::optional<std::vector<InterfaceReading>> ProcSystemLoad::interfaces() const {
  auto text = read_text(roots_.proc / "net" / "dev");
  if (!text) return std::nullopt;
  auto list = parse_net_dev(*text);
  if (!list) return std::nullopt;
  // getifaddrs describes the running system, so it is asked only when the counters come from the
  // real /proc as well.
  if (roots_.proc == "/proc") {
    std::set<std::string> addressed;
    ifaddrs* ifa = nullptr;
    // If the call fails, the set stays empty and each interface is listed as having no address.
    if (::getifaddrs(&ifa) == 0) {
      for (auto* p = ifa; p; p = p->ifa_next)
        if (p->ifa_addr && (p->ifa_addr->sa_family == AF_INET || p->ifa_addr->sa_family == AF_INET6))
          addressed.insert(p->ifa_name);
      ::freeifaddrs(ifa);
    }
    for (auto& i : *list) i.has_address = addressed.count(i.name) > 0;
  } else {
    // A fake tree lists addressed interfaces one a line.
    if (auto a = read_text(roots_.proc / "net" / "addressed"))
      for_each_line(*a, [&](std::string_view name) {
        for (auto& i : *list) i.has_address = i.has_address || i.name == trim(name);
      });
  }
  return list;
}

std::vector<DrmGpuReading> ProcSystemLoad::drm_gpus() const {
  std::vector<DrmGpuReading> out;
  std::error_code ec;
  std::vector<fs::path> cards;
  for (fs::directory_iterator it(roots_.sys / "class" / "drm", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // card0 and the like, not their connectors (card0-DP-1).
    if (name.rfind("card", 0) == 0 && name.size() > 4 &&
        std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      cards.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the list steady between samples. The order is
  // by text, which puts card10 before card2.
  std::sort(cards.begin(), cards.end());
  for (const auto& card : cards) {
    fs::path dev = card / "device";
    auto busy = read_text(dev / "gpu_busy_percent", 64);
    // A card whose driver offers no busy figure is left out altogether.
    if (!busy) continue;
    DrmGpuReading g;
    g.id = card.filename().string();
    // An unparsable figure leaves busy_percent untouched, and the card is still listed with its
    // memory values.
    if (auto v = to_u64(*busy)) g.busy_percent = static_cast<double>(*v);
    // Reads one number from the device folder; a missing or unparsable file gives nullopt for that
    // field alone.
    auto num = [&](const char* file) -> std::optional<std::uint64_t> {
      auto t = read_text(dev / file, 64);
      return t ? to_u64(*t) : std::nullopt;
    };
    g.vram_used = num("mem_info_vram_used");
    g.vram_total = num("mem_info_vram_total");
    g.shared_used = num("mem_info_gtt_used");
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace tessarix::platform
