// The studio snapshot over many stored jobs, as the desk answers the page
// with it (its reply text, the job list written straight from the kept
// rows): time, the reply's size and memory. Its baseline, in the same run and alternating
// round by round: reading the same rows from the same store. The first
// snapshot after start and its baseline each run in a fresh process of this
// program, whose peak resident memory is read when it ends.
//   jobs_bench [jobs (10000)] [scratch folder] [rounds (7)]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/measured_run.h"
#include "bench/stats.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/util/sha256.h"
#include "studio-core/jobs/snapshot.h"
#include "studio-core/records/shown_job.h"
#include "studio-core/workflows/api_graph.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using tessarix::bench::spread;
using tessarix::bench::min_median_max;
using tessarix::bench::resident_kib;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Reads every job row back with its text copied out, as the snapshot must
// at least do to see what changed; the milliseconds and the bytes read.
std::pair<double, std::size_t> read_job_rows(StudioStore& store) {
  auto t = Clock::now();
  std::size_t n = 0;
  Status listed = store.list("job", [&](std::string_view d) -> Status {
    std::string copy(d);
    n += copy.size();
    return {};
  });
  if (!listed.ok()) std::fprintf(stderr, "%s\n", listed.error().chain().c_str());
  return {ms_since(t), listed.ok() ? n : 0};
}

// One measured step in a process of its own, after opening the store as the
// studio does: `--rows` reads the rows ("ms bytes"), `--first` takes the
// first snapshot ("reply_ms reply_bytes"); then the KiB resident once the
// step's own results are gone, and of them the KiB the heap holds in use.
int run_step(std::string_view step, const fs::path& base) {
  auto store = StudioStore::open(base / "studio");
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
  if (step == "--rows") {
    auto [ms, bytes] = read_job_rows(**store);
    if (bytes == 0) return 1;
    const struct mallinfo2 heap = mallinfo2();
    std::printf("%.3f %zu %ld %zu\n", ms, bytes, resident_kib().second, (heap.uordblks + heap.hblkhd) / 1024);
    return 0;
  }
  Studio studio(std::move(store).value(), std::make_shared<studio::bench::NoServices>());
  SnapshotOptions o;
  o.preflight = [] { return TelaPreflight{}; };
  double ms = 0;
  std::size_t reply = 0;
  {
    auto t = Clock::now();
    auto snap = studio_snapshot_reply(studio, o, json::Value::object());
    ms = ms_since(t);
    if (!snap.ok()) return std::fprintf(stderr, "%s\n", snap.error().chain().c_str()), 1;
    reply = json::raw_json_text(*snap).value_or("").size();
    if (const char* dump = std::getenv("JOBS_BENCH_DUMP")) std::ofstream(dump) << json::raw_json_text(*snap).value_or("");
  }
  const struct mallinfo2 heap = mallinfo2();
  std::printf("%.3f %zu %ld %zu\n", ms, reply, resident_kib().second, (heap.uordblks + heap.hblkhd) / 1024);
  return 0;
}

struct Step {
  std::vector<double> figures;
  long peak_kib = 0;
};

// Runs one step in a fresh process of this program.
std::optional<Step> measured_step(const char* step, const fs::path& base) {
  const fs::path out = base / "step.txt";
  auto run = tessarix::bench::run_measured({"/proc/self/exe", step, base.string()}, nullptr, out.string());
  if (run.status != 0) return std::fprintf(stderr, "%s failed (%d)\n", step, run.status), std::nullopt;
  Step r;
  r.peak_kib = run.max_rss_kib;
  std::ifstream in(out);
  for (double v; in >> v;) r.figures.push_back(v);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && (std::string_view(argv[1]) == "--rows" || std::string_view(argv[1]) == "--first"))
    return run_step(argv[1], argv[2]);
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "jobs-bench";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  const std::string load_at_start = tessarix::bench::machine_load();
  std::error_code ec;
  fs::remove_all(base, ec);
  auto store = StudioStore::open(base / "studio");
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().chain().c_str()), 1;
  Studio studio(std::move(store).value(), std::make_shared<studio::bench::NoServices>());

  Job j;
  auto filled = studio::bench::fill_jobs(studio.store(), count, j);
  if (!filled.ok()) return std::fprintf(stderr, "%s\n", filled.error().chain().c_str()), 1;

  SnapshotOptions o;
  o.preflight = [] { return TelaPreflight{}; };  // the machine's GPU is not what is measured
  // One snapshot reply's time; false on failure.
  std::size_t bytes = 0;
  auto measure = [&](std::vector<double>& ms) {
    auto t = Clock::now();
    auto snap = studio_snapshot_reply(studio, o, json::Value::object());
    ms.push_back(ms_since(t));
    if (!snap.ok()) return std::fprintf(stderr, "%s\n", snap.error().chain().c_str()), false;
    bytes = json::raw_json_text(*snap).value_or("").size();
    return true;
  };
  // The first snapshot after start renders every job: each round starts a
  // process for it and one for its baseline, taking turns at going first.
  std::vector<double> first_reply, first_rows_ms;
  std::vector<double> first_peak, rows_peak, first_held, rows_held, first_heap, rows_heap;
  std::size_t raw_bytes = 0;
  for (int run = 0; run < rounds; ++run) {
    for (int k = 0; k < 2; ++k) {
      const bool rows_step = (k == 0) == (run % 2 == 0);
      auto step = measured_step(rows_step ? "--rows" : "--first", base);
      if (!step || step->figures.size() < 4u) return 1;
      (rows_step ? first_rows_ms : first_reply).push_back(step->figures[0]);
      (rows_step ? raw_bytes : bytes) = static_cast<std::size_t>(step->figures[1]);
      (rows_step ? rows_held : first_held).push_back(step->figures[2] / 1024.0);
      (rows_step ? rows_heap : first_heap).push_back(step->figures[3] / 1024.0);
      (rows_step ? rows_peak : first_peak).push_back(step->peak_kib / 1024.0);
    }
  }
  // Then in this process: a snapshot with nothing changed since the last
  // one and one after one job changed, each round after its baseline.
  std::vector<double> rows_ms;
  auto read_rows = [&] {
    auto [ms, n] = read_job_rows(studio.store());
    rows_ms.push_back(ms);
    return n > 0;
  };
  std::vector<double> first_here, unchanged, one_changed;
  if (!measure(first_here)) return 1;  // fills this process's caches
  for (int run = 0; run < rounds; ++run) {
    if (!read_rows()) return 1;
    if (!measure(unchanged)) return 1;
    j.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + run);
    j.message = "changed " + std::to_string(run);
    auto text = write_job(j);
    if (!text.ok() || !studio.store().put_text("job", j.id, *text).ok()) return std::fprintf(stderr, "put failed\n"), 1;
    if (!measure(one_changed)) return 1;
  }
  if (std::getenv("JOBS_BENCH_PARTS")) {
    auto t = Clock::now();
    std::vector<std::string> texts;
    (void)studio.store().list("job", [&](std::string_view d) -> Status { texts.emplace_back(d); return {}; });
    std::printf("list %.1f ms\n", ms_since(t));
    t = Clock::now();
    std::size_t n = 0;
    (void)studio.store().list_entries("job", [&](std::string_view, std::string_view d) -> Status { n += d.size(); return {}; });
    std::printf("list_entries only %.1f ms\n", ms_since(t));
    t = Clock::now();
    (void)studio.store().list("job", [&](std::string_view d) -> Status { n += d.size(); return {}; });
    std::printf("list streamed only %.1f ms\n", ms_since(t));
    t = Clock::now();
    std::vector<json::Value> vals;
    for (auto& x : texts) vals.push_back(json::parse(x).value());
    std::printf("parse %.1f ms\n", ms_since(t));
    t = Clock::now();
    for (auto& x : texts) (void)read_job(x);
    std::printf("read_job text %.1f ms\n", ms_since(t));
    t = Clock::now();
    for (auto& v : vals) (void)json::read_json<Job>(v);
    std::printf("read_json value %.1f ms\n", ms_since(t));
    t = Clock::now();
    for (auto& v : vals) (void)json::parse(json::write(v));
    std::printf("write+parse %.1f ms\n", ms_since(t));
    t = Clock::now();
    {
      util::Sha256 h;
      for (auto& x : texts) { h.update(x); (void)h.finish(); }
    }
    std::printf("sha256 each %.1f ms\n", ms_since(t));
    t = Clock::now();
    for (auto& x : texts) (void)json::write_sorted(x);
    std::printf("write_sorted text %.1f ms\n", ms_since(t));
    t = Clock::now();
    JobWorkflowMemo memo;
    std::size_t unread = 0;
    for (auto& x : texts) {
      auto shown = read_shown_job(x, memo);
      if (!shown.ok() || !shown->view.ok()) ++unread;
    }
    std::printf("read_shown_job %.1f ms, %zu of %zu unread\n", ms_since(t), unread, texts.size());
  }
  auto line = [](const char* what, const std::vector<double>& v, const char* unit = "ms") {
    std::printf("  %-46s %s %s\n", what, min_median_max(spread(v)).c_str(), unit);
  };
  const double raw_mib = raw_bytes / 1048576.0;
  std::printf("started at %s, ended at %s\n", load_at_start.c_str(), tessarix::bench::machine_load().c_str());
  std::printf("first snapshot after start, %d jobs, %d rounds alternating with the baseline, "
              "each in a fresh process, min/median/max:\n", count, rounds);
  line("baseline: the job rows read from the store", first_rows_ms);
  line("first snapshot: its reply text", first_reply);
  std::printf("  median against the baseline's: %.2fx\n", spread(first_reply).median / spread(first_rows_ms).median);
  std::printf("raw rows (the stored job texts): %.2f MiB; reply (the snapshot's text): %.2f MiB, %.0f bytes a job\n",
              raw_mib, bytes / 1048576.0, static_cast<double>(bytes) / count);
  auto above = [&](const char* what, const std::vector<double>& step, const std::vector<double>& baseline) {
    const double mib = spread(step).median - spread(baseline).median;
    std::printf("  %-46s %.1f MiB, %.2fx the raw rows\n", what, mib, mib / raw_mib);
  };
  std::printf("memory of the process, min/median/max:\n");
  line("baseline: peak resident (wait4 max RSS)", rows_peak, "MiB");
  line("first snapshot: peak resident (wait4 max RSS)", first_peak, "MiB");
  above("  peak above the baseline's, medians", first_peak, rows_peak);
  line("baseline: resident after (VmRSS)", rows_held, "MiB");
  line("first snapshot: resident once the reply is gone", first_held, "MiB");
  above("  kept above the baseline's, medians", first_held, rows_held);
  line("baseline: heap in use after (mallinfo2)", rows_heap, "MiB");
  line("first snapshot: heap in use once the reply is gone", first_heap, "MiB");
  above("  heap in use above the baseline's, medians", first_heap, rows_heap);
  std::printf("later snapshots of %d jobs in one process, %d rounds alternating with the baseline, "
              "min/median/max:\n", count, rounds);
  line("baseline: the job rows read from the store", rows_ms);
  line("nothing changed: the reply text", unchanged);
  line("one job changed: the reply text", one_changed);
  if (!std::getenv("JOBS_BENCH_KEEP")) fs::remove_all(base, ec);
  return 0;
}
