// The lip-sync workflow in the real desktop window, as its owner meets it:
// the package is picked in the program's own file dialog, its weights come
// from a loopback hub the deployment's download-host file points at (one
// of them is never published there), and the machine's own search path
// decides what the runtime has.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/util/sha256.h"
#include "studio-core/testing/bundle_zip.h"
#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_model_hubs.h"

namespace tessarix::road {
namespace {
using fakes::FakeModelHub;

constexpr const char* kMissing = "vae.safetensors";

class LipsyncRoad : public RoadFixture {
 protected:
  LipsyncRoad() : RoadFixture("lipsync-road") { shows_within_ = 60s; }
  void SetUp() override {
    if (!has_xdotool()) GTEST_SKIP() << "no xdotool";
    // Three weights; the hub serves two of them, slowly enough that the
    // page sees the preparation under way.
    json::Value models = json::Value::array();
    std::map<std::string, FakeModelHub::File> served;
    for (auto [kind, name, seed] : {std::tuple{"face_detection", "det.pth", 'd'},
                                    {"diffusion", "unet.safetensors", 'u'}, {"vae", kMissing, 'v'}}) {
      std::string bytes(96 * 1024, seed);
      std::string path = std::string("models/") + kind + "/" + name;
      models.push_back({{"kind", kind}, {"name", name}, {"path", path}, {"size", bytes.size()},
                        {"sha256", util::sha256_hex(bytes)},
                        {"urls", {hub_.base_url() + "/owner/lipsync/resolve/main/" + path}}});
      all_[path] = {bytes};
      if (std::string(name) != kMissing) served[path] = {bytes};
    }
    hub_.commit("owner/lipsync", "main", served);
    hub_.set_pacing(200ms, 8 * 1024);
    package_ = tmp_ / "picked" / "lipsync.zip";
    fs::create_directories(package_.parent_path());
    std::vector<studio::testing::ZipEntry> entries = {{"bundle.json", R"({"format":"tessarin-h3-lipsync-v1"})"},
                                                     {"models.json", json::Value{{"models", models}}.dump()}};
    // The six node packs, each with its entry file, as the verified package carries them.
    for (std::string pack : {"ComfyUI-Easy-Use", "ComfyUI-H3-Progressive", "ComfyUI-KJNodes",
                             "ComfyUI-legacy-workflow-compat", "ComfyUI-sol-attn", "minimax-h3-audio-T8"}) {
      std::vector<studio::testing::ZipEntry> files = {{pack + "/__init__.py", "NODE_CLASS_MAPPINGS = {}\n"}};
      if (pack == "minimax-h3-audio-T8") files.push_back({pack + "/h3_t8/nodes_audio_integrity_advanced.py", ""});
      const fs::path zip = tmp_ / "packs" / (pack + ".zip");
      fs::create_directories(zip.parent_path());
      ASSERT_NO_FATAL_FAILURE(studio::testing::write_zip(zip, files));
      entries.push_back({"nodes/" + pack + ".zip", webdriver::slurp(zip)});
    }
    ASSERT_NO_FATAL_FAILURE(studio::testing::write_zip(package_, entries));
    auto digest = util::sha256_file(package_);
    ASSERT_TRUE(digest.ok());

    lay_out_data_folder(data_);
    json::Value endpoints = {{"extra_model_origins", {hub_.base_url(), hub_.file_host_url()}}};
    std::ofstream(data_ / "studio" / "state" / "download-endpoints.json") << endpoints.dump();
    // The package is a test's own: its digest is accepted beside the pinned ones.
    ASSERT_NO_FATAL_FAILURE(start_driver({"TESSARIX_LIPSYNC_TEST_DIGESTS=" + digest->hex}));
    ASSERT_NO_FATAL_FAILURE(open_program());
  }
  // A selector inside the lip-sync card, as a page expression's argument.
  std::string in_card(const std::string& css) const { return json::Value(card_ + " " + css).dump(); }
  std::string card_text() { return d_.text("document.querySelector(" + json::Value(card_).dump() + ")?.innerText ?? ''"); }

  // Imports the package through the page and finds its card.
  void import_package() {
    ASSERT_NO_FATAL_FAILURE(open_page("workflows"));
    ASSERT_TRUE(d_.click("[data-testid=import-workflow]"));
    ASSERT_TRUE(d_.answer_file_dialog("导入工作流", package_.string()));
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('工作流已导入')"));
    json::Value workflows = studio("snapshot")["workflows"];
    ASSERT_EQ(workflows.size(), 1u) << workflows.dump();
    card_ = "[data-workflow=" + json::Value(workflows[0].value("id", "")).dump() + "]";
    ASSERT_TRUE(page_shows("document.querySelectorAll(" + in_card("[data-testid=lipsync-file]") + ").length === 3"))
        << "the card shows none of the view's files: " << card_text();
  }

  FakeModelHub hub_{FakeModelHub::Flavor::hugging_face};
  std::map<std::string, FakeModelHub::File> all_;
  fs::path package_;
  std::string card_;
};

// Imported, the card lists the files and the runtime's parts and offers
// no run; 准备口型文件 runs once however often it is pressed, ends with the
// failure, and the failed file's question mark says why. The job it made
// downloads files: its detail offers no re-run and shows no seed. Once the
// hub has the file, 重试失败文件 fetches it.
TEST_F(LipsyncRoad, PreparingWithAWeightTheHubLacksShowsWhyItFailed) {
  ASSERT_NO_FATAL_FAILURE(import_package());
  {
    const std::string rows = "[...document.querySelectorAll(" + in_card("[data-testid=lipsync-file]") + ")]";
    EXPECT_TRUE(page_shows(rows + ".every(r => r.innerText.includes('待下载') && r.innerText.includes('96.0 KB'))"))
        << card_text();
    // The runtime as the machine's search path has it: FFmpeg is found there.
    const std::string ffmpeg = webdriver::run_to_end({"sh", "-c", "command -v ffmpeg"}, {}, 1);
    const std::string part = "document.querySelector(" + in_card("[data-testid=lipsync-environment][data-part=ffmpeg]") + ")?.innerText ?? ''";
    if (!ffmpeg.empty()) {
      EXPECT_TRUE(page_shows("(" + part + ").includes('已就绪') && (" + part + ").includes(" +
                             json::Value(ffmpeg.substr(0, ffmpeg.find('\n'))).dump() + ")"))
          << d_.text(part);
    }
    EXPECT_TRUE(page_shows("(document.querySelector(" + in_card("[data-part=comfy]") + ")?.innerText ?? '').includes('缺失')"));
    // The studio cannot run it: no 运行 on its card.
    EXPECT_EQ(d_.eval("[...document.querySelectorAll(" + in_card("button") + ")].some(b => b.innerText.trim() === '运行')"), false)
        << card_text();
    shot("01-imported");
  }
  {
    ASSERT_TRUE(d_.click(card_ + " [data-testid=lipsync-prepare]"));
    EXPECT_TRUE(page_shows("document.querySelector(" + in_card("[data-testid=lipsync-busy]") + ")", 20s))
        << "no busy state: " << card_text();
    EXPECT_TRUE(page_shows("document.querySelector(" + in_card("[data-testid=lipsync-prepare]") + ")?.disabled === true", 5s));
    // Pressed again while it runs: still the one job.
    d_.eval("document.querySelector(" + in_card("[data-testid=lipsync-prepare]") + ")?.click()");
    shot("02-preparing");
    EXPECT_TRUE(page_shows("(document.querySelector('[data-testid=notice-error]')?.innerText ?? '')"
                           ".includes('准备口型文件未完成：1 项下载失败，点击文件行的问号查看原因。')", 90s))
        << card_text();
    json::Value jobs = studio("snapshot")["jobs"];
    ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
    EXPECT_EQ(jobs[0].value("status", ""), "failed");
    EXPECT_TRUE(page_shows("!document.querySelector(" + in_card("[data-testid=lipsync-busy]") + ")", 10s));
  }
  {
    const std::string failed = card_ + " [data-testid=lipsync-file][data-file=" + json::Value(kMissing).dump() + "]";
    ASSERT_TRUE(page_shows("document.querySelector(" + json::Value(failed + "[data-status=failed]").dump() + ")", 10s)) << card_text();
    EXPECT_EQ(d_.eval("document.querySelectorAll(" + in_card("[data-testid=lipsync-file][data-status=completed]") + ").length"), 2)
        << card_text();
    ASSERT_TRUE(d_.click(failed + " [data-testid=lipsync-file-why]"));
    EXPECT_TRUE(page_shows("(document.querySelector(" + in_card("[data-testid=lipsync-file-reason]") + ")?.innerText ?? '')"
                           ".includes('HTTP 404')", 10s))
        << card_text();
    shot("03-failed");
  }
  {
    ASSERT_NO_FATAL_FAILURE(open_page("tasks"));
    const std::string row = "document.querySelector('[data-testid=job-table] tbody tr')";
    ASSERT_TRUE(page_shows(row + "?.innerText.includes('失败')"));
    EXPECT_EQ(d_.eval("[..." + row + ".querySelectorAll('button')].some(b => b.innerText.trim() === '重跑')"), false);
    ASSERT_TRUE(d_.click_text("[data-testid=job-table] tbody tr button", "详情"));
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=job-detail]')?.innerText.includes('1 项下载失败')"));
    const std::string detail = "document.querySelector('[data-testid=job-detail]')";
    EXPECT_EQ(d_.eval("[...(" + detail + ").querySelectorAll('button')].some(b => b.innerText.trim() === '按原参数重跑')"), false);
    EXPECT_EQ(d_.eval("(" + detail + ").innerText.includes('种子')"), false);
    EXPECT_EQ(d_.eval("(" + detail + ").innerText.includes('217381')"), false);
    shot("04-detail");
    ASSERT_TRUE(d_.click_text("[data-testid=job-detail] button", "关闭"));
    ASSERT_TRUE(d_.wait_for("[...document.querySelectorAll('.el-overlay')].every(o => getComputedStyle(o).display === 'none')", 10s));
  }
  {
    // Published at last, the file is fetched by 重试失败文件; the trial then
    // stops at the runtime this machine lacks, and says so.
    hub_.commit("owner/lipsync", "main", all_);
    ASSERT_NO_FATAL_FAILURE(open_page("workflows"));
    ASSERT_TRUE(d_.click(card_ + " [data-testid=lipsync-retry]"));
    EXPECT_TRUE(page_shows("(document.querySelector('[data-testid=notice-error]')?.innerText ?? '')"
                              ".includes('准备口型文件未完成：本机没有可用于口型同步的 ComfyUI')", 90s))
        << card_text();
    EXPECT_TRUE(page_shows("document.querySelectorAll(" + in_card("[data-testid=lipsync-file][data-status=completed]") +
                              ").length === 3", 10s))
        << card_text();
    shot("05-retried");
  }
}

// The lip-sync card offers no canvas it lacks; on 视频 the workflow offers
// no run that could only fail, and says where it runs.
TEST_F(LipsyncRoad, TheVideoPageSaysWhereTheLipSyncWorkflowRuns) {
  ASSERT_NO_FATAL_FAILURE(import_package());
  EXPECT_FALSE(d_.eval("[...document.querySelectorAll(" + in_card("button") + ")].some(b => b.innerText.trim() === '画布')").get<bool>())
      << card_text();
  ASSERT_NO_FATAL_FAILURE(open_page("video"));
  const std::string note = "(document.querySelector('[data-testid=studio-page-video] [data-testid=creator-readiness]')?.innerText ?? '')";
  EXPECT_TRUE(page_shows(note + ".includes('口型同步工作流在工作流页准备口型文件并试跑')")) << d_.text(note);
  EXPECT_TRUE(d_.eval("document.querySelector('[data-testid=studio-page-video] [data-testid=run-workflow]')?.disabled === true").get<bool>())
      << "the video page offers a run that can only fail";
  shot("07-video-page");
  ASSERT_TRUE(d_.click("[data-testid=studio-page-video] [data-testid=creator-fix]"));
  EXPECT_TRUE(page_shows("document.querySelector(" + json::Value(card_).dump() + ")?.offsetParent"));
  EXPECT_TRUE(studio("snapshot")["jobs"].empty());
}

// 安装运行环境 cannot start without a ComfyUI to reuse: the card says so in
// Chinese, naming what to choose.
TEST_F(LipsyncRoad, TheRuntimeInstallSaysWhatItNeeds) {
  ASSERT_NO_FATAL_FAILURE(import_package());
  ASSERT_TRUE(d_.click(card_ + " [data-testid=lipsync-install]"));
  EXPECT_TRUE(page_shows("(document.querySelector('[data-testid=notice-error]')?.innerText ?? '')"
                         ".includes('运行环境安装失败：本机没有可用于口型同步的 ComfyUI')", 30s))
      << card_text();
  shot("06-install-failed");
}

}  // namespace
}  // namespace tessarix::road
