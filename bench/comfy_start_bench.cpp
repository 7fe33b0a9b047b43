// `start_comfy` against the Python stand-in of ComfyUI, started as a real
// process: the reply time, the stand-in's own start-up (from its process
// start to listening, as it reports it) and the studio's share (the
// difference), per start, each in the same run.
//   comfy_start_bench [starts]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/stats.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/store.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/temp_dir.h"

using namespace tessarix;
using namespace tessarix::studio;
using Clock = std::chrono::steady_clock;


using tessarix::bench::spread;
using tessarix::bench::min_median_max;

int main(int argc, char** argv) {
  int starts = argc > 1 ? std::atoi(argv[1]) : 20;
  testkit::TempDir scratch;
  auto store = StudioStore::open(scratch / "studio");
  if (!store.ok()) {
    std::fprintf(stderr, "open: %s\n", store.error().chain().c_str());
    return 1;
  }
  Studio studio(std::move(store).value(), nullptr);
  fs::path root = fakes::lay_out_fake_comfyui(scratch / "ComfyUI");
  RuntimeSpec runtime{"bench", root, fakes::fake_comfyui_python(root), "fake", false};
  if (!put_record(studio.store(), kRuntimeActiveKind, kEngineComfy, runtime, write_runtime_spec).ok()) return 1;
  comfy_launch_settings().preferred_port = 0;

  std::vector<double> total, own, share;
  for (int i = 0; i < starts; ++i) {
    auto t0 = Clock::now();
    auto stats = start_comfyui(studio, false);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!stats.ok()) {
      std::fprintf(stderr, "start: %s\n", stats.error().chain().c_str());
      return 1;
    }
    const auto& fake = (*stats)["fake"];
    double startup = (fake["listening"].get<double>() - fake["process_started"].get<double>()) * 1000;
    total.push_back(ms);
    own.push_back(startup);
    share.push_back(ms - startup);
    if (!stop_engine(studio, kEngineComfy).ok()) return 1;
  }
  std::printf("start_comfy x%d, min/median/max:\n", starts);
  std::printf("  reply time of start_comfy            %s ms\n", min_median_max(spread(total)).c_str());
  std::printf("  baseline: the stand-in's own start-up %s ms\n", min_median_max(spread(own)).c_str());
  std::printf("  the studio's share (reply - start-up) %s ms\n", min_median_max(spread(share)).c_str());
  return 0;
}
