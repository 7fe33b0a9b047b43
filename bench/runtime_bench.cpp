// resolve_runtime for ComfyUI with no record, on a home holding 2,000
// folders and no ComfyUI: the full discovery every such call pays for
// (this machine's real process table and volumes included).
//   runtime_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "studio-core/runtimes/resolve.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;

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
  Studio studio(std::move(store).value(), std::make_shared<bench::NoServices>());

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto found = resolve_runtime(studio, "comfy");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!found.ok() || *found) return std::fprintf(stderr, "unexpected result\n"), 1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("resolve_runtime(comfy), no record, %d folders: median %.2f ms, max %.2f ms (%d runs)\n",
              made, ms[ms.size() / 2], ms.back(), runs);
  fs::remove_all(base, ec);
  return 0;
}
