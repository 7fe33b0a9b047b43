// Re-preparing a benchmark case whose reference assets are all cached:
// every file is hashed again, which should cost about what sha256sum of the
// same files costs, in the same run.
//
//   build/bench/benchmark_assets_bench [GiB] [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "src/benchmark/assets.h"
#include "tests/testkit/fake_file_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The first preparation fills the cache and is timed apart. Each round then times one
// re-preparation and one sha256sum run back to back, so both meet much the same machine load.
int main(int argc, char** argv) {
  double gib = argc > 1 ? std::atof(argv[1]) : 2.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t file_size = 256ull << 20;
  // Four 256 MiB files make a GiB: 2.0 gives 8 files, 0.3 gives 1.2, cut to 1. The floor of one
  // covers zero or text that is no number.
  int files = std::max(1, static_cast<int>(gib * 4));
  tessarix::testkit::FakeFileServer server(file_size);
  std::string digest = server.sha256();
  tessarix::json::Value videos = tessarix::json::Value::array();
  for (int i = 0; i < files; ++i)
    videos.push_back({{"url", server.url("v" + std::to_string(i) + ".mp4")}, {"sha256", digest}});
  tessarix::json::Value assets = {{"ref_videos", videos}};

  // The process id keeps runs going on at the same time out of each other's cache.
  fs::path local = fs::temp_directory_path() / ("assets-bench-" + std::to_string(::getpid()));
  auto t = Clock::now();
  auto first = tessarix::benchmark::benchmark_prepare_assets(local, "bench", assets, server.base_url());
  if (!first.ok()) {
    std::fprintf(stderr, "first preparation failed: %s\n", first.error().chain().c_str());
    return 1;
  }
  std::printf("%d files of 256 MiB downloaded and checked in %.2f s\n", files,
              std::chrono::duration<double>(Clock::now() - t).count());
  fs::path dir = tessarix::benchmark::case_cache_dir(local, "bench");
  // The quotes hold the folder together if it has spaces; the pattern stays outside them so that
  // the shell expands it.
  std::string cmd = "sha256sum '" + dir.string() + "'/vid_*.mp4 > /dev/null";

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    t = Clock::now();
    auto again = tessarix::benchmark::benchmark_prepare_assets(local, "bench", assets, server.base_url());
    ours.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    // A round counts only if every file came from the cache, else download time would pass for
    // hashing time.
    if (!again.ok() || (*again)["cached_count"] != files) {
      std::fprintf(stderr, "the cache was not reused\n");
      return 1;
    }
    t = Clock::now();
    // This time includes starting the shell and sha256sum.
    if (std::system(cmd.c_str()) != 0) return 1;
    theirs.push_back(std::chrono::duration<double>(Clock::now() - t).count());
  }
  std::error_code gone;
  fs::remove_all(local, gone);
  // Sorts its own copy; the median is the element at size / 2, so 4 rounds give the third
  // smallest, not an average.
  auto summary = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f s", v.front(), v[v.size() / 2], v.back());
    return std::pair<std::string, double>(buf, v[v.size() / 2]);
  };
  auto [o, om] = summary(ours);
  auto [s, sm] = summary(theirs);
  std::printf("re-prepare (min / median / max of %d): %s\n", rounds, o.c_str());
  std::printf("sha256sum of the same files:          %s\n", s.c_str());
  std::printf("re-prepare / sha256sum: %.2fx (aim <= 1.2x)\n", om / sm);
  return 0;
}
