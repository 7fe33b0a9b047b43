// Segmented download and extraction against the usual tools, in one run:
//   download_bench [scratch folder] [MiB per connection per second] [connections] [rounds (3)]
// 1. a 1 GiB file from the loopback file server, throttled per connection,
//    fetched by our downloader (a child process) and by aria2c with the
//    same connection count, in alternating rounds (the order turns each
//    round): wall time, ratio of the medians, peak resident memory;
// 2. the same download killed at 50 % and resumed: bytes fetched again,
//    and where the bytes sent before the kill were when it came;
// 3. extraction of a 1 GiB tar.gz by extract_package and by bsdtar -x.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/measured_run.h"
#include "bench/stats.h"
#include "platform/process/process.h"
#include "studio-core/downloads/extract.h"
#include "studio-core/downloads/segment_cache.h"
#include "tests/testkit/fake_file_server.h"
#include "tests/testkit/programs.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;
using tessarix::bench::Run;
using tessarix::bench::run_measured;

using tessarix::bench::Spread;
using tessarix::bench::spread;
using tessarix::bench::min_median_max;

namespace {

void clean(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
}

// A 1 GiB tar.gz: 16 files of 64 MiB, a quarter of each incompressible.
void make_tar_gz(const fs::path& path, testkit::FakeFileServer& bytes) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_open_filename(a, path.c_str());
  const std::uint64_t file = 64ull << 20, block = 1 << 20;
  for (int i = 0; i < 16; ++i) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, ("pkg/part-" + std::to_string(i) + ".bin").c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(file));
    archive_write_header(a, e);
    for (std::uint64_t at = 0; at < file; at += block) {
      std::string chunk = (at / block) % 4 == 0 ? bytes.bytes(i * file + at, block) : std::string(block, 'x');
      archive_write_data(a, chunk.data(), chunk.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// What a killed download left: bytes its markers hold, bytes of segments
// wholly in the data file whose markers were not written yet, and bytes of
// unfinished segments written past their markers. Read off the data file
// against the server's own bytes.
struct KillLeft {
  std::uint64_t marked = 0, whole_unmarked = 0, partial_unmarked = 0;
  int whole_segments = 0, partial_segments = 0;
};

KillLeft what_the_kill_left(const fs::path& target, const testkit::FakeFileServer& files, std::uint64_t segment_mib) {
  KillLeft left;
  const fs::path dir = segments_folder(target);
  int fd = ::open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return left;
  std::string buf(1 << 20, '\0');
  for (const Segment& s : segment_plan_new(files.size(), segment_mib)) {
    const std::uint64_t marked = read_segment_marker(dir, s.start, s.end + 1);
    left.marked += marked;
    // The written prefix past the marker: the workers write each segment in order.
    std::uint64_t at = s.start + marked;
    while (at <= s.end) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), s.end + 1 - at));
      const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      const std::string expected = files.bytes(at, static_cast<std::uint64_t>(n));
      std::size_t same = 0;
      while (same < static_cast<std::size_t>(n) && buf[same] == expected[same]) ++same;
      at += same;
      if (same < static_cast<std::size_t>(n)) break;
    }
    const std::uint64_t written = at - (s.start + marked);
    if (written == 0) continue;
    if (at > s.end) {
      left.whole_unmarked += written;
      ++left.whole_segments;
    } else {
      left.partial_unmarked += written;
      ++left.partial_segments;
    }
  }
  ::close(fd);
  return left;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tessarix-download-bench";
  const std::uint64_t rate = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 25) * 1'000'000;
  const int connections = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::uint64_t size = 1ull << 30;
  auto child = testkit::built_program("download_child");
  std::string aria = platform::find_program("aria2c");
  std::string bsdtar = platform::find_program("bsdtar");
  if (child.empty()) {
    std::fprintf(stderr, "download_child is not built\n");
    return 1;
  }
  testkit::FakeFileServer files(size, 7);
  std::printf("file: 1 GiB, %d connections, %.0f MB/s each; %s\n", connections, rate / 1e6,
              tessarix::bench::machine_load().c_str());
  const std::string sha = files.sha256();
  files.set_faults({.rate_per_connection = rate});
  const std::vector<std::string> ours = {child.string(), "download", files.url("model.bin"),
                                         (scratch / "ours" / "model.bin").string(), sha, std::to_string(size),
                                         std::to_string(connections), "16"};

  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  auto aria_args = [&](bool checksum) {
    std::vector<std::string> a = {aria, "-x", std::to_string(connections), "-s", std::to_string(connections), "-k",
                                  "16M", "--file-allocation=none", "--allow-overwrite=true",
                                  "--auto-file-renaming=false", "--console-log-level=error", "--summary-interval=0"};
    if (checksum) a.push_back("--checksum=sha-256=" + sha);
    a.insert(a.end(), {"-d", (scratch / "aria").string(), "-o", "model.bin", files.url("model.bin")});
    return a;
  };
  struct Side {
    const char* name;
    std::vector<std::string> args;
    fs::path folder;
    std::vector<double> seconds, rss_mib;
  };
  std::vector<Side> sides = {{"segmented download, verified (ours)", ours, scratch / "ours", {}, {}}};
  if (!aria.empty()) {
    sides.push_back({"aria2c, same connections, checksum checked", aria_args(true), scratch / "aria", {}, {}});
    sides.push_back({"aria2c without a checksum (does less work)", aria_args(false), scratch / "aria", {}, {}});
  } else {
    std::printf("aria2c not installed: no comparison\n");
  }
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + round) % sides.size()];
      clean(side.folder);
      files.clear_log();
      Run r = run_measured(side.args);
      if (r.status != 0) std::printf("%s: exit %d in round %d\n", side.name, r.status, round + 1);
      side.seconds.push_back(r.seconds);
      side.rss_mib.push_back(r.max_rss_kib / 1024.0);
    }
  }
  std::printf("download of 1 GiB, %d alternating rounds, min/median/max:\n", rounds);
  const double our_median = spread(sides[0].seconds).median;
  for (const Side& side : sides) {
    const Spread t = spread(side.seconds);
    std::printf("  %-44s %s s, peak RSS %s MiB, time / ours %.2f\n", side.name, min_median_max(t, "%.2f").c_str(),
                min_median_max(spread(side.rss_mib)).c_str(), t.median / our_median);
  }
  clean(scratch / "aria");

  // Killed part-way (at 50 %, and off a segment boundary at 60 %), then resumed.
  for (double at : {0.5, 0.6}) {
    clean(scratch / "ours");
    files.clear_log();
    Run killed = run_measured(ours, [&] { return files.body_bytes_sent() >= static_cast<std::uint64_t>(size * at); });
    // The server may still be writing to the dead child's connections.
    std::uint64_t before = files.body_bytes_sent();
    for (std::uint64_t settled = ~0ull; settled != before;) {
      settled = before;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      before = files.body_bytes_sent();
    }
    const KillLeft left = what_the_kill_left(scratch / "ours" / "model.bin", files, 16);
    Run resumed = run_measured(ours);
    std::uint64_t total = files.body_bytes_sent();
    auto mib = [](std::uint64_t b) { return b / 1048576.0; };
    const std::uint64_t again = total > size ? total - size : 0;
    // A flush of the data file comes before any marker, so a kill loses
    // what is in flight and what finished since the last flush began.
    const std::uint64_t not_durable = before - std::min(before, left.marked);
    std::printf("killed at %.0f %% (signal %d), resumed in %.2f s (exit %d): %.1f MiB fetched again, "
                "%.1f MiB of it made durable before the kill\n",
                100.0 * before / size, killed.status - 128, resumed.seconds, resumed.status, mib(again),
                mib(again > not_durable ? again - not_durable : 0));
    std::printf("  sent before the kill %.1f MiB: made durable (markers) %.1f; in %d finished segments awaiting "
                "their flush %.1f; in %d unfinished segments %.1f; sent but not yet written %.1f; "
                "the resume asked for %.1f MiB, what the markers lacked: %.1f MiB\n",
                mib(before), mib(left.marked), left.whole_segments, mib(left.whole_unmarked),
                left.partial_segments, mib(left.partial_unmarked),
                mib(before - std::min(before, left.marked + left.whole_unmarked + left.partial_unmarked)),
                mib(total - before), mib(size - left.marked));
  }

  // Extraction.
  fs::path tgz = scratch / "pkg.tar.gz";
  std::error_code ec;
  if (!fs::exists(tgz, ec)) make_tar_gz(tgz, files);
  // Alternating, the order turning each round, so the write-back of one run
  // does not always land on the other.
  std::vector<double> mine, theirs;
  auto run_bsdtar = [&] {
    clean(scratch / "x-bsdtar");
    theirs.push_back(run_measured({bsdtar, "-xf", tgz.string(), "-C", (scratch / "x-bsdtar").string()}).seconds);
  };
  auto run_ours = [&] {
    clean(scratch / "x-ours");
    auto t0 = Clock::now();
    Status s = extract_package(tgz, "pkg.tar.gz", scratch / "x-ours" / "rt");
    mine.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!s.ok()) std::printf("extract_package FAILED: %s\n", s.error().chain().c_str());
  };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 1) run_ours();
    if (!bsdtar.empty()) run_bsdtar();
    if (round % 2 == 0) run_ours();
  }
  std::printf("extraction of the 1 GiB tar.gz (%.0f MiB packed), %d alternating rounds, min/median/max:\n",
              static_cast<double>(fs::file_size(tgz, ec)) / 1048576.0, rounds);
  std::printf("  extract_package  %s s\n", min_median_max(spread(mine), "%.2f").c_str());
  if (!bsdtar.empty())
    std::printf("  bsdtar -x        %s s (ours / bsdtar, medians: %.2f)\n",
                min_median_max(spread(theirs), "%.2f").c_str(),
                spread(mine).median / spread(theirs).median);
  std::printf("ended at %s\n", tessarix::bench::machine_load().c_str());
  fs::remove_all(scratch, ec);
  return 0;
}
