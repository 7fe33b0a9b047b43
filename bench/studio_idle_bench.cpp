// The desktop idling on studio pages against the owner overview, in the real
// window under Xvfb, side by side in the same run: each round shows every
// page in turn and counts the CPU of the desktop's process tree (its web
// process included, and apart) over the same number of seconds, the overview
// first, which is the baseline.
//   studio_idle_bench [seconds per page] [rounds] [pages] [stored jobs]
//   (default 20 s, 3 rounds, pages "tasks,images,models", no jobs; stored
//   jobs are finished ones, each with one output)
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/process_tree.h"
#include "bench/stats.h"
#include "tests/desktop/webdriver_harness.h"
#include "tests/testkit/temp_dir.h"

namespace {

namespace json = tessarix::json;
namespace fs = std::filesystem;

struct TreeCpu {
  double all = 0;  // seconds of user and system CPU
  double web = 0;  // of that, the web processes' (the page's own work)
};

// CPU of `root` and its descendants, read from /proc.
TreeCpu tree_cpu(pid_t root) {
  TreeCpu total;
  for (const auto& [pid, p] : tessarix::bench::process_tree(root)) {
    total.all += p.cpu_seconds;
    if (p.name == "WebKitWebProces") total.web += p.cpu_seconds;
  }
  return total;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::vector<std::string> pages = split(argc > 3 ? argv[3] : "tasks,images,models");
  const int jobs = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;
  tessarix::testkit::TempDir scratch;
  if (jobs > 0) {
    std::error_code ec;
    fs::create_directories(scratch / "data" / "studio", ec);
    std::ofstream(scratch / "data" / ".tessarin-layout-v1");
    auto store = tessarix::studio::StudioStore::open(scratch / "data" / "studio");
    if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
    tessarix::studio::Job last;
    if (auto filled = tessarix::studio::bench::fill_jobs(**store, jobs, last); !filled.ok())
      return std::fprintf(stderr, "%s\n", filled.error().chain().c_str()), 1;
  }
  tessarix::webdriver::DesktopDriver d(TX_DESKTOP_BIN, scratch.path());
  if (auto r = d.start(); !r) return std::fprintf(stderr, "%s\n", r.message()), 1;
  if (auto r = d.open({"--automation", "--data-dir", (scratch / "data").string()}); !r)
    return std::fprintf(stderr, "%s\n", r.message()), 1;
  if (auto r = d.wait_for("document.querySelector('[data-testid=overview]')", std::chrono::seconds(60)); !r)
    return std::fprintf(stderr, "%s\n", r.message()), 1;
  auto pid = d.program_pid();
  if (!pid) return std::fprintf(stderr, "no program pid\n"), 1;

  auto show = [&](const std::string& page) -> bool {
    if (page == "overview") return d.click("[data-nav=overview]") && d.wait_for("document.querySelector('[data-testid=overview]')");
    return static_cast<bool>(d.open_studio_page(page));
  };
  // The studio opens on first use; every page is shown once before counting.
  std::vector<std::string> sides{"overview"};
  sides.insert(sides.end(), pages.begin(), pages.end());
  for (const auto& page : sides)
    if (!show(page)) return std::fprintf(stderr, "page %s did not show\n", page.c_str()), 1;

  std::map<std::string, std::vector<double>> percent, web_percent;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& page : sides) {
      if (!show(page)) return std::fprintf(stderr, "page %s did not show\n", page.c_str()), 1;
      std::this_thread::sleep_for(std::chrono::seconds(3));  // the page's first reads settle
      const TreeCpu before = tree_cpu(*pid);
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const TreeCpu after = tree_cpu(*pid);
      percent[page].push_back(100.0 * (after.all - before.all) / wall);
      web_percent[page].push_back(100.0 * (after.web - before.web) / wall);
    }
  }
  d.end_program(std::chrono::seconds(10));

  const auto base = tessarix::bench::spread(percent["overview"]);
  std::printf("idle CPU of the desktop's process tree, %% of a core, %d stored jobs, %d rounds of %d s (%s):\n", jobs,
              rounds, seconds, tessarix::bench::machine_load().c_str());
  for (const auto& page : sides) {
    const auto s = tessarix::bench::spread(percent[page]);
    std::printf("  %-9s %s  (%.2f× the overview, medians; web process %s)\n", page.c_str(),
                tessarix::bench::min_median_max(s, "%.2f").c_str(), base.median > 0 ? s.median / base.median : 0.0,
                tessarix::bench::min_median_max(tessarix::bench::spread(web_percent[page]), "%.2f").c_str());
  }
  return 0;
}
