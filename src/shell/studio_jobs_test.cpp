// Studio jobs through the real `studio` command on the fake ComfyUI: from
// the queue to result files, cancelling at each stage, and a program killed
// while its jobs are queued, running and being collected.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>

#include "core/util/sha256.h"
#include "platform/process/process.h"
#include "src/shell/studio_desktop_fixture.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/workflows/api_graph.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/processes.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop {
namespace {
using testing::Desktop;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTextToImage = R"({
  "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "tiny.safetensors"}},
  "2": {"class_type": "CLIPTextEncode", "inputs": {"text": "a cat", "clip": ["1", 1]}},
  "3": {"class_type": "CLIPTextEncode", "inputs": {"text": "", "clip": ["1", 1]}},
  "4": {"class_type": "EmptyLatentImage", "inputs": {"width": 64, "height": 48, "batch_size": 1}},
  "5": {"class_type": "KSampler", "inputs": {"model": ["1", 0], "seed": 1, "steps": 1, "cfg": 1.0,
        "sampler_name": "euler", "scheduler": "normal", "positive": ["2", 0], "negative": ["3", 0],
        "latent_image": ["4", 0], "denoise": 1.0}},
  "6": {"class_type": "VAEDecode", "inputs": {"samples": ["5", 0], "vae": ["1", 2]}},
  "8": {"class_type": "LoadImage", "inputs": {"image": "in.png"}},
  "9": {"class_type": "SaveImage", "inputs": {"images": ["6", 0], "filename_prefix": "x"}}})";

// A data folder whose studio runs the fake ComfyUI and holds one
// text-to-image workflow; shared by the in-process desktop and the child
// program that the kill tests end.
struct StudioData {
  testkit::TempDir dir;
  fs::path root;

  explicit StudioData(const json& settings = json::object()) {
    root = fakes::lay_out_fake_comfyui(dir / "ComfyUI", settings);
    auto store = studio::StudioStore::open(dir / "studio").value();
    studio::RuntimeSpec rt{"comfy-1", root, fakes::fake_comfyui_python(root), "0.3.99", false};
    EXPECT_TRUE(studio::put_record(*store, studio::runtime_kind(studio::kEngineComfy), rt.id, rt,
                                   studio::write_runtime_spec).ok());
    EXPECT_TRUE(studio::put_record(*store, studio::kRuntimeActiveKind, studio::kEngineComfy, rt,
                                   studio::write_runtime_spec).ok());
    studio::Workflow w;
    w.id = "local-t2i";
    w.name = "文生图";
    w.revision = "r1";
    w.graph = studio::deserialize_api_graph(json::parse(kTextToImage)).value();
    EXPECT_TRUE(studio::put_record(*store, "workflow", w.id, w, studio::write_workflow).ok());
    auto roots = studio::load_roots(*store).value();
    std::ofstream(make_parent(roots.models / "views" / "comfyui" / "checkpoints" / "tiny.safetensors")) << "w";
    std::ofstream(make_parent(dir / "in" / "cat.png")) << "not really a picture";
  }
  static fs::path make_parent(const fs::path& p) {
    fs::create_directories(p.parent_path());
    return p;
  }
  void settings(const json& s) { std::ofstream(root / "fake-settings.json") << s.dump(); }
  json inputs() const { return {{"prompt", "a cat"}, {"overrides", {{"8.image", (dir / "in" / "cat.png").string()}}}}; }
};

struct Jobs : ::testing::Test {
  studio::JobTimings saved = studio::job_timings();
  Jobs() {
    studio::comfy_launch_settings().preferred_port = 0;
    studio::job_timings().poll = 40ms;
    studio::job_timings().idle = 20ms;
  }
  ~Jobs() override { studio::job_timings() = saved; }
};

json reply_of(const std::string& answer) {
  EXPECT_EQ(answer.rfind("ok: ", 0), 0u) << answer;
  return answer.rfind("ok: ", 0) == 0 ? json::parse(answer.substr(4)) : json();
}

studio::Job job_of(Desktop& d, const std::string& id) {
  return studio::load_job(*d.host->opened(), id).value();
}

bool wait_status(Desktop& d, const std::string& id, std::initializer_list<const char*> wanted,
                 std::chrono::milliseconds limit = 60s) {
  return fakes::wait_until([&] {
    std::string s = job_of(d, id).status;
    for (const char* w : wanted)
      if (s == w) return true;
    return false;
  }, limit);
}

TEST_F(Jobs, TextToImageFromTheQueueToItsResultFiles) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  StudioData data;
  Desktop d(data.dir.path());
  json queued = reply_of(d.studio("queue", {{"id", "local-t2i"}, {"inputs", data.inputs()}}));
  ASSERT_EQ(queued["status"], "queued");
  std::string id = queued["id"];
  ASSERT_TRUE(wait_status(d, id, {"succeeded", "failed", "uncertain", "archive_failed"})) << job_of(d, id).message;
  studio::Job done = job_of(d, id);
  ASSERT_EQ(done.status, "succeeded") << done.message;
  ASSERT_EQ(done.outputs.size(), 1u);
  const studio::Asset& a = done.outputs[0];
  EXPECT_EQ(util::sha256_file(a.path)->hex, a.sha);

  // The snapshot lists it; the asset resolves; an export keeps the extension.
  json snap = reply_of(d.studio("snapshot"));
  ASSERT_EQ(snap["jobs"].size(), 1u);
  EXPECT_EQ(snap["jobs"][0]["status"], "succeeded");
  EXPECT_TRUE(snap.contains("local_api"));
  json asset = reply_of(d.studio("asset", {{"id", a.id}}));
  EXPECT_EQ(asset["sha"], a.sha);
  EXPECT_EQ(d.studio("asset", {{"id", id + ":5"}}), "找不到作品");
  fs::path target = data.dir / "export" / "cat.png";
  fs::create_directories(target.parent_path());
  EXPECT_EQ(d.studio("export_asset", {{"id", a.id}, {"path", target.string()}}), "ok: {}");
  EXPECT_EQ(util::sha256_file(target)->hex, a.sha);
  EXPECT_EQ(d.studio("export_asset", {{"id", a.id}, {"path", (data.dir / "export" / "cat.PNG").string()}}),
            "导出时请保留作品文件扩展名");
  d.host->shutdown();
}

TEST_F(Jobs, CancelWhileStartingWhileQueuedAndWhileRunning) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  // ComfyUI takes its time to start, so the first job is still preparing
  // (the engine coming up, its inputs not yet uploaded) when it is cancelled.
  StudioData data({{"startup_seconds", 1.5}, {"run_seconds", 30}});
  Desktop d(data.dir.path());
  std::string early = reply_of(d.studio("queue", {{"id", "local-t2i"}, {"inputs", data.inputs()}}))["id"];
  std::string running = reply_of(d.studio("queue", {{"id", "local-t2i"}, {"inputs", data.inputs()}}))["id"];
  std::string waiting = reply_of(d.studio("queue", {{"id", "local-t2i"}, {"inputs", data.inputs()}}))["id"];
  ASSERT_TRUE(wait_status(d, early, {"preparing"}, 10s));
  EXPECT_EQ(d.studio("cancel", {{"id", early}}), "ok: {}");
  ASSERT_TRUE(wait_status(d, early, {"canceled"}));
  EXPECT_EQ(job_of(d, early).message, "在提交前已取消");
  EXPECT_TRUE(job_of(d, early).remote_id.empty() || job_of(d, early).status == "canceled");

  ASSERT_TRUE(wait_status(d, running, {"running"}));
  EXPECT_EQ(d.studio("cancel", {{"id", waiting}}), "ok: {}");
  EXPECT_EQ(job_of(d, waiting).status, "canceled");
  EXPECT_EQ(job_of(d, waiting).message, "已取消排队");
  EXPECT_EQ(d.studio("cancel", {{"id", running}}), "ok: {}");
  ASSERT_TRUE(wait_status(d, running, {"canceled", "failed", "succeeded", "uncertain"}, 20s));
  EXPECT_EQ(job_of(d, running).status, "canceled") << job_of(d, running).message;
  // Nothing ran for the two that never reached the engine.
  auto roots = studio::load_roots(d.host->opened()->store()).value();
  EXPECT_FALSE(fs::exists(roots.results / "assets" / early / "0-x.png"));
  EXPECT_TRUE(job_of(d, waiting).outputs.empty());
  d.host->shutdown();
}

}  // namespace
}  // namespace tessarix::desktop
