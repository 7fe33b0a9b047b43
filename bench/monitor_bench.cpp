// The performance monitor's costs, in one run: a fresh sample against a
// plain loop reading the same kernel files, a cached answer, and a sample
// while nvidia-smi hangs.
//
//   build/bench/monitor_bench [rounds]
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/util/clock.h"
#include "src/system_monitor/monitor.h"
#include "src/system_monitor/sampler.h"

namespace sm = tessarix::system_monitor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Reads in 16 KiB pieces until end or error and gives the bytes seen. A path that cannot be opened
// counts as 0, so directory entries without a rotational file add nothing.
std::size_t slurp(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[16384];
  std::size_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// What a sample reads, read the plainest way: the kernel files, the mounted
// volumes' sizes and the disks' queue kinds.
std::size_t baseline_read() {
  std::size_t n = 0;
  for (const char* p : {"/proc/stat", "/proc/cpuinfo", "/proc/meminfo", "/proc/mounts",
                        "/proc/diskstats", "/proc/net/dev"})
    n += slurp(p);
  std::ifstream mounts("/proc/mounts");
  std::string dev, dir, rest;
  // The getline takes the mount line's remaining fields, so the next round starts at a device name
  // again.
  while (mounts >> dev >> dir && std::getline(mounts, rest)) {
    // Mounts not backed by a device node, such as proc or tmpfs, are passed over.
    if (dev.rfind("/dev/", 0) != 0) continue;
    struct statvfs v {};
    if (::statvfs(dir.c_str(), &v) == 0) n += v.f_blocks;
  }
  if (DIR* d = ::opendir("/sys/block")) {
    while (dirent* e = ::readdir(d)) n += slurp(("/sys/block/" + std::string(e->d_name) + "/queue/rotational").c_str());
    ::closedir(d);
  }
  return n;
}

// Takes its own copy to sort, leaving the caller's order alone. The vector must not be empty. An
// even count gives the upper middle value: 200 values give index 100, the 101st smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  tessarix::util::FakeClock clock;
  // The state lives across the rounds, and one untimed sample goes through it before timing
  // starts.
  sm::SamplerState state(sm::SamplerOptions{nullptr, &clock, std::vector<fs::path>{}});
  (void)sm::sample_system(state);

  std::vector<double> fresh, loop;
  // Gathers something from the timed work so that its results are used; the exit status depends on
  // it.
  std::size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    clock.advance(std::chrono::seconds(1));  // never from the cache
    auto t = Clock::now();
    auto s = sm::sample_system(state);
    fresh.push_back(ms_since(t));
    sink += s.disks.size();
    t = Clock::now();
    sink += baseline_read();
    loop.push_back(ms_since(t));
  }
  double f = median(fresh), l = median(loop);
  std::printf("fresh sample: median %.3f ms, max %.3f ms (aim under 10 ms)\n", f,
              *std::max_element(fresh.begin(), fresh.end()));
  std::printf("plain loop over the same files: median %.3f ms\n", l);
  std::printf("fresh / loop: %.2fx (aim <= 2x)\n", f / l);

  sm::Monitor monitor(sm::SamplerOptions{nullptr, nullptr, std::vector<fs::path>{}});
  auto shown = [] { return std::optional<bool>(true); };
  (void)sm::system_monitor(monitor, shown);
  std::vector<double> cached;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    auto r = sm::system_monitor(monitor, shown);
    cached.push_back(ms_since(t));
    sink += r.ok() ? r->size() : 0;
  }
  std::printf("cached answer, JSON included: median %.3f ms, max %.3f ms (aim under 1 ms)\n", median(cached),
              *std::max_element(cached.begin(), cached.end()));

  fs::path dir = fs::temp_directory_path() / ("monitor-bench-" + std::to_string(::getpid()));
  std::error_code ec;
  if (fs::create_directories(dir, ec); ec) {
    std::fprintf(stderr, "cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file still
    // open for writing.
    std::ofstream tool(dir / "nvidia-smi");
    tool << "#!/bin/sh\nsleep 30\n";
  }
  fs::permissions(dir / "nvidia-smi", fs::perms::owner_all, ec);
  std::vector<double> hung;
  for (int i = 0; i < 5; ++i) {
    // A new monitor each round cannot answer from an earlier round's snapshot. Its destructor runs
    // after the time is recorded, so teardown is not counted.
    sm::Monitor stuck(sm::SamplerOptions{nullptr, nullptr, std::vector<fs::path>{dir}});
    auto t = Clock::now();
    (void)stuck.take_snapshot();
    hung.push_back(ms_since(t));
  }
  fs::remove_all(dir, ec);
  std::printf("sample with a hanging nvidia-smi: median %.0f ms, max %.0f ms (aim under 950 ms)\n", median(hung),
              *std::max_element(hung.begin(), hung.end()));
  return sink == 0 ? 1 : 0;
}
