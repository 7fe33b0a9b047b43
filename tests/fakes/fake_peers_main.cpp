// Runs the fake platform and the fake ComfyUI for a worker started by hand
// or by the benchmark, and binds a state directory to them.
//
//   tessarix-fake-peers <state-dir>      prints "ready" once bound
//   stdin "job"   queues one job, waits for its confirmation and prints
//                 "claim_to_submit_ms <ms>"
//   stdin "quit"  (or end of input) stops the peers
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/fakes/fake_comfy.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/temp_dir.h"

using tessarix::fakes::FakeComfy;
using tessarix::fakes::FakePlatform;
using json = nlohmann::ordered_json;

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
  tessarix::testkit::write_file(state / "install.json", json{{"base_url", platform.base_url()},
                                                            {"ticket", "bench-ticket"},
                                                            {"comfy_url", comfy.base_url()}}
                                                           .dump());
  tessarix::testkit::write_file(state / "claimable-workflows.json", R"({"slugs":["bench"]})");
  std::printf("ready\n");
  std::fflush(stdout);

  int n = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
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
