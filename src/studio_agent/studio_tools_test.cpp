/*
 * Exercises the studio tasks and tools on a scratch studio from TurnFixture. The task tests call
 * the functions directly and look at the JSON. The tool tests run a whole turn in which a scripted
 * model asks for tools while a second thread plays the owner and answers the approvals; what
 * happened is then read from the turn's events. The last test lets a retry go through to a
 * finished run on a fake ComfyUI.
 */
#include "src/studio_agent/studio_tools.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core/json/reader.h"
#include "src/studio_agent/turn.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/testing/node_pack_testing.h"
#include "studio-core/workflows/workflow_store.h"
#include "tests/studio_agent_doubles/turn_fixture.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::studio_agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json::Value;
using testing::call_chunk;
using testing::text_chunk;
using testing::TurnFixture;

// A stored workflow whose graph loads `count` checkpoints the library lacks.
std::string workflow_missing(TurnFixture& f, int count) {
  // Node ids start at 1 and file names at 0: a count of 3 gives nodes "1" to "3" loading m0 to m2.
  // The count also names the scratch directory, so graphs of different sizes don't share one.
  Value graph = Value::object();
  for (int i = 0; i < count; ++i)
    graph[std::to_string(i + 1)] = {{"class_type", "CheckpointLoaderSimple"},
                                    {"inputs", {{"ckpt_name", "m" + std::to_string(i) + ".safetensors"}}}};
  return studio::testing::import_api_graph(*f.studio, f.scratch / ("wf" + std::to_string(count)), graph);
}

TEST(StudioTasks, ReadinessAndInspectionListWhatIsNotReady) {
  TurnFixture f;
  // 25 is above both list limits, so the answers must show the full count beside lists cut to 20
  // and 16.
  const std::string id = workflow_missing(f, 25);
  ASSERT_NE(id, "");
  auto ready = workflow_readiness_task(*f.studio, id);
  ASSERT_TRUE(ready.ok()) << ready.error().chain();
  EXPECT_EQ((*ready)["workflow_id"], id);
  EXPECT_EQ((*ready)["missing_count"], 25);
  ASSERT_EQ((*ready)["missing_resources"].size(), 20u);
  EXPECT_EQ((*ready)["missing_resources"][0]["name"], "m0.safetensors") << "in the analysis' order";
  EXPECT_TRUE((*ready)["missing_resources"][0].contains("can_save_download_link"));

  auto inspected = inspect_installation_task(*f.studio, id, studio::RunInputs{});
  ASSERT_TRUE(inspected.ok()) << inspected.error().chain();
  // Either shape of the answer is accepted, as the analysis decides whether there is a blocker.
  // With one, the files are counted but not listed.
  if (inspected->contains("blocker")) {
    EXPECT_EQ((*inspected)["runnable"], false);
    EXPECT_EQ((*inspected)["other_missing_files"], 25);
    EXPECT_FALSE(inspected->contains("missing_files"));
  } else {
    EXPECT_EQ((*inspected)["missing_file_count"], 25);
    EXPECT_EQ((*inspected)["missing_files"].size(), 16u);
  }

  EXPECT_EQ(workflow_readiness_task(*f.studio, "local-nope").error().text(), "找不到工作流");
}

TEST(StudioTasks, EngineStatusAndControl) {
  TurnFixture f;
  auto status = engine_status_task(*f.studio);
  ASSERT_TRUE(status.ok()) << status.error().chain();
  EXPECT_TRUE((*status)["engines"].is_object());
  EXPECT_EQ((*status)["jobs_count"], 0);
  EXPECT_TRUE(status->contains("runtimes"));
  EXPECT_TRUE(status->contains("hardware"));

  // This test never started tela, and the stop still answers with success. Comparing the written
  // text also shows that the answer has no further keys.
  EXPECT_EQ(json::write(control_engine_task(*f.studio, "stop", "tela").value()), R"({"kind":"tela","stopped":true})");
  // The kind plays no part in detection, so "tela" is as good as "comfy" here.
  EXPECT_EQ(control_engine_task(*f.studio, "detect_comfy", "tela").value(), nullptr) << "nothing to find here";
  auto restart = control_engine_task(*f.studio, "restart", "comfy");
  EXPECT_FALSE(restart.ok()) << "no ComfyUI to start; the stop half's outcome is not reported";
}

// A turn that follows up an install, with the owner answering every question.
struct FollowUpTurn {
  // The order of the members matters: the turn is built from the fixture and the claimed run, and
  // being declared after them it is destroyed first. The thread is started in the constructor's
  // body, when `done` and `allow` already have their values.
  TurnFixture f;
  std::optional<RunGuard> claim;
  std::unique_ptr<TurnContext> turn;
  std::thread answerer;
  std::atomic<bool> done{false};
  // To be changed before the turn runs, since the answerer thread reads it without a lock when a
  // request appears.
  bool allow = true;

  FollowUpTurn() {
    claim.emplace(f.agent.claim_session_run("8c1d2e3f-0000-4000-8000-000000000001").value());
    turn = std::make_unique<TurnContext>(
        f.turn_context(claim->run(), f.endpoint(), {Value{{"type", "user"}, {"text", "再试一次"}}}));
    // The studio holds no workflow with this id, so a test that needs a real one replaces the
    // follow-up.
    turn->follow_up = InstallationFollowUp{"local-wf", "示例工作流", {}};
    // The test's own thread is inside run_internal_turn while an approval is pending, so the
    // answer has to come from another one.
    answerer = std::thread([this] {
      std::set<std::string> answered;
      while (!done) {
        for (const auto& e : f.live("approval")) {
          std::string request = e["request"].get<std::string>();
          // The same approval can show up again on a later pass, and the set makes sure that each
          // request is answered once.
          if (answered.insert(request).second)
            (void)f.agent.approve(turn->session(), request, allow);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~FollowUpTurn() {
    // The loop ends on this flag alone, so it must be set before the join. Joining in the
    // destructor's body keeps the fixture and the turn alive until the thread has stopped using
    // them.
    done = true;
    answerer.join();
  }
  // Results come in the order of the events, so with one call per scripted reply results[0]
  // belongs to the first call.
  std::vector<Value> results() {
    std::vector<Value> out;
    for (const auto& e : turn->events())
      if (e.value("type", "") == "tool_result") out.push_back(e["result"]);
    return out;
  }
};

TEST(StudioTools, RetryInstallationAsksOnceAPerTurnAndWaitsForAnIdleWorker) {
  FollowUpTurn t;
  // Two replies ask for the retry and the third is plain text, with which the turn ends.
  t.f.settings({{"script",
                 {{{"chunks", {call_chunk("r1", "retry_installation", Value::object())}}},
                  {{"chunks", {call_chunk("r2", "retry_installation", Value::object())}}},
                  {{"chunks", {text_chunk("接单服务占用中")}}}}}});
  t.turn->worker.busy_state = [] { return Status(Error("当前已开启自动接单，请先在「工作台」点击「暂停接单」后再运行本地创作。")); };
  auto status = run_internal_turn(*t.turn, SessionPermission::auto_studio, false);
  ASSERT_TRUE(status.ok()) << status.error().chain();
  auto results = t.results();
  ASSERT_EQ(results.size(), 2u);
  // The first call is approved and then stops at the busy check; the second stops at the turn's
  // retry flag, before a question could be asked. That is why two calls leave one approval and no
  // install_start.
  EXPECT_EQ(results[0]["error"], "当前已开启自动接单，请先在「工作台」点击「暂停接单」后再运行本地创作。");
  EXPECT_EQ(results[1]["error"], "本轮已经处理过重试请求，请根据结果回复");
  int approvals = 0, starts = 0;
  for (const auto& e : t.turn->events()) {
    approvals += e.value("type", "") == "approval";
    starts += e.value("type", "") == "install_start";
  }
  EXPECT_EQ(approvals, 1) << "retry_installation asks even in auto_studio";
  EXPECT_EQ(starts, 0);
  // The pending trial is cleared right after the approval and before the busy check, so it stays
  // cleared although no install began.
  EXPECT_EQ(t.f.studio->store().get("workflow-pending-trial", t.turn->session()).value(), "null");

  // The system prompt carries the installation section with its data.
  auto requests = t.f.requests();
  ASSERT_FALSE(requests.empty());
  // The first request went out before either retry was called, so its installation record shows no
  // outcome and no steps.
  const std::string system = requests[0]["body"]["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("以下是安装记录数据：{\"outcome\":null,\"reason\":\"\",\"recent_steps\":[],\"title\":\"示例工作流\","
                        "\"workflow_id\":\"local-wf\"}"),
            std::string::npos)
      << system;
  EXPECT_EQ(requests[0]["body"]["tools"][0]["function"]["name"], "inspect_installation");
  EXPECT_EQ(requests[0]["body"]["tools"][1]["function"]["name"], "retry_installation");
}

TEST(StudioTools, ARefusedRetryAndAnInspection) {
  FollowUpTurn t;
  t.allow = false;
  t.f.settings({{"script",
                 {{{"chunks", {call_chunk("r1", "retry_installation", Value::object())}}},
                  {{"chunks", {call_chunk("i1", "inspect_installation", Value::object())}}},
                  {{"chunks", {text_chunk("好")}}}}}});
  auto status = run_internal_turn(*t.turn, SessionPermission::confirm, false);
  ASSERT_TRUE(status.ok()) << status.error().chain();
  auto results = t.results();
  ASSERT_EQ(results.size(), 2u);
  // A refusal becomes the call's result instead of ending the turn, so the model can go on to the
  // inspection.
  EXPECT_EQ(results[0]["error"], "机主未批准重新安装");
  EXPECT_EQ(results[1]["ok"], false) << "the follow-up names a workflow the studio does not hold";
  EXPECT_EQ(results[1]["error"], "找不到工作流");
}

TEST(StudioTools, RetryInstallationRunsTheTrialOnComfyUI) {
  FollowUpTurn t;
  // The timings are shared state, so a copy is kept and put back once the turn is over. The
  // shorter waits keep the trial quick.
  const auto saved = studio::job_timings();
  studio::job_timings().poll = 40ms;
  studio::job_timings().idle = 20ms;
  auto& studio = *t.f.studio;
  const fs::path root = fakes::lay_out_fake_comfyui(t.f.scratch / "ComfyUI");
  const studio::RuntimeSpec runtime{"comfy-1", root, fakes::fake_comfyui_python(root), "0.3.99", false};
  // The runtime is stored twice: here under its own id among the ComfyUI runtimes, and below under
  // the engine's name as the active one.
  ASSERT_TRUE(studio::put_record(studio.store(), studio::runtime_kind(studio::kEngineComfy), runtime.id, runtime,
                                 studio::write_runtime_spec)
                  .ok());
  ASSERT_TRUE(
      studio::put_record(studio.store(), studio::kRuntimeActiveKind, studio::kEngineComfy, runtime, studio::write_runtime_spec)
          .ok());
  const fs::path model = t.f.scratch / "incoming" / "tiny.safetensors";
  studio::testing::write_file(model, testkit::tiny_safetensors(4000, 'w'));
  ASSERT_TRUE(studio::import_model(studio, model, "checkpoints").ok());
  studio::testing::write_file(t.f.scratch / "wf" / "workflow.json", fakes::kFakeTextToImageGraph);
  auto w = studio::import_workflow_file(studio, t.f.scratch / "wf" / "workflow.json");
  ASSERT_TRUE(w.ok()) << w.error().chain();
  // The retry takes its workflow from the follow-up, not from the call, whose arguments are empty.
  // The id must therefore be the one the import has just given out.
  t.turn->follow_up = InstallationFollowUp{w->id, "文生图", {}};

  // Starting ComfyUI for the trial may stop the local model, so the turn
  // talks to a remote one.
  Value script = Value::array({Value{{"chunks", Value::array({call_chunk("r1", "retry_installation", Value::object())})}}});
  fakes::FakeLlamaServer remote(t.f.scratch / "remote", {{"script", script}, {"chunks", Value::array({text_chunk("跑通了")})}});
  t.turn->use_remote = true;
  t.turn->endpoint = {remote.base_url(), "remote-model", ""};
  auto status = run_internal_turn(*t.turn, SessionPermission::confirm, false);
  studio::job_timings() = saved;
  ASSERT_TRUE(status.ok()) << status.error().chain();
  auto results = t.results();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]["ok"], true) << results[0];
  EXPECT_EQ(results[0]["value"]["outputs"], 1);
  std::vector<std::string> types;
  for (const auto& e : t.turn->events()) {
    // Other events of the turn, such as the approval and the tool result, are left out so that
    // positions can be checked among the install events alone.
    const std::string type = e.value("type", "");
    if (type.starts_with("install_")) types.push_back(type);
  }
  // Start, result and end make three at least. The assertion also guards the index below, since
  // types.size() - 2 would wrap round on a shorter list.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "install_start");
  EXPECT_EQ(types[types.size() - 2], "install_result");
  EXPECT_EQ(types.back(), "install_end");
  EXPECT_NE(std::find(types.begin(), types.end(), "install_progress"), types.end()) << "progress reaches the turn";
  // The install's events lie within the turn's step, so the step's own end still comes last.
  EXPECT_EQ(t.turn->events().back().value("type", ""), "step_end");
  EXPECT_FALSE(studio.install_hold.load()) << "the workflow flag is free again";
}

}  // namespace
}  // namespace tessarix::studio_agent
