// A child process for the kill-and-reopen job tests: opens the studio on a
// data folder, queues jobs of one workflow through the action dispatcher
// and keeps running them until it is killed.
//
//   jobs_child <data folder> <workflow id> <count> <input image>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "studio-core/engines/comfy_launch.h"
#include "studio-core/host/dispatch.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/jobs/job_execution.h"

using namespace tessarix;
using namespace tessarix::studio;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 5) return std::fprintf(stderr, "usage: jobs_child <data> <workflow> <count> <image>\n"), 2;
  fs::path data = argv[1];
  comfy_launch_settings().preferred_port = 0;
  job_timings().poll = std::chrono::milliseconds(40);
  job_timings().idle = std::chrono::milliseconds(20);
  StudioHost host(data / "studio", data / "studio/state/local-api.json", LocalApiSettings{}, std::nullopt, nullptr);
  auto studio = host.open();
  if (!studio.ok()) return std::fprintf(stderr, "%s\n", studio.error().chain().c_str()), 1;
  StudioDesk desk;
  json::Value args = json::Value::object();
  args["id"] = argv[2];
  args["inputs"] = json::Value{{"prompt", "a cat"}, {"overrides", {{"8.image", argv[4]}}}};
  for (int i = 0; i < std::atoi(argv[3]); ++i) {
    auto r = dispatch_studio_action(desk, host.local_api(), *studio, "queue", args);
    if (!r.ok()) return std::fprintf(stderr, "%s\n", r.error().chain().c_str()), 1;
    std::printf("%s\n", (*r)["id"].get<std::string>().c_str());
    std::fflush(stdout);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
