// Runs the fake platform and the fake ComfyUI for a worker started by hand
// or by the benchmark, and binds a state directory to them.
//
//   tessarix-fake-peers <state-dir>      prints "ready" once bound
//   stdin "job"   queues one job, waits for its confirmation and prints
//                 "claim_to_submit_ms <ms>"
//   stdin "rtt"   times GET /system_stats on the fake ComfyUI, each on a
//                 new connection and on one kept-alive connection, and prints
//                 "loopback_rtt_ms <new-connection median> <kept-alive median>",
//                 then times the worker's synced replace of a small file in
//                 the state folder: "synced_replace_ms <median>"
//   stdin "quit"  (or end of input) stops the peers
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/fs/atomic_write.h"
#include "core/http/client.h"
#include "tests/fakes/fake_comfy.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/temp_dir.h"

using tessarix::fakes::FakeComfy;
using tessarix::fakes::FakePlatform;
namespace json = tessarix::json;

namespace {

// Median milliseconds of `n` GETs of `url`, a new client (so a new
// connection) each time or one client throughout.
double median_get_ms(const std::string& url, bool fresh, int n) {
  tessarix::http::Client kept;
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto res = fresh ? tessarix::http::Client().get(url) : kept.get(url);
    if (!res.ok() || res->status != 200) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Median milliseconds of the worker's synced replace of a state-sized file.
double median_replace_ms(const std::filesystem::path& dir, int n) {
  const std::filesystem::path target = dir / ".bench-replace.json";
  const std::string bytes(650, 'x');
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!tessarix::fs::write_atomic(target, bytes, tessarix::fs::agent_write_options()).ok()) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::error_code ec;
  std::filesystem::remove(target, ec);
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tessarix-fake-peers <state-dir>\n");
    return 2;
  }
  std::filesystem::path state = argv[1];
  FakePlatform platform;
  FakeComfy comfy;
  comfy.set_run_time(std::chrono::milliseconds(10));
  platform.add_ticket("bench-ticket");
  platform.set_probe(FakePlatform::probe("rev-1", "9", {"SaveImage"}));
  tessarix::testkit::write_file(state / "install.json", json::OrderedValue{{"base_url", platform.base_url()},
                                                            {"ticket", "bench-ticket"},
                                                            {"comfy_url", comfy.base_url()}}
                                                           .dump());
  tessarix::testkit::write_file(state / "claimable-workflows.json", R"({"slugs":["bench"]})");
  std::printf("ready\n");
  std::fflush(stdout);

  int n = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line == "rtt") {
      std::string url = comfy.base_url() + "/system_stats";
      std::printf("loopback_rtt_ms %.3f %.3f\n", median_get_ms(url, true, 200), median_get_ms(url, false, 200));
      std::printf("synced_replace_ms %.3f\n", median_replace_ms(state, 50));
      std::fflush(stdout);
      continue;
    }
    if (line != "job") continue;
    std::string id = "bench-" + std::to_string(n++);
    size_t before = comfy.prompt_times().size();
    platform.queue_job(FakePlatform::job(id, FakeComfy::sample_prompt(), "9"));
    bool done = platform.wait_for([&] { return platform.completion_count(id) == 1; }, std::chrono::seconds(60));
    auto claims = platform.job_claim_times();
    auto prompts = comfy.prompt_times();
    if (!done || claims.empty() || prompts.size() <= before) {
      std::printf("claim_to_submit_ms failed\n");
    } else {
      double ms = std::chrono::duration<double, std::milli>(prompts[before] - claims.back()).count();
      std::printf("claim_to_submit_ms %.2f\n", ms);
    }
    std::fflush(stdout);
  }
  return 0;
}
