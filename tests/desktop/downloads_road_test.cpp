// A model download that fails, in the real window on the real back end:
// the workflow's checkpoint names a file its hub never published, and the
// tasks page says why the download stopped.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/desktop/webdriver_harness.h"
#include "tests/fakes/fake_model_hubs.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webdriver::eventually;
using webdriver::json;

class DownloadsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (webdriver::run_to_end({"sh", "-c", "command -v xdotool"}, {}, 1).empty()) GTEST_SKIP() << "no xdotool";
    hub_.commit("Qwen/C", "main", {{"checkpoints/other.safetensors", {.bytes = std::string(4000, 'o')}}});
    data_ = webdriver::lay_out_data_folder(tmp_ / "install", hub_.base_url(), hub_.file_host_url());
    ASSERT_TRUE(d_.start());
    ASSERT_TRUE(d_.open({"--automation", "--data-dir", data_.string()}));
    ASSERT_TRUE(d_.find("[data-testid=status-card]", 60s)) << "the owner view never showed";
  }
  void TearDown() override { d_.end_program(30s); }

  json studio(const std::string& action, const json& args = json::object()) {
    json r = d_.invoke("studio", {{"action", action}, {"args", args}});
    EXPECT_TRUE(r.contains("ok")) << action << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : json();
  }

  testkit::TempDir tmp_;
  fs::path data_;
  fakes::FakeModelHub hub_{fakes::FakeModelHub::Flavor::hugging_face};
  webdriver::DesktopDriver d_{TX_DESKTOP_BIN, tmp_ / "driver"};
};

TEST_F(DownloadsRoad, AFailedDownloadSaysWhyOnTheTasksPage) {
  json graph = json::parse(fakes::kFakeTextToImageGraph);
  graph["1"]["inputs"]["ckpt_name"] = "gone.safetensors";
  graph["1"]["_meta"] = {{"models", {{{"name", "gone.safetensors"}, {"directory", "checkpoints"},
                                      {"url", "https://huggingface.co/Qwen/C/resolve/main/checkpoints/gone.safetensors"}}}}};
  fs::path file = tmp_ / "graphs" / "gone.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << graph.dump();
  std::string id = studio("import_workflow", {{"path", file.string()}}).value("id", "");
  ASSERT_FALSE(id.empty());
  json report = studio("workflow_dependencies", {{"id", id}});
  ASSERT_TRUE(report["resources"].is_array() && !report["resources"].empty()) << report.dump();
  json started = studio("workflow_downloads", {{"id", id}, {"keys", {report["resources"][0]["key"]}}});
  ASSERT_TRUE(started.is_array() && started.size() == 1) << started.dump();
  ASSERT_TRUE(eventually([&] {
    const json snapshot = studio("snapshot");
    for (const auto& d : snapshot["downloads"])
      if (d.value("status", "") == "failed") return true;
    return false;
  }, 30s)) << studio("snapshot")["downloads"].dump();

  ASSERT_TRUE(d_.click("[data-studio=tasks]"));
  ASSERT_TRUE(d_.find("[data-testid=studio-page-tasks]"));
  const std::string row =
      "[...document.querySelectorAll('[data-testid=download-table] tbody tr')].find(r => r.innerText.includes('gone.safetensors'))";
  EXPECT_TRUE(d_.wait_for(row + "?.querySelector('[data-testid=download-note]')?.innerText.includes('发布版本缺少这个文件')", 30s))
      << d_.eval(row + "?.innerText ?? 'no row'").dump();
  (void)d_.screenshot(fs::path(TX_ARTIFACTS_DIR) / "downloads-road" /
                      (::testing::Test::HasFailure() ? "failed-download-FAILED.png" : "failed-download.png"));
}

}  // namespace
}  // namespace tessarix
