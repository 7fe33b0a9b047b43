// A model download that fails, in the real window on the real back end:
// the workflow's checkpoint names a file its hub never published, and the
// tasks page says why the download stopped.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_model_hubs.h"
#include "tests/fakes/fake_runtimes.h"

namespace tessarix::road {
namespace {

// Runs one failed download from workflow import to the page that reports it. SetUp publishes a
// repository holding a single unrelated checkpoint, then writes the data folder and download hosts
// before the driver and program start. The test points a graph at a file absent from that
// repository, starts its download through studio calls, waits for the failure, and only then reads
// the page.
class DownloadsRoad : public RoadFixture {
 protected:
  DownloadsRoad() : RoadFixture("downloads-road") {}
  void SetUp() override {
    hub_.commit("Qwen/C", "main", {{"checkpoints/other.safetensors", {.bytes = std::string(4000, 'o')}}});
    lay_out_data_folder(data_);
    write_download_hosts(data_, hub_.base_url(), hub_.file_host_url());
    ASSERT_NO_FATAL_FAILURE(start_driver());
    ASSERT_NO_FATAL_FAILURE(open_program());
  }

  fakes::FakeModelHub hub_{fakes::FakeModelHub::Flavor::hugging_face};
};

TEST_F(DownloadsRoad, AFailedDownloadSaysWhyOnTheTasksPage) {
  json::Value graph = json::Value::parse(fakes::kFakeTextToImageGraph);
  graph["1"]["inputs"]["ckpt_name"] = "gone.safetensors";
  // Repository and revision match the commit in SetUp, Qwen/C at main; only the file path is
  // absent there.
  graph["1"]["_meta"] = {{"models", {{{"name", "gone.safetensors"}, {"directory", "checkpoints"},
                                      {"url", "https://huggingface.co/Qwen/C/resolve/main/checkpoints/gone.safetensors"}}}}};
  fs::path file = tmp_ / "graphs" / "gone.json";
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the graph is fully on disk before
  // the import reads it.
  std::ofstream(file) << graph.dump();
  std::string id = studio("import_workflow", {{"path", file.string()}}).value("id", "");
  ASSERT_FALSE(id.empty());
  json::Value report = studio("workflow_dependencies", {{"id", id}});
  ASSERT_TRUE(report["resources"].is_array() && !report["resources"].empty()) << report.dump();
  json::Value started = studio("workflow_downloads", {{"id", id}, {"keys", {report["resources"][0]["key"]}}});
  ASSERT_TRUE(started.is_array() && started.size() == 1) << started.dump();
  ASSERT_TRUE(eventually([&] {
    // Held in a named variable because the loop below walks a reference into it, which a temporary
    // would leave dangling.
    const json::Value snapshot = studio("snapshot");
    for (const auto& d : snapshot["downloads"])
      if (d.value("status", "") == "failed") return true;
    return false;
  }, 30s)) << studio("snapshot")["downloads"].dump();

  ASSERT_NO_FATAL_FAILURE(open_page("tasks"));
  // find yields undefined when no row matches, so the ?. chains below give a false check and the
  // text 'no row' instead of a script error.
  const std::string row =
      "[...document.querySelectorAll('[data-testid=download-table] tbody tr')].find(r => r.innerText.includes('gone.safetensors'))";
  EXPECT_TRUE(page_shows(row + "?.querySelector('[data-testid=download-note]')?.innerText.includes('发布版本缺少这个文件')"))
      << d_.eval(row + "?.innerText ?? 'no row'").dump();
  shot("failed-download");
}

}  // namespace
}  // namespace tessarix::road
