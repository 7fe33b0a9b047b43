// The desktop's own cost of the owner overview's once-a-second reads while
// the device shares: `get_agent_status` and `get_comfy_queue` against a
// worker state directory and the fake ComfyUI, in the caller's thread CPU
// time. Each round measures, over the same seconds:
//
//   status, files unchanged    the worker wrote nothing since the last read
//   status, worker wrote       status.json and state.json replaced before
//                              each read, as after the worker's heartbeat
//   queue probe                the command, on the desktop's kept client
//   baseline: plain GET        one libcurl handle asking /queue, kept alive,
//                              the least an HTTP probe costs
//
//   build/bench/status_tick_bench [rounds] [calls per round]
#include <curl/curl.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"
#include "core/util/time.h"
#include "src/agent/commands.h"
#include "src/agent/desktop_agent.h"
#include "tests/fakes/fake_comfy.h"
#include "tests/testkit/temp_dir.h"

namespace da = tessarix::desktop_agent;
namespace fsys = std::filesystem;
using tessarix::testkit::write_file;

namespace {

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

template <class F>
double us_per_call(int calls, F&& f) {
  double start = thread_cpu_us();
  for (int i = 0; i < calls; ++i) f(i);
  return (thread_cpu_us() - start) / calls;
}

std::size_t ignore_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 400;
  tessarix::fakes::FakeComfy comfy;
  tessarix::testkit::TempDir dir, bin;

  // The sharing state: bound, configured, a ready report, a tracked worker.
  write_file(bin / "worker", "#!/bin/sh\nexec sleep 3600\n");
  fsys::permissions(bin / "worker", fsys::perms::owner_all);
  write_file(dir / "install.json", R"({"base_url":"http://127.0.0.1:9","tenant_id":"7","comfy_url":")" +
                                       comfy.base_url() + "\"}");
  write_file(dir / "desktop-binding.json", R"({"application_id":"3"})");
  const std::string state =
      R"({"base_url":"http://127.0.0.1:9","installation_id":"6c0d93fc-0563-46e2-9258-143bb95a0499",)"
      R"("device_id":"100","probe_revision":"rev-1","probe_backend":"cuda"})";
  auto report = [] {
    return R"({"device_id":"100","reason":"","runtime_backend":"cuda","state":"ready","updated_at":")" +
           tessarix::util::format_rfc3339(std::chrono::system_clock::now()) + "\"}";
  };
  da::AgentOptions o;
  o.state_dir = dir.path();
  o.program = bin / "worker";
  da::DesktopAgent agent(o);
  if (!agent.start().ok()) {
    std::fprintf(stderr, "the stand-in worker did not start\n");
    return 1;
  }
  write_file(dir / "state.json", state);
  write_file(dir / "status.json", report());

  auto status = [&] {
    auto s = da::commands::get_agent_status(agent);
    if (!s.ok() || (*s)["state"] != "ready") {
      std::fprintf(stderr, "unexpected status: %s\n", s.ok() ? s->dump().c_str() : s.error().text().c_str());
      std::exit(1);
    }
  };
  auto queue = [&] {
    auto q = da::commands::get_comfy_queue(agent);
    if (!q.ok() || (*q)["reachable"] != true) {
      std::fprintf(stderr, "unexpected queue: %s\n", q.ok() ? q->dump().c_str() : q.error().text().c_str());
      std::exit(1);
    }
  };

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* plain = curl_easy_init();
  const std::string queue_url = comfy.base_url() + "/queue";
  curl_easy_setopt(plain, CURLOPT_URL, queue_url.c_str());
  curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, ignore_body);
  curl_easy_setopt(plain, CURLOPT_PROXY, "");
  auto plain_get = [&] {
    if (curl_easy_perform(plain) != CURLE_OK) {
      std::fprintf(stderr, "the plain GET failed\n");
      std::exit(1);
    }
  };

  // Warm: the client's connection, the cache past its settling second.
  status();
  queue();
  plain_get();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  status();

  std::printf("%s; %d calls per round, %d rounds\n", tessarix::bench::machine_load().c_str(), calls, rounds);
  std::vector<double> hit, wrote, probe, base;
  for (int r = 0; r < rounds; ++r) {
    // Past its settling second the cache answers without reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    status();
    hit.push_back(us_per_call(calls, [&](int) { status(); }));
    // The rewrite itself is not the desktop's cost: it is left out.
    double spent = 0;
    for (int i = 0; i < calls; ++i) {
      write_file(dir / "state.json", state);
      write_file(dir / "status.json", report());
      double t0 = thread_cpu_us();
      status();
      spent += thread_cpu_us() - t0;
    }
    wrote.push_back(spent / calls);
    probe.push_back(us_per_call(calls, [&](int) { queue(); }));
    base.push_back(us_per_call(calls, [&](int) { plain_get(); }));
  }
  using tessarix::bench::min_median_max;
  using tessarix::bench::spread;
  std::printf("thread CPU per call, microseconds (min/median/max of rounds):\n");
  std::printf("  status, files unchanged   %s\n", min_median_max(spread(hit)).c_str());
  std::printf("  status, worker wrote      %s\n", min_median_max(spread(wrote)).c_str());
  std::printf("  queue probe               %s\n", min_median_max(spread(probe)).c_str());
  std::printf("  baseline: plain GET       %s\n", min_median_max(spread(base)).c_str());
  std::printf("  worker files parsed: %zu\n", agent.files().reads());
  curl_easy_cleanup(plain);
  (void)agent.stop(true);
  return 0;
}
