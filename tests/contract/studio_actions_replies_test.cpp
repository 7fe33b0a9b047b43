// The replies of the studio's actions that reach the owner's desktop (files
// opened and shown, the clipboard, the save dialog's target) and of the
// settings page's runtime and model actions, recorded from the real command
// router. What would reach the desktop is kept by a recording file shell
// and the fake window framework's clipboard; the benchmark's case files come
// from the fake platform.
//
// Re-record with the other replies:
//   TESSARIX_RECORD=1 ctest --test-dir build -R contract_replies
#include <gtest/gtest.h>

#include "platform/desktop/external.h"
#include "platform/paths/paths.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/model_library/model_library.h"
#include "tests/contract/quick_jobs.h"
#include "tests/contract/recording_shell.h"
#include "tests/contract/studio_desk.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_runtimes.h"

namespace tessarix::contract {
namespace {
namespace fs = std::filesystem;
namespace pd = platform::desktop;
using namespace std::chrono_literals;

struct StudioActionReplies : QuickJobs {};

// A finished picture opened, shown in its folder and exported; the data
// folder and a canvas workflow's folder opened.
TEST_F(StudioActionReplies, DesktopEffects) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  Desk d;
  auto shell = std::make_shared<RecordingShell>();
  d.desktop.app.states().manage(std::static_pointer_cast<pd::FileShell>(shell));
  fs::path comfy = fakes::lay_out_fake_comfyui(d.dir / "ComfyUI");
  auto opened = d.desktop.host->open().value();
  desktop::testing::use_fake_comfyui(opened->store(), comfy);
  std::string flow = d.import_graph("t2i.json", json::Value::parse(fakes::kFakeTextToImageGraph));
  ASSERT_FALSE(flow.empty());
  d.library_checkpoint("tiny.safetensors");

  std::string job = d.studio("queue", {{"id", flow}, {"inputs", json::Value::object()}}).value("id", "");
  ASSERT_FALSE(job.empty());
  ASSERT_TRUE(fakes::wait_until([&] {
    auto j = studio::load_job(*opened, job);
    return j.ok() && (j->status == "succeeded" || j->status == "failed" || j->status == "archive_failed");
  }, 60s));
  auto done = studio::load_job(*opened, job).value();
  ASSERT_EQ(done.status, "succeeded") << done.message;
  ASSERT_FALSE(done.outputs.empty());
  const studio::Asset& picture = done.outputs[0];

  d.action("open_asset", "file", {{"id", picture.id}, {"folder", false}});
  EXPECT_EQ(shell->last(), "open " + picture.path.string());
  d.action("open_asset", "folder", {{"id", picture.id}, {"folder", true}});
  EXPECT_EQ(shell->last(), "reveal " + picture.path.string());
  d.action("open_asset", "unknown", {{"id", job + ":9"}, {"folder", true}}, true);

  const std::string ext = picture.path.extension().string();
  fs::path target = d.dir / "exported" / ("cat" + ext);
  fs::create_directories(target.parent_path());
  d.action("export_asset", "exported", {{"id", picture.id}, {"path", target.string()}});
  EXPECT_TRUE(fs::exists(target));
  d.action("export_asset", "extension", {{"id", picture.id}, {"path", (d.dir / "exported" / "cat.txt").string()}},
           true);
  d.action("export_asset", "unknown", {{"id", job + ":9"}, {"path", target.string()}}, true);

  d.action("open_data", "opened");
  // The folder the studio's data lives in.
  EXPECT_TRUE(("open " + opened->data_dir().string()).starts_with(shell->last())) << shell->last();

  testkit::write_file(d.dir / "graphs" / "canvas.json", R"({"nodes":[{"id":1,"type":"SaveImage"}],"links":[]})");
  std::string canvas = d.studio("import_workflow", {{"path", (d.dir / "graphs" / "canvas.json").string()}})
                           .value("id", "");
  ASSERT_FALSE(canvas.empty());
  d.action("open_canvas", "opened", {{"id", canvas}});
  EXPECT_EQ(shell->last().rfind("open ", 0), 0u);
  d.action("open_canvas", "unknown", {{"id", "local-none"}}, true);
}

// The settings page: a ComfyUI folder chosen and made current, a model
// removed from the library, the local API's address copied.
TEST_F(StudioActionReplies, Settings) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  Desk d;
  fs::path comfy = fakes::lay_out_fake_comfyui(d.dir / "ComfyUI");
  auto chosen = d.action("runtime", "registered", {{"kind", "comfy"}, {"path", comfy.string()}});
  d.action("runtime", "not_comfyui", {{"kind", "comfy"}, {"path", (d.dir / "nothing").string()}}, true);
  d.action("use_version", "switched", {{"kind", "comfy"}, {"id", chosen.value("id", "")}});
  d.action("use_version", "unknown", {{"kind", "comfy"}, {"id", "comfy-none"}}, true);

  d.library_checkpoint("tiny.safetensors");
  auto models = d.studio("snapshot")["models"];
  ASSERT_EQ(models.size(), 1u) << models.dump();
  d.action("delete_model", "deleted", {{"id", models[0]["id"]}});
  d.action("delete_model", "unknown", {{"id", "checkpoints:none"}}, true);

  d.action("local_api_copy", "copied", {{"field", "openai_url"}});
  EXPECT_FALSE(d.desktop.app.clipboard.empty());
  d.action("local_api_copy", "nothing", {{"field", "model_id"}}, true);
}

// The benchmark's reference files fetched into the case's folder, then
// found there; an address that is neither HTTPS nor loopback refused.
TEST_F(StudioActionReplies, BenchmarkAssets) {
  fakes::FakePlatform platform;
  platform.add_file("ref.png", "\x89PNG\r\n\x1a\n reference");
  Desk d;
  platform::set_local_app_data_dir_override(d.dir / "local");
  struct Restore {
    ~Restore() { platform::set_local_app_data_dir_override(std::nullopt); }
  } restore;
  const std::string url = platform.base_url() + fakes::FakePlatform::kFilesPrefix + "ref.png";
  json::Value args = {{"apiOrigin", platform.base_url()}, {"caseCode", "img-basic"}, {"assets", {{"ref_images", {url}}}}};
  const std::string folder = reply_folder("benchmark_prepare_assets");
  auto answer = [&](const json::Value& a) { return route_call(d.desktop.app, "benchmark_prepare_assets", a); };
  d.record(folder, "downloaded", answer(args));
  d.record(folder, "cached", answer(args));
  d.record(folder, "refused",
           answer({{"caseCode", "img-basic"}, {"assets", {{"ref_images", {"http://cdn.example/ref.png"}}}}}), true);
}

// The owner's own ComfyUI found in the home folder by 检测 and started from
// the overview.
TEST_F(StudioActionReplies, ComfyFoundAndStarted) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  Desk d;
  fs::path comfy = fakes::lay_out_fake_comfyui(d.dir / "desktop" / "home" / "ComfyUI");
  auto found = d.action("detect_comfy", "found");
  EXPECT_EQ(found.value("root", ""), comfy.string()) << found.dump();
  d.action("start_comfy", "started");
}

// An assistant session's working folder opened in the file manager.
TEST_F(StudioActionReplies, SessionWorkspace) {
  Desk d;
  auto shell = std::make_shared<RecordingShell>();
  d.desktop.app.states().manage(std::static_pointer_cast<pd::FileShell>(shell));
  std::string session = d.assistant("new").value("id", "");
  ASSERT_FALSE(session.empty());
  d.agent_action("open_workspace", "opened", {{"session", session}});
  const std::string opened = shell->last();
  ASSERT_EQ(opened.rfind("open ", 0), 0u) << opened;
  std::error_code ec;
  EXPECT_TRUE(fs::is_directory(opened.substr(5), ec)) << opened;
  EXPECT_NE(opened.find(session), std::string::npos) << opened;
  d.agent_action("open_workspace", "unknown", {{"session", "no-such-session"}}, true);
}

}  // namespace
}  // namespace tessarix::contract
