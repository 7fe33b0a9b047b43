// Live progress of a real platform job: the worker runs it on the fake
// ComfyUI, the desktop follows ComfyUI's websocket for its prompt.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/supervision/live_worker.h"

namespace tessarix::supervision {
namespace {

// The status command's progress, as the front end receives it.
std::string shown_progress(DesktopAgent& agent, std::string* phase = nullptr) {
  auto status = desktop_agent::commands::get_agent_status(agent);
  if (!status.ok()) return "error: " + status.error().text();
  if (phase) {
    // No active attempt makes phase the empty string. The error return above leaves phase as it
    // was, so a loop that waits for it to change goes on polling.
    const auto& a = (*status)["active_attempt"];
    *phase = a.is_null() ? "" : a["phase"].get<std::string>();
  }
  return (*status)["progress"].dump();
}

TEST_F(SupervisedWorker, ProgressFollowsTheJobsPromptOnComfysSocket) {
  bind_and_register();
  share();
  // A run slow enough for a status poll to see every step.
  comfy.set_pace(300ms);
  // The prompt stays put until release(), so the monitor's socket can be open before the first
  // step; otherwise early steps could pass unseen.
  comfy.hold(true);
  platform.queue_job(FakePlatform::job("a1", FakeComfy::sample_prompt(), "9"));

  std::string prompt_id;
  ASSERT_TRUE(eventually([&] {
    auto s = agent->status_with_progress();
    if (!s.ok() || !s->active_attempt || s->active_attempt->phase != "submitted") return false;
    prompt_id = s->active_attempt->prompt_id.value_or("");
    return true;
  })) << "the worker submits the job";
  ASSERT_FALSE(prompt_id.empty());
  auto monitor_sockets = [&] {
    auto opened = comfy.server().requests_to("/ws");
    // A reconnect would be a second request with the same clientId, which the count at the end of
    // the test rules out.
    return std::count_if(opened.begin(), opened.end(),
                         [&](const auto& r) { return r.query == "clientId=" + prompt_id; });
  };
  ASSERT_TRUE(eventually([&] { return monitor_sockets() == 1; })) << "the monitor opens the prompt's socket";
  EXPECT_EQ(shown_progress(*agent), "null") << "the prompt has not started";

  comfy.release();
  std::vector<std::string> seen;
  std::string phase = "submitted";
  ASSERT_TRUE(eventually(
      [&] {
        // Phase and progress come out of the same status reply, so the pass that sees the phase
        // change also records the progress shown with it.
        std::string p = shown_progress(*agent, &phase);
        // Only changes are kept: a 20 ms poll meets a 300 ms step many times, yet the step fills
        // one entry.
        if (seen.empty() || seen.back() != p) seen.push_back(p);
        return phase != "submitted";
      },
      20s, 20ms));
  EXPECT_EQ(shown_progress(*agent), "null") << "an upload or a finished job shows no progress";

  // The texts are compared whole, so absent fields count too: the first entry has no total_nodes,
  // and only the last one has completed_nodes.
  const std::vector<std::string> expected = {
      R"({"node":"","current":0,"total":0,"stage":"推理管线准备中"})",
      R"({"node":"3","current":0,"total":1,"stage":"采样推理中","total_nodes":1})",
      R"({"node":"3","current":1,"total":3,"stage":"采样推理中","total_nodes":1})",
      R"({"node":"3","current":2,"total":3,"stage":"采样推理中","total_nodes":1})",
      R"({"node":"3","current":3,"total":3,"stage":"采样推理中","total_nodes":1})",
      R"({"node":"9","current":0,"total":1,"stage":"采样推理中","completed_nodes":1,"total_nodes":2})",
  };
  std::string trace;
  for (const auto& s : seen) trace += s + "\n";
  auto at = seen.begin();
  for (const auto& want : expected) {
    // The search goes on from the last match, so other entries may lie between two wanted ones,
    // but a step seen earlier cannot stand in for a later one.
    at = std::find(at, seen.end(), want);
    ASSERT_NE(at, seen.end()) << "missing, or out of order: " << want << "\nseen:\n" << trace;
  }
  EXPECT_EQ(seen.back(), "null") << trace;
  EXPECT_EQ(monitor_sockets(), 1) << "one connection followed the whole prompt";
  ASSERT_TRUE(eventually([&] { return platform.completion_count("a1") == 1; }));
}

TEST_F(SupervisedWorker, ProgressComesBackAfterComfyDropsTheSocket) {
  bind_and_register();
  share();
  comfy.set_pace(400ms);
  comfy.set_sampler_steps(8);
  platform.queue_job(FakePlatform::job("a1", FakeComfy::sample_prompt(), "9"));
  // The comparison is strict: sampling(0) needs at least one finished step, and with 3 steps seen
  // before the drop sampling(before) needs a fourth.
  auto sampling = [&](std::uint64_t after) {
    auto s = agent->status_with_progress();
    return s.ok() && s->progress && s->progress->node == "3" && s->progress->current > after;
  };
  ASSERT_TRUE(eventually([&] { return sampling(0); }, 20s, 20ms)) << "the monitor follows the sampler";
  // Read before the drop, this is the mark that the recovered progress has to pass.
  std::uint64_t before = agent->status_with_progress()->progress->current;

  comfy.drop_sockets();
  // The 10 ms poll is meant to catch the short gap before the reconnect fills the progress in
  // again.
  EXPECT_TRUE(eventually([&] { return !agent->status_with_progress()->progress; }, 2s, 10ms))
      << "a lost connection clears the progress";
  // ComfyUI greets the reconnecting client with its node but no prompt id;
  // the next step brings the progress back.
  EXPECT_TRUE(eventually([&] { return sampling(before); }, 5s, 20ms));
  // The first connection and one reconnect; a client that kept reconnecting would show more.
  EXPECT_EQ(comfy.server().requests_to("/ws").size(), 2u);
  ASSERT_TRUE(eventually([&] { return platform.completion_count("a1") == 1; }));
}

}  // namespace
}  // namespace tessarix::supervision
