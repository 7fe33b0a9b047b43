// Segmented download and extraction against the usual tools, in one run:
//   download_bench [scratch folder] [MiB per connection per second] [connections]
// 1. a 1 GiB file from the loopback file server, throttled per connection,
//    fetched by our downloader (a child process) and by aria2c with the
//    same connection count: wall time, ratio, peak resident memory;
// 2. the same download killed at 50 % and resumed: bytes fetched again;
// 3. extraction of a 1 GiB tar.gz by extract_package and by bsdtar -x.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/measured_run.h"
#include "platform/process/process.h"
#include "studio-core/downloads/extract.h"
#include "tests/testkit/fake_file_server.h"
#include "tests/testkit/programs.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;
using tessarix::bench::Run;
using tessarix::bench::run_measured;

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
  std::printf("file: 1 GiB, %d connections, %.0f MB/s each\n", connections, rate / 1e6);
  const std::string sha = files.sha256();
  files.set_faults({.rate_per_connection = rate});
  const std::vector<std::string> ours = {child.string(), "download", files.url("model.bin"),
                                         (scratch / "ours" / "model.bin").string(), sha, std::to_string(size),
                                         std::to_string(connections), "16"};

  clean(scratch / "ours");
  files.clear_log();
  Run us = run_measured(ours);
  std::printf("segmented download: %.2f s, %.0f MB/s, peak RSS %.1f MiB, exit %d\n", us.seconds, size / us.seconds / 1e6,
              us.max_rss_kib / 1024.0, us.status);
  if (!aria.empty()) {
    clean(scratch / "aria");
    Run ar = run_measured({aria, "-x", std::to_string(connections), "-s", std::to_string(connections), "-k", "16M",
                           "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
                           "--console-log-level=error", "--summary-interval=0", "--checksum=sha-256=" + sha,
                           "-d", (scratch / "aria").string(), "-o", "model.bin", files.url("model.bin")});
    std::printf("aria2c (same connections, checksum checked): %.2f s, peak RSS %.1f MiB, exit %d\n", ar.seconds,
                ar.max_rss_kib / 1024.0, ar.status);
    std::printf("ratio (aria2c time / ours): %.2f\n", ar.seconds / us.seconds);
    clean(scratch / "aria");
    Run plain = run_measured({aria, "-x", std::to_string(connections), "-s", std::to_string(connections), "-k", "16M",
                              "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
                              "--console-log-level=error", "--summary-interval=0", "-d", (scratch / "aria").string(),
                              "-o", "model.bin", files.url("model.bin")});
    std::printf("aria2c without a checksum: %.2f s, peak RSS %.1f MiB (ratio %.2f)\n", plain.seconds,
                plain.max_rss_kib / 1024.0, plain.seconds / us.seconds);
  } else {
    std::printf("aria2c not installed: no comparison\n");
  }

  // Killed part-way (at 50 %, and off a segment boundary at 60 %), then resumed.
  for (double at : {0.5, 0.6}) {
    clean(scratch / "ours");
    files.clear_log();
    Run killed = run_measured(ours, [&] { return files.body_bytes_sent() >= static_cast<std::uint64_t>(size * at); });
    std::uint64_t before = files.body_bytes_sent();
    Run resumed = run_measured(ours);
    std::uint64_t total = files.body_bytes_sent();
    std::printf("killed at %.0f %% (signal %d), resumed in %.2f s (exit %d): %.1f MiB fetched again "
                "(bound: one segment per connection = %d MiB)\n",
                100.0 * before / size, killed.status - 128, resumed.seconds, resumed.status,
                (total > size ? total - size : 0) / 1048576.0, connections * 16);
  }

  // Extraction.
  fs::path tgz = scratch / "pkg.tar.gz";
  std::error_code ec;
  if (!fs::exists(tgz, ec)) make_tar_gz(tgz, files);
  // Best of three each, alternating, so write-back of one run does not land on the other alone.
  double mine = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    if (!bsdtar.empty()) {
      clean(scratch / "x-bsdtar");
      Run bt = run_measured({bsdtar, "-xf", tgz.string(), "-C", (scratch / "x-bsdtar").string()});
      theirs = std::min(theirs, bt.seconds);
    }
    clean(scratch / "x-ours");
    auto t0 = Clock::now();
    Status s = extract_package(tgz, "pkg.tar.gz", scratch / "x-ours" / "rt");
    mine = std::min(mine, std::chrono::duration<double>(Clock::now() - t0).count());
    if (!s.ok()) std::printf("extract_package FAILED: %s\n", s.error().chain().c_str());
  }
  std::printf("extract_package of the 1 GiB tar.gz (%.0f MiB packed): %.2f s\n", static_cast<double>(fs::file_size(tgz, ec)) / 1048576.0, mine);
  if (!bsdtar.empty()) std::printf("bsdtar -x: %.2f s (ours / bsdtar = %.2f)\n", theirs, mine / theirs);
  fs::remove_all(scratch, ec);
  return 0;
}
