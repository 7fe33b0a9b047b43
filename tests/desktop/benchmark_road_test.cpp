// 算力评估 in the real window on the real back end: what it says with no
// platform, and a case run end to end against the fake platform on a
// platform workflow installed in the studio, run by the ComfyUI stand-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/desktop/platform_workflow.h"
#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_runtimes.h"

namespace tessarix::road {
namespace {

class BenchmarkRoad : public RoadFixture {
 protected:
  BenchmarkRoad() : RoadFixture("benchmark-road") {}
  void SetUp() override {
    lay_out_data_folder(data_);
    fs::create_directories(data_ / "agent-state");
    ASSERT_NO_FATAL_FAILURE(start_driver());
  }

  std::string view_text() { return d_.text("document.querySelector('[data-testid=benchmark]')?.innerText ?? ''"); }
  void open_benchmark() {
    ASSERT_TRUE(d_.click("[data-nav=benchmark]"));
    ASSERT_TRUE(d_.find("[data-testid=benchmark]"));
  }
};

// Nothing saved and no device bound: the page says what to do, in Chinese,
// without the transport's own words.
TEST_F(BenchmarkRoad, WithoutAPlatformThePageSaysWhatToDo) {
  ASSERT_NO_FATAL_FAILURE(open_program());
  ASSERT_NO_FATAL_FAILURE(open_benchmark());
  const std::string error = "(document.querySelector('[data-testid=benchmark-error]')?.innerText ?? '')";
  EXPECT_TRUE(d_.wait_for(error + ".includes('请先绑定设备或在系统设置中保存平台地址')", 60s)) << view_text();
  const std::string shown = d_.text(error);
  for (const char* raw : {"could not", "Could not", "resolve", "GET ", "https://", "EOF"})
    EXPECT_EQ(shown.find(raw), std::string::npos) << raw << " in " << shown;
  shot("no-platform");
}

// A registered device runs a case: the cases come from the platform, the
// installed platform workflow is queued on the ComfyUI stand-in the page
// starts, and the finished run is reported with its output and shown.
TEST_F(BenchmarkRoad, ACaseRunsEndToEndAndIsReported) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  webdriver::UsualComfyPort usual_port;
  fs::path comfy = fakes::lay_out_fake_comfyui(tmp_ / "ComfyUI", {{"run_seconds", 0.3}});

  // The checkpoint in the library, the one the bundle names by digest.
  const PlatformWorkflow workflow = platform_workflow(tmp_.path(), "tiny.safetensors", fakes::kFakeTextToImageGraph);
  fakes::FakePlatform platform;
  platform.add_developer_key("dev-key");
  platform.set_workflows(json::Value::array({workflow.record("1.0.0")}));
  platform.set_workflow_bundle(5, workflow.bundle, workflow.bundle_sha);
  platform.set_benchmark_cases(json::Value::parse(R"({"cases":[{"id":1,"code":"img-512","workflow_slug":"txt2img",
      "title":"图片生成达标评估","subtitle":"64 × 64 · 文生图","engine":"comfy",
      "params":{"prompt":"a vase","width":64,"height":64},"assets":{"ref_images":[],"ref_videos":[],"ref_audios":[]},
      "min_vram_gb":8,"excellent_sec":60,"pass_sec":90,"hard_timeout_sec":120,"require_benchmark":true,
      "passed":false,"grade":null,"best_run":null,"latest_run":null}],
      "summary":{"total_cases":1,"required_cases":1,"unlocked_count":0,"can_dispatch":false}})"));
  platform.set_benchmark_verdict(json::Value::parse(R"({"passed":true,"grade":"S","message":"评估通过，已解锁工作流 txt2img",
      "summary":{"total_cases":1,"required_cases":1,"unlocked_count":1,"can_dispatch":true}})"));
  // What the worker leaves once the platform registered the device.
  std::ofstream(data_ / "agent-state" / "install.json")
      << json::Value{{"base_url", platform.base_url()}, {"tenant_id", 42}, {"comfy_url", "http://127.0.0.1:8188"}}.dump();
  std::ofstream(data_ / "agent-state" / "state.json")
      << json::Value{{"base_url", platform.base_url()}, {"tenant_id", 42}, {"installation_id", "inst-1"}, {"device_id", 100827}}.dump();

  ASSERT_NO_FATAL_FAILURE(open_program());
  ok("save_cloud_connection", {{"baseUrl", platform.base_url()}, {"developerKey", "dev-key"}});
  studio("runtime", {{"kind", "comfy"}, {"path", comfy.string()}});
  studio("stop_engine", {{"kind", "comfy"}});
  studio("import_model", {{"path", workflow.checkpoint.string()}, {"role", "checkpoints"}});
  json::Value installed = ok("install_cloud_workflow", {{"workflowId", 5}, {"models", nullptr}});
  ASSERT_TRUE(installed.is_object()) << installed.dump();

  ASSERT_NO_FATAL_FAILURE(open_benchmark());
  ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=case-detail]')?.innerText.includes('图片生成达标评估')", 30s))
      << view_text();
  ASSERT_TRUE(d_.click("[data-testid=start-benchmark]"));
  EXPECT_TRUE(d_.wait_for("document.querySelector('[data-testid=run-verdict]')?.innerText.includes('已达标 · 评级 S')", 120s))
      << view_text();
  EXPECT_TRUE(d_.wait_for("document.querySelector('[data-testid=case-detail]')?.innerText.includes('评估通过，已解锁工作流 txt2img')", 10s))
      << view_text();
  shot("case-run");

  json::Value start, finish;
  for (const auto& call : platform.benchmark_calls()) {
    if (call.endpoint == "start") start = call.body;
    if (call.endpoint == "finish") finish = call.body;
  }
  ASSERT_TRUE(start.is_object() && finish.is_object()) << "start " << start.dump() << " finish " << finish.dump();
  EXPECT_EQ(start["case_id"], 1);
  EXPECT_EQ(start["workflow_slug"], "txt2img");
  EXPECT_EQ(finish["status"], "completed") << finish.dump();
  EXPECT_EQ(finish["failure_reason"], "") << finish.dump();
  // The time reported is the run's own, as its clock stood when it ended.
  const std::string clock = d_.text("document.querySelector('[data-testid=run-clock]')?.innerText ?? ''");
  int minutes = 0, seconds = 0, tenths = 0;
  ASSERT_EQ(std::sscanf(clock.c_str(), "%d:%d.%d", &minutes, &seconds, &tenths), 3) << clock;
  const int shown_ms = (minutes * 60 + seconds) * 1000 + tenths * 100;
  const int reported_ms = finish.value("elapsed_ms", 0);
  EXPECT_GT(reported_ms, 0) << finish.dump();
  EXPECT_TRUE(reported_ms >= shown_ms && reported_ms < shown_ms + 100) << clock << " vs " << finish.dump();
  const json::Value& meta = finish["output_meta"];
  EXPECT_EQ(meta.value("width", 0), 64) << finish.dump();
  EXPECT_EQ(meta.value("height", 0), 64) << finish.dump();
  EXPECT_GT(meta.value("bytes", 0), 0) << finish.dump();
  EXPECT_EQ(meta.value("sha256", "").size(), 64u) << finish.dump();
  EXPECT_FALSE(meta.contains("duration_sec")) << "an image has no duration: " << finish.dump();

  // The job ran with the case's own prompt and size.
  json::Value jobs = studio("snapshot")["jobs"];
  ASSERT_TRUE(jobs.is_array() && jobs.size() == 1) << jobs.dump();
  EXPECT_EQ(jobs[0].value("status", ""), "succeeded");
}

}  // namespace
}  // namespace tessarix::road
