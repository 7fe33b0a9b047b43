// resolve_runtime for ComfyUI with no record, on a home holding 2,000
// folders and no ComfyUI: the full discovery every such call pays for
// (this machine's real process table and volumes included). Beside it, in
// alternating runs: a plain pass over the same home folders and every
// process's command line, what any such look-up must at least read.
//   runtime_bench [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/stats.h"
#include "studio-core/runtimes/resolve.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;
using tessarix::bench::min_median_max;
using tessarix::bench::spread;

namespace {

// Entries seen: the home's four folders listed, each process's command line read.
std::size_t plain_pass(const fs::path& home) {
  std::size_t seen = 0;
  std::error_code ec;
  for (const char* sub : {"", "Documents", "Desktop", "Downloads"})
    for (fs::directory_iterator it(home / sub, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++seen;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    seen += text.empty() ? 0 : 1;
  }
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec) / "runtime-bench";
  fs::remove_all(base, ec);
  fs::path home = base / "home";
  // 500 folders each in the home and in Documents, Desktop and Downloads;
  // every tenth has "comfy" in its name but no ComfyUI in it.
  int made = 0;
  for (const char* sub : {"", "Documents", "Desktop", "Downloads"}) {
    for (int i = 0; i < 500; ++i, ++made) {
      std::string name = (i % 10 == 0 ? "comfy-notes-" : "project-") + std::to_string(i);
      if (fs::create_directories(home / sub / name, ec); ec)
        return std::fprintf(stderr, "cannot make %s: %s\n", (home / sub / name).c_str(), ec.message().c_str()), 1;
      std::ofstream(home / sub / name / "readme.txt") << "x";
    }
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  for (const char* v : {"COMFYUI_HOME", "COMFYUI_DIR", "COMFYUI_PATH"}) ::unsetenv(v);

  auto store = StudioStore::open(base / "studio");
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
  Studio studio(std::move(store).value(), std::make_shared<studio::bench::NoServices>());

  std::vector<double> ms, plain_ms;
  std::size_t seen = 0;
  for (int i = 0; i < runs; ++i) {
    auto plain = [&] {
      auto t = Clock::now();
      seen += plain_pass(home);
      plain_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    };
    if (i % 2 == 1) plain();
    auto t = Clock::now();
    auto found = resolve_runtime(studio, "comfy");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!found.ok() || *found) return std::fprintf(stderr, "unexpected result\n"), 1;
    if (i % 2 == 0) plain();
  }
  if (seen == 0) return std::fprintf(stderr, "the plain pass saw nothing\n"), 1;
  std::printf("resolve_runtime(comfy), no record, %d folders, %d alternating runs, min/median/max:\n", made, runs);
  std::printf("  resolve_runtime                                 %s ms\n", min_median_max(spread(ms), "%.2f").c_str());
  std::printf("  baseline: the home's folders and every process  %s ms\n",
              min_median_max(spread(plain_ms), "%.2f").c_str());
  fs::remove_all(base, ec);
  return 0;
}
