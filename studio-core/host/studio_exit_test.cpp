// The process's exit with the studio open: every thread the studio started
// has ended before `main` returns, whether the job runner idles or runs a
// job on ComfyUI, so none is left using the statics exit destroys.
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "studio-core/processes/engine_process.h"
#include "studio-core/store/roots.h"
#include "studio-core/testing/comfy_studio.h"
#include "studio-core/workflows/api_graph.h"
#include "tests/testkit/programs.h"

namespace tessarix::studio {
namespace {

using testing::ComfyStudio;

struct ExitCase {
  const char* name;
  int jobs;  // queued; the last one is running on the stalled ComfyUI at exit
  int runs;
};

TEST(StudioExit, NoThreadOfTheStudioOutlivesMain) {
  const fs::path child = testkit::built_program("jobs_child");
  ASSERT_FALSE(child.empty());
  for (const ExitCase& c : {ExitCase{"idle", 0, 20}, ExitCase{"running", 1, 4}}) {
    SCOPED_TRACE(c.name);
    // Idle, no runtime is recorded: the autostart is still waiting at exit.
    ComfyStudio s{{{"stall", true}}, c.jobs > 0};
    Workflow w;
    w.id = "local-t2i";
    w.name = "t2i";
    w.revision = "r1";
    w.graph = deserialize_api_graph(json::Value::parse(fakes::kFakeTextToImageGraph)).value();
    w.graph["8"] = Node{"LoadImage", {{"image", "in.png"}}};
    ASSERT_TRUE(put_record(s.store(), "workflow", w.id, w, write_workflow).ok());
    auto roots = load_roots(s.store()).value();
    testkit::write_file(roots.models / "views" / "comfyui" / "checkpoints" / "tiny.safetensors", "w");
    testkit::write_file(s.scratch / "in" / "cat.png", "not really a picture");

    platform::ProcessOptions o;
    o.program = child;
    o.args = {s.scratch.path().string(), w.id, std::to_string(c.jobs), (s.scratch / "in" / "cat.png").string(), "exit"};
    platform::RunLimits limits;
    limits.timeout = std::chrono::seconds(60);
    for (int i = 0; i < c.runs; ++i) {
      auto run = platform::run_process(o, limits);
      ASSERT_TRUE(run.ok()) << run.error().chain();
      ASSERT_TRUE(run->status) << "the child did not end: " << run->err;
      EXPECT_TRUE(run->status->success()) << "run " << i << " ended with " << run->status->code << ": " << run->err;
      EXPECT_EQ(end_left_engines(s.dir()).size(), 0u) << "the exit ends the studio's ComfyUI";
      if (!run->status->success()) break;
    }
  }
}

}  // namespace
}  // namespace tessarix::studio
