// The first `snapshot` after start in the real window's page under Xvfb,
// over a store of many finished jobs: timed in the page from the call to
// the parsed reply, each round in a freshly started desktop whose first
// call (`theme_get`) has opened the studio. Its baseline, taking turns with
// it round by round: the `sqlite3` program reading the same job rows from
// the same store file, timed from its start to its end. Also the reply's
// bytes a job.
//   first_snapshot_bench [jobs (10000)] [rounds (5)] [scratch folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_support.h"
#include "bench/measured_run.h"
#include "bench/stats.h"
#include "tests/desktop/webdriver_harness.h"

using namespace tessarix;
using tessarix::bench::min_median_max;
using tessarix::bench::spread;
namespace fs = std::filesystem;

namespace {

// One snapshot in a fresh desktop: the page's milliseconds, the reply's
// characters and its job count; nothing on a failure (printed).
std::optional<std::vector<double>> first_snapshot(const fs::path& data, const fs::path& scratch) {
  webdriver::DesktopDriver d(TX_DESKTOP_BIN, scratch);
  if (auto r = d.start(); !r) return std::fprintf(stderr, "%s\n", r.message()), std::nullopt;
  if (auto r = d.open({"--automation", "--data-dir", data.string()}); !r)
    return std::fprintf(stderr, "%s\n", r.message()), std::nullopt;
  if (auto r = d.wait_for("document.readyState === 'complete'"); !r)
    return std::fprintf(stderr, "%s\n", r.message()), std::nullopt;
  const std::string script =
      "const done = arguments[0]; (async () => {"
      "  const call = (action) => window.__TESSARIX__.invoke('studio', {action, args: {}});"
      "  await call('theme_get');"
      "  const t = performance.now(); const reply = await call('snapshot'); const ms = performance.now() - t;"
      "  done([ms, JSON.stringify(reply).length, (reply && reply.jobs || []).length]);"
      "})().catch(e => done(String(e)));";
  json::Value got = d.run_async(script);
  d.end_program(std::chrono::seconds(30));
  const bool numbers = got.is_array() && got.size() == 3 &&
                       std::all_of(got.begin(), got.end(), [](const json::Value& v) { return v.is_number(); });
  if (!numbers) {
    std::fprintf(stderr, "no timing: %s\n", got.dump(-1, ' ', false, json::Value::error_handler_t::replace).c_str());
    return std::nullopt;
  }
  return std::vector<double>{got[0].get<double>(), got[1].get<double>(), got[2].get<double>()};
}

// A program's path from PATH, as a shell would find it.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "first-snapshot-bench";
  const std::string load_at_start = tessarix::bench::machine_load();
  if (!studio::bench::fresh_scratch_folder(base)) return 1;
  const fs::path data = base / "data";
  {
    studio::Job last;
    auto store = studio::bench::filled_data_folder(data, count, last);
    if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
  }
  const std::string db = (data / "studio/db/studio.sqlite3").string();
  const std::string sqlite3 = on_path("sqlite3");
  if (sqlite3.empty()) return std::fprintf(stderr, "no sqlite3 program on PATH\n"), 1;
  std::vector<double> page_ms, rows_ms;
  double chars = 0, listed = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (round % 2 == 0)) {
        auto run = tessarix::bench::run_measured({sqlite3, db, "SELECT data FROM records WHERE kind='job' ORDER BY rowid DESC"});
        if (run.status != 0) return std::fprintf(stderr, "sqlite3 failed (%d)\n", run.status), 1;
        rows_ms.push_back(run.seconds * 1000);
      } else {
        auto got = first_snapshot(data, base / ("driver-" + std::to_string(round)));
        if (!got) return 1;
        page_ms.push_back((*got)[0]);
        chars = (*got)[1];
        listed = (*got)[2];
      }
    }
  }
  std::printf("started at %s, ended at %s\n", load_at_start.c_str(), tessarix::bench::machine_load().c_str());
  std::printf("first snapshot of %d jobs in the window's page, %d rounds alternating with the baseline, min/median/max:\n",
              count, rounds);
  std::printf("  %-52s %s ms\n", "baseline: sqlite3 reading the job rows", min_median_max(spread(rows_ms)).c_str());
  std::printf("  %-52s %s ms\n", "first snapshot, from the call to the parsed reply", min_median_max(spread(page_ms)).c_str());
  std::printf("  median against the baseline's: %.2fx\n", spread(page_ms).median / spread(rows_ms).median);
  std::printf("reply: %.0f characters, %.0f jobs listed, %.0f characters a job\n", chars, listed,
              listed > 0 ? chars / listed : 0.0);
  std::error_code ec;
  if (!std::getenv("FIRST_SNAPSHOT_BENCH_KEEP")) fs::remove_all(base, ec);
  return 0;
}
