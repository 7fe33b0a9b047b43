// The benchmark page's replies, recorded from the real command router with
// a registered device against the fake platform: the cases, a run's start,
// the studio job it queues on the ComfyUI stand-in, the finish the page
// reports and a subscription. Three runs: an image, an audio output
// converted to WAV with its length, and a job whose result could not be
// archived. The benchmark pushes no event of its own; the page follows the
// job by snapshot.
//
// Re-record with the other replies:
//   TESSARIX_RECORD=1 ctest --test-dir build -R contract_replies
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/fs/atomic_write.h"
#include "platform/process/process.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/api_graph.h"
#include "tests/contract/quick_jobs.h"
#include "tests/contract/recorder.h"
#include "tests/desktop_doubles/studio_desktop_fixture.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::contract {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;

// The audio graph: a latent of a second decoded and saved.
constexpr const char* kAudioGraph = R"({
  "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "tiny.safetensors"}},
  "2": {"class_type": "EmptyLatentAudio", "inputs": {"seconds": 1.0}},
  "3": {"class_type": "VAEDecodeAudio", "inputs": {"samples": ["2", 0], "vae": ["1", 2]}},
  "4": {"class_type": "SaveAudio", "inputs": {"audio": ["3", 0], "filename_prefix": "a"}}})";

struct BenchmarkReplies : QuickJobs {
  testkit::TempDir dir;
  Normaliser norm{dir.path().string()};
  desktop::testing::Desktop desktop{dir / "desktop"};
  fakes::FakePlatform platform;
  fs::path comfy;

  ~BenchmarkReplies() override {
    desktop.host->shutdown();
    desktop.app.wait_tasks();
  }

  // Any command as the page's bridge sends it: the reply or {"error": text}.
  ojson call(const std::string& command, njson args) { return route_call(desktop.app, command, std::move(args)); }
  ojson studio(const std::string& action, njson args = njson::object()) {
    return call("studio", {{"action", action}, {"args", std::move(args)}});
  }
  ojson record(const std::string& folder, const std::string& state, const ojson& reply) {
    return record_reply(norm, folder, state, reply);
  }

  // The device as the worker leaves it once registered, the platform's
  // address saved, the stand-in as the studio's ComfyUI with both workflows.
  void SetUp() override {
    if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
    const fs::path worker = desktop.worker();
    testkit::write_file(worker / "install.json", njson{{"base_url", platform.base_url()}, {"tenant_id", 42},
                                                       {"comfy_url", "http://127.0.0.1:8188"}}.dump());
    testkit::write_file(worker / "state.json", njson{{"base_url", platform.base_url()}, {"tenant_id", 42},
                                                     {"installation_id", "inst-1"}, {"device_id", 100827}}.dump());
    ASSERT_TRUE(tessarix::fs::write_file_atomic(worker / "desktop-cloud.json",
                                                njson{{"base_url", platform.base_url()}}.dump()).ok());
    desktop.app.states().manage(std::make_shared<desktop::MachineIdentity>(
        desktop::MachineIdentity{"machine-hash-1", "演示设备", "演示独立显卡 24GB", "Debian"}));
    platform.set_benchmark_cases(njson::parse(R"({"cases":[
      {"id":1,"code":"img-512","workflow_slug":"local-t2i","title":"图片生成达标评估","subtitle":"64 × 64 · 文生图",
       "engine":"comfy","params":{"prompt":"a vase","width":64,"height":64},
       "assets":{"ref_images":[],"ref_videos":[],"ref_audios":[]},"min_vram_gb":8,"excellent_sec":20,"pass_sec":60,
       "hard_timeout_sec":120,"require_benchmark":true,"passed":false,"grade":null,"best_run":null,"latest_run":null},
      {"id":2,"code":"aud-1","workflow_slug":"local-audio","title":"音频生成评估","subtitle":"1 秒 · 音频",
       "engine":"comfy","params":{"prompt":"calm piano"},"assets":{"ref_images":[],"ref_videos":[],"ref_audios":[]},
       "min_vram_gb":8,"excellent_sec":20,"pass_sec":60,"hard_timeout_sec":120,"require_benchmark":false,
       "passed":true,"grade":"A","best_run":{"run_no":"R-0","elapsed_ms":31000,"grade":"A"},
       "latest_run":{"run_no":"R-0","elapsed_ms":31000,"grade":"A"}}],
      "summary":{"total_cases":2,"required_cases":1,"unlocked_count":1,"unlocked_slugs":["local-audio"],"can_dispatch":true}})"));
    platform.set_benchmark_verdict(njson::parse(R"({"passed":true,"grade":"S","message":"评估通过",
      "summary":{"total_cases":2,"required_cases":1,"unlocked_count":2,"unlocked_slugs":["local-t2i","local-audio"],
                 "can_dispatch":true}})"));

    comfy = fakes::lay_out_fake_comfyui(dir / "ComfyUI");
    auto opened = desktop.host->open();
    ASSERT_TRUE(opened.ok());
    auto& store = (*opened)->store();
    // The runtime's own interpreter exports audio, as ComfyUI's does.
    if (const fs::path python = fakes::python_with_av(); !python.empty()) {
      std::error_code ec;
      fs::remove(fakes::fake_comfyui_python(comfy), ec);
      fs::create_symlink(python, fakes::fake_comfyui_python(comfy), ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    desktop::testing::use_fake_comfyui(store, comfy);
    for (auto [id, name, graph] : {std::tuple{"local-t2i", "文生图", fakes::kFakeTextToImageGraph},
                                   std::tuple{"local-audio", "音频", kAudioGraph}}) {
      studio::Workflow w;
      w.id = id;
      w.name = name;
      w.revision = "r1";
      w.graph = studio::deserialize_api_graph(njson::parse(graph)).value();
      ASSERT_TRUE(studio::put_record(store, "workflow", w.id, w, studio::write_workflow).ok());
    }
    auto roots = studio::load_roots(store).value();
    fs::path ckpt = roots.models / "views" / "comfyui" / "checkpoints" / "tiny.safetensors";
    fs::create_directories(ckpt.parent_path());
    std::ofstream(ckpt) << "w";
  }

  // One run as the page drives it: started, its job queued with the case's
  // inputs and followed to its end, then finished with what the job gave.
  // Returns the finished job as the snapshot shows it.
  ojson run(const std::string& state, int case_id, const std::string& workflow, njson inputs) {
    ojson started = record("benchmark_start_run", state,
                           call("benchmark_start_run", {{"apiOrigin", nullptr}, {"caseId", case_id},
                                                        {"workflowSlug", workflow}, {"gpuModel", "演示独立显卡 24GB"},
                                                        {"vramGb", 24}}));
    inputs["seed"] = std::to_string(started.value("challenge_seed", 0));
    ojson job = record(reply_folder("studio", "queue"), state, studio("queue", {{"id", workflow}, {"inputs", inputs}}));
    const std::string id = job.value("id", "");
    ojson shown = ojson::object();
    std::string folder;
    EXPECT_TRUE(fakes::wait_until([&] {
      const ojson snap = studio("snapshot");
      for (const auto& j : snap["jobs"])
        if (j.value("id", "") == id) shown = j;
      if (snap.contains("outputs_folder") && snap["outputs_folder"].is_string()) folder = snap["outputs_folder"];
      const std::string s = shown.value("status", "");
      return s == "succeeded" || s == "failed" || s == "archive_failed";
    }, 60s)) << shown.dump();
    record(reply_folder("studio", "snapshot"), state, studio("snapshot"));
    // The path the list leaves out, put back as the page does.
    if (shown.contains("outputs") && shown["outputs"].is_array())
      for (std::size_t i = 0; i < shown["outputs"].size(); ++i) {
        ojson& out = shown["outputs"][i];
        if (!out.contains("path") && !folder.empty())
          out["path"] = folder + "/" + id + "/" + std::to_string(i) + "-" + out.value("name", "");
      }
    return shown;
  }
  void finish(const std::string& state, njson args) {
    args["apiOrigin"] = nullptr;
    args["runNo"] = "R-1";
    args["gpuModel"] = "演示独立显卡 24GB";
    args["vramGb"] = 24;
    record("benchmark_finish_run", state, call("benchmark_finish_run", std::move(args)));
  }
  njson last_finish() const {
    njson body;
    for (const auto& c : platform.benchmark_calls())
      if (c.endpoint == "finish") body = c.body;
    return body;
  }
};

// What the page queues for a case: its prompt and size, the run's seed (set
// from the start's reply), no reference media, no override a ComfyUI
// workflow lacks.
const njson kCaseInputs = {{"prompt", "a vase"},        {"width", 64},
                           {"height", 64},              {"frames", 362},
                           {"ref_images", njson::array()}, {"ref_videos", njson::array()},
                           {"ref_audios", njson::array()}, {"overrides", njson::object()}};

// An image case from the cases to the platform's verdict, and the
// subscription to a workflow's opening.
TEST_F(BenchmarkReplies, AnImageRun) {
  record("benchmark_fetch_cases", "benchmark", call("benchmark_fetch_cases", {{"apiOrigin", nullptr}}));
  ojson job = run("benchmark", 1, "local-t2i", kCaseInputs);
  ASSERT_EQ(job.value("status", ""), "succeeded") << job.dump();
  const ojson& out = job["outputs"][0];
  ASSERT_TRUE(fs::is_regular_file(out.value("path", ""))) << out.dump();
  finish("benchmark", {{"status", "completed"}, {"elapsedMs", 1500}, {"outputPath", out.value("path", "")},
                       {"outputWidth", out.value("width", 0)}, {"outputHeight", out.value("height", 0)}});
  EXPECT_EQ(last_finish()["output_meta"].value("width", 0), 64) << last_finish().dump();
  record("benchmark_subscribe_notify", "benchmark",
         call("benchmark_subscribe_notify", {{"apiOrigin", nullptr}, {"workflowSlug", "local-audio"}, {"runNo", "R-0"}}));
}

// An audio output converted to WAV carries its length under `audio`; the
// run reports it as the output's duration.
TEST_F(BenchmarkReplies, AnAudioRunWithItsLength) {
  if (fakes::python_with_av().empty()) GTEST_SKIP() << "no Python with PyAV for the audio export";
  const fs::path flac = dir / "tone.flac";
  platform::ProcessOptions o;
  o.program = platform::find_program("ffmpeg");
  o.args = {"-loglevel", "error", "-f", "lavfi", "-i", "sine=f=440:d=2", "-ar", "48000", "-ac", "1", flac.string()};
  auto made = platform::run_process(o);
  ASSERT_TRUE(made.ok() && made->status && made->status->success()) << "ffmpeg could not make the tone";
  std::ofstream(comfy / "fake-settings.json") << njson{{"audio_file", flac.string()}}.dump();
  njson inputs = kCaseInputs;
  inputs["prompt"] = "calm piano";
  inputs["audio_format"] = "wav";
  ojson job = run("benchmark_audio", 2, "local-audio", inputs);
  ASSERT_EQ(job.value("status", ""), "succeeded") << job.dump();
  const ojson& out = job["outputs"][0];
  ASSERT_TRUE(out.contains("audio")) << out.dump();
  EXPECT_DOUBLE_EQ(out["audio"].value("duration", 0.0), 2.0) << out.dump();
  finish("benchmark_audio", {{"status", "completed"}, {"elapsedMs", 2500}, {"outputPath", out.value("path", "")},
                             {"outputDurationSec", out["audio"].value("duration", 0.0)}});
  EXPECT_EQ(last_finish()["output_meta"].value("duration_sec", 0.0), 2.0) << last_finish().dump();
}

// ComfyUI finished, but its output could not be archived: the run fails at
// once rather than waiting out its limit.
TEST_F(BenchmarkReplies, AJobWhoseOutputCouldNotBeArchived) {
  njson inputs = kCaseInputs;
  inputs["prompt"] = "calm piano";
  inputs["audio_format"] = "wav";  // the stand-in writes a WAV, and only FLAC converts
  ojson job = run("benchmark_archive_failed", 2, "local-audio", inputs);
  ASSERT_EQ(job.value("status", ""), "archive_failed") << job.dump();
  finish("benchmark_archive_failed", {{"status", "failed"}, {"elapsedMs", 900},
                                      {"failureReason", job.value("message", "")}});
  EXPECT_EQ(last_finish()["status"], "failed");
}

// A video case steers the engine by its mode, model tier and frame count.
TEST_F(BenchmarkReplies, AVideoCase) {
  platform.set_benchmark_cases(njson::parse(R"({"cases":[
    {"id":3,"code":"vid-1","workflow_slug":"tela-ref2v","title":"视频生成评估","subtitle":"5 秒 · 参考生视频",
     "engine":"tela","params":{"prompt":"a cat","width":768,"height":432,"frames":121,"mode":"ref2v","model_tier":"h3"},
     "assets":{"ref_images":[],"ref_videos":[],"ref_audios":[]},"min_vram_gb":24,"excellent_sec":120,"pass_sec":300,
     "hard_timeout_sec":600,"require_benchmark":false,"passed":false,"grade":null,"best_run":null,"latest_run":null}],
    "summary":{"total_cases":1,"required_cases":0,"unlocked_count":0,"unlocked_slugs":[],"can_dispatch":false}})"));
  record("benchmark_fetch_cases", "benchmark_video", call("benchmark_fetch_cases", {{"apiOrigin", nullptr}}));
}

}  // namespace
}  // namespace tessarix::contract
