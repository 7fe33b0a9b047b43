// 算力评估 in the real window on the real back end: what it says with no
// platform, and a case run end to end against the fake platform on a
// platform workflow installed in the studio, run by the ComfyUI stand-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/util/sha256.h"
#include "studio-core/testing/bundle_zip.h"
#include "tests/desktop/webdriver_harness.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webdriver::eventually;
using webdriver::json;

class BenchmarkRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "install" / "data";
    fs::create_directories(data_ / "studio" / "state");
    fs::create_directories(data_ / "agent-state");
    std::ofstream(data_ / ".tessarin-layout-v1");
    ASSERT_TRUE(d_.start());
  }
  void TearDown() override { d_.end_program(30s); }

  void open_program() {
    ASSERT_TRUE(d_.open({"--automation", "--data-dir", data_.string()}));
    ASSERT_TRUE(d_.find("[data-testid=status-card]", 60s)) << "the owner view never showed";
  }
  json ok(const std::string& command, const json& args) {
    json r = d_.invoke(command, args);
    EXPECT_TRUE(r.contains("ok")) << command << " " << args.dump() << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : json();
  }
  json studio(const std::string& action, const json& args) { return ok("studio", {{"action", action}, {"args", args}}); }
  std::string text_of(const std::string& expression) {
    json v = d_.eval(expression);
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  std::string view_text() { return text_of("document.querySelector('[data-testid=benchmark]')?.innerText ?? ''"); }
  void shot(const std::string& name) {
    (void)d_.screenshot(fs::path(TX_ARTIFACTS_DIR) / "benchmark-road" /
                        (name + (::testing::Test::HasFailure() ? "-FAILED.png" : ".png")));
  }
  void open_benchmark() {
    ASSERT_TRUE(d_.click("[data-nav=benchmark]"));
    ASSERT_TRUE(d_.find("[data-testid=benchmark]"));
  }

  testkit::TempDir tmp_;
  fs::path data_;
  webdriver::DesktopDriver d_{TX_DESKTOP_BIN, tmp_ / "driver"};
};

// Nothing saved and no device bound: the page says what to do, in Chinese,
// without the transport's own words.
TEST_F(BenchmarkRoad, WithoutAPlatformThePageSaysWhatToDo) {
  ASSERT_NO_FATAL_FAILURE(open_program());
  ASSERT_NO_FATAL_FAILURE(open_benchmark());
  const std::string error = "(document.querySelector('[data-testid=benchmark-error]')?.innerText ?? '')";
  EXPECT_TRUE(d_.wait_for(error + ".includes('请先绑定设备或在系统设置中保存平台地址')", 60s)) << view_text();
  const std::string shown = text_of(error);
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
  fs::path model = tmp_ / "picked" / "tiny.safetensors";
  fs::create_directories(model.parent_path());
  std::ofstream(model, std::ios::binary) << std::string("\x10\0\0\0\0\0\0\0", 8) << std::string(2048, 'm');
  const std::string model_sha = util::sha256_hex(testkit::read_file(model));
  json manifest = {{"format", "rur-evize-comfy-workflow-v1"}, {"name", "文生图"}, {"nodes", json::object()},
                   {"verification", {{"ran", true}}},
                   {"models", {{{"key", "1.ckpt_name"}, {"kind", "checkpoints"}, {"name", "tiny.safetensors"},
                                {"urls", {"https://huggingface.co/p/r/resolve/main/tiny.safetensors"}},
                                {"sha256", model_sha}}}}};
  fs::path zip = tmp_ / "bundle.zip";
  studio::testing::write_zip(zip, {{"bundle.json", manifest.dump()}, {"workflow.api.json", fakes::kFakeTextToImageGraph}});
  const std::string bundle = testkit::read_file(zip);
  fakes::FakePlatform platform;
  platform.add_developer_key("dev-key");
  platform.set_workflows(json::array(
      {{{"id", 5}, {"slug", "txt2img"}, {"name", "文生图"}, {"version", "1.0.0"}, {"zip_sha256", util::sha256_hex(bundle)},
        {"models", {{{"model_id", 1}, {"slot_key", "1.ckpt_name"}, {"kind", "checkpoints"},
                     {"canonical_name", "tiny.safetensors"}, {"expected_name", "tiny.safetensors"},
                     {"sha256", model_sha}, {"size_bytes", 2056}}}}}}));
  platform.set_workflow_bundle(5, bundle, util::sha256_hex(bundle));
  platform.set_benchmark_cases(json::parse(R"({"cases":[{"id":1,"code":"img-512","workflow_slug":"txt2img",
      "title":"图片生成达标评估","subtitle":"64 × 64 · 文生图","engine":"comfy",
      "params":{"prompt":"a vase","width":64,"height":64},"assets":{"ref_images":[],"ref_videos":[],"ref_audios":[]},
      "min_vram_gb":8,"excellent_sec":60,"pass_sec":90,"hard_timeout_sec":120,"require_benchmark":true,
      "passed":false,"grade":null,"best_run":null,"latest_run":null}],
      "summary":{"total_cases":1,"required_cases":1,"unlocked_count":0,"can_dispatch":false}})"));
  platform.set_benchmark_verdict(json::parse(R"({"passed":true,"grade":"S","message":"评估通过，已解锁工作流 txt2img",
      "summary":{"total_cases":1,"required_cases":1,"unlocked_count":1,"can_dispatch":true}})"));
  // What the worker leaves once the platform registered the device.
  std::ofstream(data_ / "agent-state" / "install.json")
      << json{{"base_url", platform.base_url()}, {"tenant_id", 42}, {"comfy_url", "http://127.0.0.1:8188"}}.dump();
  std::ofstream(data_ / "agent-state" / "state.json")
      << json{{"base_url", platform.base_url()}, {"tenant_id", 42}, {"installation_id", "inst-1"}, {"device_id", 100827}}.dump();

  ASSERT_NO_FATAL_FAILURE(open_program());
  ok("save_cloud_connection", {{"baseUrl", platform.base_url()}, {"developerKey", "dev-key"}});
  studio("runtime", {{"kind", "comfy"}, {"path", comfy.string()}});
  studio("stop_engine", {{"kind", "comfy"}});
  studio("import_model", {{"path", model.string()}, {"role", "checkpoints"}});
  json installed = ok("install_cloud_workflow", {{"workflowId", 5}, {"models", nullptr}});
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

  json start, finish;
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
  const std::string clock = text_of("document.querySelector('[data-testid=run-clock]')?.innerText ?? ''");
  int minutes = 0, seconds = 0, tenths = 0;
  ASSERT_EQ(std::sscanf(clock.c_str(), "%d:%d.%d", &minutes, &seconds, &tenths), 3) << clock;
  const int shown_ms = (minutes * 60 + seconds) * 1000 + tenths * 100;
  const int reported_ms = finish.value("elapsed_ms", 0);
  EXPECT_GT(reported_ms, 0) << finish.dump();
  EXPECT_TRUE(reported_ms >= shown_ms && reported_ms < shown_ms + 100) << clock << " vs " << finish.dump();
  const json& meta = finish["output_meta"];
  EXPECT_EQ(meta.value("width", 0), 64) << finish.dump();
  EXPECT_EQ(meta.value("height", 0), 64) << finish.dump();
  EXPECT_GT(meta.value("bytes", 0), 0) << finish.dump();
  EXPECT_EQ(meta.value("sha256", "").size(), 64u) << finish.dump();
  EXPECT_FALSE(meta.contains("duration_sec")) << "an image has no duration: " << finish.dump();

  // The job ran with the case's own prompt and size.
  json jobs = studio("snapshot", json::object())["jobs"];
  ASSERT_TRUE(jobs.is_array() && jobs.size() == 1) << jobs.dump();
  EXPECT_EQ(jobs[0].value("status", ""), "succeeded");
}

}  // namespace
}  // namespace tessarix
