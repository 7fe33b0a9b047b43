// A child process for the job tests: opens the studio on a data folder,
// queues jobs of one workflow through the action dispatcher and keeps
// running them until it is killed (the kill-and-reopen tests).
//
// With `exit` it instead returns from `main` once its last job runs (at
// once when it queued none), with the studio's background work under way.
// At exit, after `main`'s locals and the statics made while it ran are
// gone, it checks that no other thread of the process is left: such a
// thread would be using what exit is destroying. Exit code 3 says one was.
//
//   jobs_child <data folder> <workflow id> <count> <input image> [exit]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "studio-core/engines/comfy_launch.h"
#include "studio-core/host/dispatch.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_status.h"

using namespace tessarix;
using namespace tessarix::studio;
namespace fs = std::filesystem;

namespace {

// The names of the process's threads other than the main one.
std::string other_threads() {
  std::string names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == std::to_string(::getpid())) continue;
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    names += " " + task.path().filename().string() + ":" + comm;
  }
  return names;
}

void check_no_thread_left() {
  // A joined thread can linger in the task list for a moment after its join.
  std::string left;
  for (int i = 0; i < 30; ++i) {
    left = other_threads();
    if (left.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "threads outlived main:%s\n", left.c_str());
  std::fflush(stderr);
  ::_exit(3);
}

bool wait_running(Studio& studio, const std::string& id) {
  for (int i = 0; i < 600; ++i) {
    auto job = load_job(studio, id);
    if (job.ok() && job->status == "running") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool exit_early = argc == 6 && std::string(argv[5]) == "exit";
  if (argc != 5 && !exit_early)
    return std::fprintf(stderr, "usage: jobs_child <data> <workflow> <count> <image> [exit]\n"), 2;
  // First registered, so it runs after what main made is destroyed.
  if (exit_early) std::atexit(check_no_thread_left);
  fs::path data = argv[1];
  comfy_launch_settings().preferred_port = 0;
  job_timings().poll = std::chrono::milliseconds(40);
  // Before an early exit, long enough that an idle runner nobody wakes is
  // still waiting when `main` returns.
  job_timings().idle = exit_early ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(20);
  StudioHost host(data / "studio", data / "studio/state/local-api.json", LocalApiSettings{}, std::nullopt, nullptr);
  auto studio = host.open();
  if (!studio.ok()) return std::fprintf(stderr, "%s\n", studio.error().chain().c_str()), 1;
  StudioDesk desk;
  json::Value args = json::Value::object();
  args["id"] = argv[2];
  args["inputs"] = json::Value{{"prompt", "a cat"}, {"overrides", {{"8.image", argv[4]}}}};
  std::string last;
  for (int i = 0; i < std::atoi(argv[3]); ++i) {
    auto r = dispatch_studio_action(desk, host.local_api(), *studio, "queue", args);
    if (!r.ok()) return std::fprintf(stderr, "%s\n", r.error().chain().c_str()), 1;
    last = (*r)["id"].get<std::string>();
    std::printf("%s\n", last.c_str());
    std::fflush(stdout);
  }
  if (!exit_early) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!last.empty() && !wait_running(**studio, last)) return std::fprintf(stderr, "the job never ran\n"), 1;
  return 0;
}
