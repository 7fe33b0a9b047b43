// The cloud studio's follow-ups, in one run:
//   cloud_bench [scratch folder]
// 1. a 1 GiB result from the loopback file server, downloaded by the cloud
//    studio's result download (in a child process, so its peak resident
//    memory is its own) and by `curl -o`: wall time, ratio, peak memory;
// 2. 200 unfinished jobs resumed at start against the fake cloud: the
//    process's thread count and the latency of the job list command while
//    they poll.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/measured_run.h"
#include "platform/process/process.h"
#include "src/cloud_studio/followup.h"
#include "src/cloud_studio/job_list.h"
#include "tests/cloud/cloud_desktop.h"
#include "tests/fakes/fake_cloud.h"
#include "tests/testkit/fake_file_server.h"

using namespace tessarix;
using namespace tessarix::desktop::cloud_testing;
using Clock = std::chrono::steady_clock;
using tessarix::cloud_studio::CloudJob;
using tessarix::bench::Run;
using tessarix::bench::run_measured;

namespace {

int threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The child: one job's result download, as a finished task starts it.
int fetch(const fs::path& dir, const std::string& url) {
  auto state = cloud_studio::load_cloud_studio_state(dir / "cloud-studio");
  CloudJob j;
  j.id = "cloud-bench";
  j.status = "downloading";
  j.mode = "video";
  (void)cloud_studio::upsert_cloud_job(*state, j);
  auto options = fast_followups(std::chrono::milliseconds(10));
  options.download_timeout = std::chrono::seconds(600);
  cloud_studio::CloudFollowUps f(state, nullptr, options);
  f.download("http://127.0.0.1", platform::SecretString("k"), j.id, "video", {url}, std::nullopt);
  while (f.following() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cloud_studio::find_cloud_job(*state, j.id)->status == "done" ? 0 : 1;
}

void download_case(const std::string& self, const fs::path& scratch) {
  constexpr std::uint64_t kSize = 1ull << 30;
  testkit::FakeFileServer files(kSize);
  std::string url = files.url("result.mp4");
  std::printf("1 GiB result from the loopback fake\n");
  // Three rounds each, taking turns so neither gets a warmer cache.
  std::vector<Run> ours, curl, curl_sync;
  fs::path ours_file = scratch / "cloud-studio" / "assets" / "cloud-bench_01.mp4";
  std::error_code ec;
  std::uint64_t ours_size = 0;
  for (int round = 0; round < 3; ++round) {
    ours.push_back(run_measured({self, "fetch", scratch.string(), url}));
    ours_size = fs::file_size(ours_file, ec);
    fs::remove_all(scratch / "cloud-studio", ec);
    curl.push_back(run_measured({platform::find_program("curl"), "-s", "-o", (scratch / "curl.bin").string(), url}));
    fs::remove(scratch / "curl.bin", ec);
    // The same with its file flushed to disk, as ours is before the job counts as done.
    std::string f = (scratch / "curl.bin").string();
    curl_sync.push_back(run_measured({"/bin/sh", "-c", "curl -s -o '" + f + "' '" + url + "' && sync '" + f + "'"}));
    fs::remove(scratch / "curl.bin", ec);
  }
  auto median = [](std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
  };
  Run o = median(ours), c = median(curl), cs = median(curl_sync);
  long peak = 0;
  for (const auto& r : ours) peak = std::max(peak, r.max_rss_kib);
  std::printf("  cloud studio download  %6.2f s median  peak RSS %6.1f MiB  (exit %d, %llu bytes)\n", o.seconds,
              peak / 1024.0, o.status, static_cast<unsigned long long>(ours_size));
  std::printf("  curl -o                %6.2f s median  peak RSS %6.1f MiB  (exit %d)\n", c.seconds,
              c.max_rss_kib / 1024.0, c.status);
  std::printf("  curl -o, then sync     %6.2f s median  (exit %d)\n", cs.seconds, cs.status);
  if (c.seconds > 0 && cs.seconds > 0)
    std::printf("  ratio                  %6.2f x against curl -o, %.2f x against curl -o and sync\n",
                o.seconds / c.seconds, o.seconds / cs.seconds);
}

void resume_case(const fs::path& scratch) {
  fakes::FakeCloud cloud;
  cloud.accept_key("sk-bench-0000000001", 10);
  cloud.set_task_script({"processing"});
  fs::path data = scratch / "resume";
  use_key_of(data);
  {
    auto s = cloud_studio::load_cloud_studio_state(data / "cloud-studio");
    s->auth->value.api_origin = cloud.base_url();
    s->auth->value.api_key = "sk-bench-0000000001";
    (void)cloud_studio::save_cloud_auth(s->dir, s->auth->value);
    std::vector<CloudJob> jobs;
    for (int i = 0; i < 200; ++i) {
      CloudJob j;
      j.id = "cloud-" + std::to_string(i);
      j.task_id = "t-" + std::to_string(i);
      j.status = "running";
      jobs.push_back(j);
    }
    (void)cloud_studio::save_cloud_jobs(s->dir, jobs);
  }
  int before = threads_now();
  // The real poll waits: 2 s for the first five polls of every job.
  CloudDesktop d(data, std::chrono::milliseconds(2000));
  std::vector<double> ms;
  auto until = Clock::now() + std::chrono::seconds(8);
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    std::string answer = d.call("cloud_studio_jobs");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (answer.rfind("ok: ", 0) != 0) std::printf("  job list failed: %s\n", answer.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int during = threads_now();
  std::sort(ms.begin(), ms.end());
  std::printf("200 unfinished jobs resumed at start\n");
  std::printf("  jobs followed          %zu\n", d.followups()->following());
  std::printf("  scheduler threads      %u\n", d.followups()->threads());
  std::printf("  process threads        %d before, %d while polling\n", before, during);
  std::printf("  polls answered         %zu in 8 s\n", cloud.server().request_count());
  std::printf("  cloud_studio_jobs      median %.2f ms, max %.2f ms over %zu calls\n", ms[ms.size() / 2], ms.back(),
              ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "fetch") return fetch(argv[2], argv[3]);
  fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tessarix-cloud-bench";
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch, ec);
  std::error_code self_ec;
  download_case(fs::read_symlink("/proc/self/exe", self_ec).string(), scratch);
  resume_case(scratch);
  fs::remove_all(scratch, ec);
  return 0;
}
