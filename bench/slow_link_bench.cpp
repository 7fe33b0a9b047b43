// A segmented download over a slow link against one stream of the same
// file over the same link, in one run, rounds alternating:
//   slow_link_bench [MiB] [kB/s per connection] [rounds]
// The loopback file server paces every connection; the segmented download
// should take the file at the rate of all its connections together and
// fetch no byte twice.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "studio-core/downloads/download_client.h"
#include "studio-core/downloads/segmented_download.h"
#include "tests/testkit/fake_file_server.h"
#include "tests/testkit/temp_dir.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;

namespace {

struct Round {
  double seconds = 0;
  std::uint64_t served = 0;
  bool ok = false;
};

Round fetch(testkit::FakeFileServer& files, const DownloadSettings& settings) {
  testkit::TempDir dir;
  auto client = build_download_client(settings.connect_timeout_secs, settings.single_timeout_minutes);
  files.clear_log();
  auto start = Clock::now();
  auto got = segmented_download(*client, {files.url()}, dir.path() / "file.bin", files.sha256(), files.size(),
                                settings, [] { return false; }, [](std::uint64_t, std::uint64_t) {});
  Round r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.served = files.body_bytes_sent();
  r.ok = got.ok();
  if (!got.ok()) std::fprintf(stderr, "download failed: %s\n", got.error().chain().c_str());
  return r;
}

void print(const char* name, std::vector<Round> rounds, std::uint64_t size, double limit) {
  std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) { return a.seconds < b.seconds; });
  const Round& mid = rounds[rounds.size() / 2];
  std::uint64_t most = 0;
  for (const auto& r : rounds) most = std::max(most, r.served);
  std::printf("%-22s %7.1f / %7.1f / %7.1f s   link limit %6.1f s (%+.1f %%)   most served %.2f MiB of %.2f\n", name,
              rounds.front().seconds, mid.seconds, rounds.back().seconds, limit, (mid.seconds / limit - 1) * 100,
              static_cast<double>(most) / kMiB, static_cast<double>(size) / kMiB);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const std::uint64_t rate = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 150) * 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  testkit::FakeFileServer files(mib * kMiB);
  files.set_faults({.rate_per_connection = rate});
  (void)files.sha256();

  DownloadSettings segmented;  // the shipped settings, connections as asked
  segmented.max_connections = 8;
  segmented.min_parallel_mib = 1;
  DownloadSettings single = segmented;
  single.parallel = false;
  // What the download opens for a file of this size (the shipped rule:
  // at most four below 256 MiB, one per segment).
  const std::uint64_t segments = (files.size() + segmented.segment_mib * kMiB - 1) / (segmented.segment_mib * kMiB);
  std::uint64_t connections = files.size() < 256 * kMiB ? 4 : segmented.max_connections;
  connections = std::min(connections, segments);

  std::vector<Round> seg, one;
  for (int i = 0; i < rounds; ++i) {
    seg.push_back(fetch(files, segmented));
    one.push_back(fetch(files, single));
  }
  const double size = static_cast<double>(files.size());
  std::printf("%llu MiB at %llu kB/s per connection, %d round(s), %llu connections\n",
              static_cast<unsigned long long>(mib), static_cast<unsigned long long>(rate / 1000), rounds,
              static_cast<unsigned long long>(connections));
  print("segmented", seg, files.size(), size / (static_cast<double>(rate) * static_cast<double>(connections)));
  print("one stream", one, files.size(), size / static_cast<double>(rate));
  for (const auto& r : seg)
    if (!r.ok) return 1;
  return 0;
}
