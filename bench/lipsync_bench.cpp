// The lip-sync pipeline's three figures, each in one run:
//   lipsync_bench weights [MiB per weight] [rounds]
//     three weights by the weight workers against one segmented download of
//     the same bytes from the same paced loopback hub, rounds alternating;
//   lipsync_bench install
//     the environment install twice on an unchanged environment (a venv of
//     Debian's Python, real pip, the loopback index): Python starts of each;
//   lipsync_bench snapshot [rounds]
//     the studio snapshot with the lip-sync workflow imported against one
//     without, rounds alternating, medians;
//   lipsync_bench progress [MB] [events]
//     the trial's progress reader on a progress file of that size: the time
//     of each call, and the job writes against the distinct events.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/stats.h"
#include "core/util/sha256.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/downloads/segmented_download.h"
#include "studio-core/jobs/snapshot.h"
#include "studio-core/lipsync/python_deps.h"
#include "studio-core/lipsync/trial_progress.h"
#include "studio-core/lipsync/weight_download.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/testing/lipsync_testing.h"
#include "tests/fakes/fake_model_hubs.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Runs up to four separate measurements in one process, picked by the first argument, and prints
// the figures of each. Each builds its own input in a temporary directory: files for a paced
// loopback hub, a Python environment behind a counting wrapper, a pair of studios, or a prefilled
// progress file. Set-up stays outside the clock, which covers the call under test. A failure
// returned by one measurement is ORed into the exit code, so under `all` the next still runs; a
// studio that won't open ends the whole process at once.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Exits instead of returning null, so the callers use the pointer without a check.
std::unique_ptr<Studio> open_studio(const fs::path& dir) {
  auto store = StudioStore::open(dir);
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().chain().c_str());
    std::exit(1);
  }
  return std::make_unique<Studio>(std::move(store).value(), std::make_shared<studio::bench::NoServices>());
}

// A xorshift generator, keeping the low byte of each state, so the same seed gives the same bytes
// in every run. The state must never be 0, since shifts and xors would leave it there and fill the
// rest with zeros; the seeds 1 to 3 used here start it at other values.
std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

int weights(int mib, int rounds) {
  fakes::FakeModelHub hub(fakes::FakeModelHub::Flavor::hugging_face);
  DownloadEndpoints e;
  e.extra_model_origins = {hub.base_url(), hub.file_host_url()};
  set_download_endpoints_override(e);
  // The shift turns MiB into bytes: 24 becomes 25,165,824.
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  std::map<std::string, fakes::FakeModelHub::File> files;
  std::vector<Weight> ws;
  std::string all;
  for (unsigned i = 0; i < 3; ++i) {
    std::string b = bytes_of(size, i + 1);
    // The whole file is the three weights end to end, so both sides fetch the same number of
    // bytes: 72 MiB at the default 24 MiB per weight.
    all += b;
    std::string name = "w" + std::to_string(i) + ".pth";
    files["w/" + name] = {b};
    ws.push_back(Weight{"ckpt", name, "w/" + name, size, util::sha256_hex(b), {}});
  }
  files["whole.bin"] = {all};
  std::string commit = hub.commit("owner/lipsync", "main", files);
  // The URLs carry the commit id, which is known only once the hub has taken the files, so they
  // are filled in after the weights themselves.
  for (auto& w : ws) w.urls = {hub.base_url() + "/owner/lipsync/resolve/" + commit + "/" + w.path};
  const std::string whole = hub.base_url() + "/owner/lipsync/resolve/" + commit + "/whole.bin";
  const std::string whole_sha = util::sha256_hex(all);
  hub.set_pacing(std::chrono::milliseconds(2), 32 * 1024);  // 16 MB/s per connection

  DownloadSettings settings;
  settings.min_parallel_mib = 16;
  // In units of this size a default weight of 24 MiB is 6 segments and the whole file of 72 MiB is
  // 18.
  settings.segment_mib = 4;
  auto client = build_model_download_client(settings.connect_timeout_secs, settings.single_timeout_minutes).value();
  std::vector<double> by_workers, by_one;
  for (int r = 0; r < rounds; ++r) {
    // A new directory and store each round, so neither side finds files from the round before.
    testkit::TempDir dir;
    auto studio = open_studio(dir / "studio");
    auto roots = load_roots(studio->store()).value();
    std::vector<const Weight*> order;
    // Holds pointers into `ws`, which must not grow or move from here on.
    for (const auto& w : ws) order.push_back(&w);
    auto t = Clock::now();
    auto failed = download_lipsync_weights(WeightStage{*studio, order, roots.models / "workflow-bundles" / "bench",
                                                       roots.models, settings, client, [] { return false; }});
    by_workers.push_back(seconds_since(t));
    // Two ways to fail: the call itself has an error, or it succeeds and hands back a value that
    // names a failure. Both must be ruled out before the time means anything.
    if (!failed.ok() || *failed) return std::fprintf(stderr, "weights failed\n"), 1;

    t = Clock::now();
    // The digest and length of the joined bytes go in here, as each weight above carries its own.
    auto got = segmented_download(client, candidate_source_urls({whole}), dir / "whole.bin", whole_sha, all.size(),
                                  settings, [] { return false; }, [](std::uint64_t, std::uint64_t) {});
    by_one.push_back(seconds_since(t));
    if (!got.ok()) return std::fprintf(stderr, "%s\n", got.error().chain().c_str()), 1;
  }
  auto a = tessarix::bench::spread(by_workers), b = tessarix::bench::spread(by_one);
  std::printf("3 x %d MiB, max_connections %d, %d rounds alternating, seconds min/median/max:\n", mib,
              settings.max_connections, rounds);
  std::printf("  weight workers (3, 3, 2 connections): %s\n", tessarix::bench::min_median_max(a, "%.3f").c_str());
  std::printf("  one segmented download of %d MiB:      %s\n", 3 * mib, tessarix::bench::min_median_max(b, "%.3f").c_str());
  // A positive figure means the workers were slower: medians of 5.5 s and 5.0 s print as +10.0 %.
  std::printf("  workers / one: %+.1f %%\n", (a.median / b.median - 1) * 100);
  // The hub ends with this function, but under `all` other measurements follow in the same
  // process, so the override that points at it is lifted first.
  set_download_endpoints_override(std::nullopt);
  return 0;
}

int install() {
  testkit::TempDir dir;
  testing::PythonIndexEndpoints p;
  for (auto [name, version] : {std::pair{"easy-dep", "1.0"}, {"soundfile", "0.13.1"}, {"triton", "3.3.1"}})
    p.index.add_wheel(name, version, fakes::fake_wheel(name, version, std::string(name).substr(0, 4) + "_m", ""));
  RuntimeSpec env = testing::make_lipsync_comfy(dir / "ComfyUI");
  if (env.program.empty()) return std::fprintf(stderr, "needs Debian's python3 with venv\n"), 1;
  // Every start of the environment's Python is counted.
  fs::path counter = dir / "starts";
  // Taken from the real program's path, so it must be worked out before `env.program` is replaced
  // below.
  fs::path counted = env.program.parent_path() / "python-counted";
  // The wrapper adds one line to the counter file and then replaces itself with the real Python,
  // arguments unchanged. The number of lines is therefore the number of starts made through it.
  testkit::write_file(counted, "#!/bin/sh\necho x >> '" + counter.string() + "'\nexec '" + env.program.string() + "' \"$@\"\n");
  // Without the execute permission the wrapper could not be started in Python's place.
  fs::permissions(counted, fs::perms::owner_all);
  env.program = counted;
  // One node package asks for a single dependency and the other has an empty requirements file, so
  // both cases are part of the install.
  testkit::write_file(dir / "bundle/custom_nodes/ComfyUI-Easy-Use/requirements.txt", "easy-dep\n");
  testkit::write_file(dir / "bundle/custom_nodes/ComfyUI-KJNodes/requirements.txt", "");
  auto studio = open_studio(dir / "studio");
  std::atomic<bool> cancel{false};
  InstallProgress quiet = [](const std::string&, std::uint64_t, std::uint64_t, std::uint64_t) { return Status(); };
  auto starts = [&] {
    std::error_code ec;
    return fs::exists(counter, ec) ? static_cast<int>(std::count(testkit::read_file(counter).begin(),
                                                                 testkit::read_file(counter).end(), '\n'))
                                   : 0;
  };
  // Both rounds use the same studio, environment and bundle, so the second meets whatever the
  // first left behind.
  for (int round = 1; round <= 2; ++round) {
    // The counter file grows over both rounds, so each round reports a difference: 9 lines before
    // and 12 after print as 3.
    int before = starts();
    auto t = Clock::now();
    auto got = install_lipsync_python_deps(*studio, env, dir / "bundle", cancel, quiet);
    double s = seconds_since(t);
    if (!got.ok()) return std::fprintf(stderr, "%s\n", got.error().chain().c_str()), 1;
    std::printf("install %d: %.3f s, Python started %d times\n", round, s, starts() - before);
  }
  return 0;
}

int snapshot(int rounds) {
  // Done once, before either studio is opened, so the import is what sets the two studios apart.
  register_lipsync_pipeline();
  testkit::TempDir dir;
  auto with = open_studio(dir / "with");
  auto without = open_studio(dir / "without");
  Profile profile;
  // Six made-up weights, each with a digest of 64 equal characters, from 'a' for the first to 'f'
  // for the sixth. A seventh would give 'g', which is not a hex digit.
  for (int i = 0; i < 6; ++i)
    profile.models.push_back(Weight{"ckpt", "w" + std::to_string(i) + ".pth", "m/w" + std::to_string(i) + ".pth",
                                    1000000, std::string(64, static_cast<char>('a' + i)),
                                    {"https://huggingface.co/o/r/resolve/main/w.pth", "https://modelscope.cn/x"}});
  auto imported = testing::import_test_package(*with, dir / "pkg", testing::lipsync_package_bytes(profile));
  if (!imported.ok()) return std::fprintf(stderr, "%s\n", imported.error().chain().c_str()), 1;
  SnapshotOptions o;
  // A fixed empty answer, so the state of the machine's GPU stays out of both figures.
  o.preflight = [] { return TelaPreflight{}; };
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    // Each round takes one snapshot of each studio, so a slow spell of the machine tends to reach
    // both lists. No warm-up is dropped: the first snapshot of each counts too, which is a reason
    // to compare medians.
    for (auto [studio, out] : {std::pair{with.get(), &a}, std::pair{without.get(), &b}}) {
      auto t = Clock::now();
      auto snap = build_studio_snapshot(*studio, o);
      out->push_back(seconds_since(t) * 1000);
      if (!snap.ok()) return std::fprintf(stderr, "%s\n", snap.error().chain().c_str()), 1;
    }
  }
  auto sa = tessarix::bench::spread(a), sb = tessarix::bench::spread(b);
  std::printf("snapshot, %d rounds alternating, ms min/median/max:\n", rounds);
  std::printf("  with the lip-sync workflow (6 weights): %s\n", tessarix::bench::min_median_max(sa, "%.3f").c_str());
  std::printf("  without:                                %s\n", tessarix::bench::min_median_max(sb, "%.3f").c_str());
  // Signed, so a negative figure means the studio with the workflow was the faster one at the
  // median.
  std::printf("  difference of medians: %+.3f ms\n", sa.median - sb.median);
  return 0;
}

int progress(int mb, int events) {
  testkit::TempDir dir;
  auto studio = open_studio(dir / "studio");
  Job job;
  job.id = "00000000-0000-4000-8000-000000000001";
  job.status = "preparing";
  // The job has to be in the store before the first poll, because the callback below names it only
  // by its id.
  if (!put_record(studio->store(), "job", job.id, job, write_job).ok()) return 1;
  const fs::path file = dir / "lipsync-progress.jsonl";
  {
    // This stream lives in a block of its own, so it is flushed and closed before the reader polls
    // the file.
    std::ofstream out(file, std::ios::binary);
    std::string block;
    // A block is 1000 lines whose completed steps run from 1 to 20 and start again, 74,550 bytes
    // in all.
    for (int i = 0; i < 1000; ++i)
      block += R"({"stage":"sampling","node":"KSampler","steps":{"completed":)" + std::to_string(i % 20 + 1) +
               R"(,"total":20}})" "\n";
    // Whole blocks are written until the size is reached, so the file may run over by less than
    // one block: 200 MB takes 2683 blocks, or 200,017,650 bytes.
    for (std::uint64_t written = 0; written < static_cast<std::uint64_t>(mb) * 1000000; written += block.size())
      out << block;
  }
  int writes = 0;
  // The callback counts its own calls and then writes to the store, so the time of a poll that
  // reports an event includes that write.
  TrialProgressReader reader(file, [&](TrialStage st, const std::optional<std::string>& node,
                                       const std::optional<TrialSteps>& steps) {
    ++writes;
    return record_trial_stage(*studio, job.id, 1700000000, st, node, steps);
  });
  std::vector<double> reads, writing;
  int distinct = 0;
  // Opened for appending, so the new events land behind the prefilled lines instead of replacing
  // them.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  for (int i = 0; i < events; ++i) {
    // Every other call finds nothing new.
    if (i % 2 == 0) {
      // The step number goes up with each appended line (1, 2, 3 and so on), so no two of these
      // events are equal. With 200 calls there are 100 of them.
      out << R"({"stage":"encoding","node":"VHS_VideoCombine","steps":[)" << (i / 2 + 1) << "," << events << "]}\n";
      // Without the flush the line could stay in this stream's buffer and the poll would find
      // nothing new.
      out.flush();
      ++distinct;
    }
    // Started after the append, so writing the line is not timed. The poll at i = 0 is the
    // reader's first, so it meets the prefilled file as well as the first event, and its time
    // counts among the written ones.
    auto t = Clock::now();
    if (!reader.poll().ok()) return std::fprintf(stderr, "poll failed\n"), 1;
    (i % 2 == 0 ? writing : reads).push_back(seconds_since(t) * 1000);
  }
  auto r = tessarix::bench::spread(reads), w = tessarix::bench::spread(writing);
  std::printf("progress reader on a %d MB file, %d calls, ms per call min/median/p90/max:\n", mb, events);
  std::printf("  nothing new:          %.3f/%.3f/%.3f/%.3f\n", r.min, r.median, r.p90, r.max);
  std::printf("  a new event, written: %.3f/%.3f/%.3f/%.3f (the job's store write included)\n", w.min, w.median,
              w.p90, w.max);
  // `distinct` counts just the appended events, not the sampling lines that filled the file.
  std::printf("  job writes %d for %d distinct events\n", writes, distinct);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "all";
  int rc = 0;
  // The second argument means MiB, rounds or MB depending on the measurement, so `all` passes over
  // it and uses each default.
  if (what == "weights" || what == "all")
    rc |= weights(argc > 2 && what != "all" ? std::atoi(argv[2]) : 24, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  if (what == "install" || what == "all") rc |= install();
  if (what == "snapshot" || what == "all") rc |= snapshot(argc > 2 && what != "all" ? std::max(1, std::atoi(argv[2])) : 100);
  // At least 2 calls, so that both lists get a value: call 0 appends an event and call 1 finds
  // nothing new.
  if (what == "progress" || what == "all")
    rc |= progress(argc > 2 && what != "all" ? std::atoi(argv[2]) : 200, argc > 3 ? std::max(2, std::atoi(argv[3])) : 200);
  return rc;
}
