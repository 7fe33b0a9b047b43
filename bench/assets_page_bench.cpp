// The studio's assets page opened in the real window under Xvfb over 1,000,
// 2,000 and 10,000 stored outputs, against the same page on an empty store
// in the same run, each round in a freshly started desktop: the time from
// the click to the page's first frame showing its first page of outputs,
// and to every picture in view loaded (timed in the page), the resident memory the desktop's process
// tree gains by it and keeps after going back to the overview, and the
// longest stretch in which the window's main thread was never seen idle
// (sampled from /proc every 2 ms while the page opens and settles).
//   assets_page_bench [rounds (3)] [counts (0,1000,2000,10000)] [scratch folder]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/process_tree.h"
#include "bench/stats.h"
#include "core/image/test_images.h"
#include "tests/desktop/webdriver_harness.h"

using namespace tessarix;
using tessarix::bench::min_median_max;
using tessarix::bench::spread;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The longest time the thread `tid` of `pid` was seen anything but asleep,
// sampled until `stop`.
class StallWatch {
 public:
  StallWatch(pid_t pid) : stat_("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat") {
    thread_ = std::thread([this] { run(); });
  }
  double stop_ms() {
    stop_ = true;
    thread_.join();
    return longest_ms_;
  }

 private:
  void run() {
    bool busy = false;
    Clock::time_point busy_since{};
    while (!stop_) {
      std::ifstream in(stat_);
      std::string line;
      std::getline(in, line);
      const auto close = line.rfind(')');
      const char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 'S';
      const auto now = Clock::now();
      if (state == 'S' || state == 'I') {
        if (busy)
          longest_ms_ = std::max(longest_ms_, std::chrono::duration<double, std::milli>(now - busy_since).count());
        busy = false;
      } else if (!busy) {
        busy = true;
        busy_since = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::string stat_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  double longest_ms_ = 0;
};

long tree_rss_kib(pid_t root) {
  long kib = 0;
  for (const auto& [pid, p] : tessarix::bench::process_tree(root)) kib += p.rss_kib;
  return kib;
}

struct Opened {
  double drawn_ms = 0, ms = 0, stall_ms = 0, added_mib = 0, kept_mib = 0;
};

std::optional<Opened> open_assets(const fs::path& data, const fs::path& scratch, int count) {
  webdriver::DesktopDriver d(TX_DESKTOP_BIN, scratch);
  auto fail = [&](const std::string& what) -> std::optional<Opened> {
    std::fprintf(stderr, "%d outputs: %s\n", count, what.c_str());
    d.end_program(std::chrono::seconds(30));
    return std::nullopt;
  };
  if (auto r = d.start(); !r) return fail(r.message());
  if (auto r = d.open({"--automation", "--data-dir", data.string()}); !r) return fail(r.message());
  if (auto r = d.wait_for("document.querySelector('[data-testid=overview]')", std::chrono::seconds(60)); !r)
    return fail(r.message());
  auto pid = d.program_pid();
  if (!pid) return fail("no program pid");
  // The studio opened and its job list held, as after any earlier visit.
  if (auto r = d.open_studio_page("tasks"); !r) return fail(r.message());
  if (auto r = d.click("[data-nav=overview]"); !r) return fail(r.message());
  if (auto r = d.wait_for("document.querySelector('[data-testid=overview]')"); !r) return fail(r.message());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long before = tree_rss_kib(*pid);
  const int want = std::min(count, 24);
  const std::string script =
      "const done = arguments[0]; const t = performance.now();"
      "document.querySelector('[data-studio=assets]').click();"
      "const settled = () => { const page = document.querySelector('[data-testid=studio-page-assets]');"
      "  if (!page || page.querySelectorAll('[data-testid=asset]').length !== " + std::to_string(want) + ") return false;"
      "  return [...page.querySelectorAll('[data-testid=asset] img')]"
      "    .filter(i => { const r = i.getBoundingClientRect(); return r.top < innerHeight && r.bottom > 0 })"
      "    .every(i => i.complete && i.naturalWidth > 0) };"
      "let drawn = 0;"
      "const tick = () => {"
      "  const page = document.querySelector('[data-testid=studio-page-assets]');"
      "  if (!drawn && page && page.querySelectorAll('[data-testid=asset]').length === " + std::to_string(want) + ")"
      "    drawn = performance.now() - t;"
      "  settled() ? done([drawn, performance.now() - t]) : requestAnimationFrame(tick) };"
      "requestAnimationFrame(tick);";
  StallWatch watch(*pid);
  json::Value ms = d.run_async(script);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // what the page loads after it shows
  Opened o;
  o.stall_ms = watch.stop_ms();
  if (!ms.is_array() || ms.size() != 2 || !ms[0].is_number() || !ms[1].is_number())
    return fail("no timing: " + ms.dump(-1, ' ', false, json::Value::error_handler_t::replace));
  o.drawn_ms = ms[0].get<double>();
  o.ms = ms[1].get<double>();
  o.added_mib = (tree_rss_kib(*pid) - before) / 1024.0;
  if (auto r = d.click("[data-nav=overview]"); !r) return fail(r.message());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  o.kept_mib = (tree_rss_kib(*pid) - before) / 1024.0;
  d.end_program(std::chrono::seconds(30));
  return o;
}

std::vector<int> split_counts(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(std::max(0, std::atoi(part.c_str())));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::vector<int> counts = split_counts(argc > 2 ? argv[2] : "0,1000,2000,10000");
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "assets-page-bench";
  if (counts.empty() || !studio::bench::fresh_scratch_folder(base)) return 1;
  const std::string load_at_start = tessarix::bench::machine_load();
  // One 512 × 512 picture, linked under every output's name: each is its
  // own file to the page, none takes room of its own.
  const fs::path picture = base / "picture.png";
  std::ofstream(picture, std::ios::binary) << image::testing::png_image(512, 512);
  std::map<int, fs::path> folders;
  for (int count : counts) {
    const fs::path data = base / ("data-" + std::to_string(count));
    studio::Job last;
    auto store = studio::bench::filled_data_folder(data, count, last);
    if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
    auto listed = (*store)->list("job", [&](std::string_view text) -> Status {
      auto job = studio::read_job(text);
      if (!job.ok()) return job.error();
      for (const auto& o : job->outputs) {
        std::error_code e;
        fs::create_directories(o.path.parent_path(), e);
        fs::create_hard_link(picture, o.path, e);
        if (e) return Error(e.message());
      }
      return {};
    });
    if (!listed.ok()) return std::fprintf(stderr, "%s\n", listed.error().chain().c_str()), 1;
    folders[count] = data;
  }
  std::map<int, std::vector<double>> drawn, ms, stall, added, kept;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < counts.size(); ++k) {
      // Taking turns at going first.
      const int count = counts[(k + static_cast<std::size_t>(round)) % counts.size()];
      auto o = open_assets(folders[count], base / ("driver-" + std::to_string(round) + "-" + std::to_string(count)), count);
      if (!o) return 1;
      drawn[count].push_back(o->drawn_ms);
      ms[count].push_back(o->ms);
      stall[count].push_back(o->stall_ms);
      added[count].push_back(o->added_mib);
      kept[count].push_back(o->kept_mib);
    }
  }
  std::printf("started at %s, ended at %s\n", load_at_start.c_str(), tessarix::bench::machine_load().c_str());
  std::printf("| Outputs | list drawn, ms (min/median/max) | against the empty store | pictures in view loaded, ms | against "
              "the empty store | memory added, MiB | kept after leaving, MiB | longest main-thread stretch not idle, ms |\n"
              "| --- | --- | --- | --- | --- | --- | --- | --- |\n");
  const double empty_drawn = spread(drawn[counts.front()]).median, empty = spread(ms[counts.front()]).median;
  for (int count : counts)
    std::printf("| %d | %s | %.2f× | %s | %.2f× | %s | %s | %s |\n", count, min_median_max(spread(drawn[count])).c_str(),
                empty_drawn > 0 ? spread(drawn[count]).median / empty_drawn : 0.0,
                min_median_max(spread(ms[count])).c_str(), empty > 0 ? spread(ms[count]).median / empty : 0.0,
                min_median_max(spread(added[count])).c_str(), min_median_max(spread(kept[count])).c_str(),
                min_median_max(spread(stall[count])).c_str());
  if (!std::getenv("ASSETS_PAGE_BENCH_KEEP")) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return 0;
}
