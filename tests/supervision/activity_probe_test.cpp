// Whether the worker leaves the machine to the studio, asked of the real
// worker in each of its states.
#include "src/agent/markers.h"
#include "tests/supervision/live_worker.h"

namespace tessarix::supervision {
namespace {

// "free", "busy" or the probe's message.
std::string probe(DesktopAgent& agent) {
  auto free = agent.probe_worker_activity();
  if (!free.ok()) return free.error().text();
  return *free ? "free" : "busy";
}

TEST_F(SupervisedWorker, ActivityProbeThroughTheWorkersStates) {
  // Another supervisor on the same folder tracks no child: it sees the
  // worker only through its lock, as after a restart of the desktop.
  auto other = make_agent();
  EXPECT_EQ(probe(*agent), "free") << "nothing runs, and no paused marker";

  bind_and_register();
  EXPECT_EQ(probe(*agent), "free") << "running, paused, no attempt";
  EXPECT_EQ(probe(*other), "free");

  share();
  EXPECT_EQ(probe(*agent), "busy") << "running and sharing, idle";
  EXPECT_EQ(probe(*other), "busy");

  comfy.hold(true);
  platform.queue_job(FakePlatform::job("a1", FakeComfy::sample_prompt(), "9"));
  ASSERT_TRUE(eventually([&] { return disk_phase() == "submitted"; }));
  EXPECT_EQ(probe(*agent), "busy") << "sharing with a job on ComfyUI";
  ASSERT_TRUE(desktop_agent::commands::set_sharing(*agent, false).ok());
  EXPECT_EQ(probe(*agent), "busy") << "paused, but the job still runs";
  EXPECT_EQ(probe(*other), "busy");

  // The platform gives the attempt to someone else: the worker keeps only
  // a detached record until ComfyUI is done with the prompt.
  platform.bump_generation("a1");
  ASSERT_TRUE(eventually([&] { return disk_phase() == "detached"; }));
  EXPECT_EQ(probe(*agent), "free") << "paused with a detached attempt";
  EXPECT_EQ(probe(*other), "free");
  comfy.release();
  ASSERT_TRUE(eventually([&] { return disk_phase().empty(); }));
  EXPECT_EQ(platform.completion_count("a1"), 0);

  auto stopped = desktop_agent::commands::stop_agent(*agent);
  ASSERT_TRUE(stopped.ok()) << stopped.error().chain();
  EXPECT_EQ(probe(*agent), "free");
  ASSERT_TRUE(desktop_agent::remove_marker(state_dir() / "paused", false).ok());
  EXPECT_EQ(probe(*agent), "free") << "stopped, with sharing on";
}

}  // namespace
}  // namespace tessarix::supervision
