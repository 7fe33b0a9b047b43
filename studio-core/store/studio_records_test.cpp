/*
 * Exercises the record accessors, and the asset and chat operations built on them, against the
 * store of a StudioFixture. Most tests write through one function and then read both through its
 * counterpart and straight from the store, so the stored text is checked as well as the typed
 * value. Refusals are checked twice: for their exact message, and for leaving the stored data
 * unchanged.
 */
#include "studio-core/store/studio_records.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/image/test_images.h"
#include "studio-core/jobs/result_files.h"
#include "studio-core/local_chat/local_chat.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/store/roots.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::studio {
namespace {

using testing::StudioFixture;

TEST(DownloadSettings, LoadTakesDefaultsAndRefusesStoredValuesOutOfRange) {
  StudioFixture t;
  EXPECT_EQ(*load_download_settings(t.store()), DownloadSettings{});
  EXPECT_FALSE(t.store().get("config", "download-settings")->has_value());  // nothing written

  // A record with a single field is valid: the fields it lacks take their defaults, so the result
  // equals default settings with max_connections 4.
  ASSERT_TRUE(t.store().put_text("config", "download-settings", R"({"max_connections":4})").ok());
  DownloadSettings four;
  four.max_connections = 4;
  EXPECT_EQ(*load_download_settings(t.store()), four);

  // 6 is readable as a number, so the range check refuses it and names the 0–5 limits.
  ASSERT_TRUE(t.store().put_text("config", "download-settings", R"({"segment_retries":6})").ok());
  EXPECT_EQ(load_download_settings(t.store()).error().text(), "分段重试次数必须在 0–5 之间");
  // 70000 is above the u16 maximum of 65535, so the reader fails before the range check can run.
  // Column 25 is the last digit of the number.
  ASSERT_TRUE(t.store().put_text("config", "download-settings", R"({"min_parallel_mib":70000})").ok());
  EXPECT_EQ(load_download_settings(t.store()).error().text(),
            "invalid value: integer `70000`, expected u16 at line 1 column 25");
}

// The cases take values on the limits, which must be stored, and values just outside them, which
// must not. The last case breaks two fields at once and expects the error of the earlier one in
// the table.
TEST(DownloadSettings, SaveValidatesInFieldOrder) {
  struct Case {
    std::function<void(DownloadSettings&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](DownloadSettings& s) { s.max_connections = 1; }, ""},
      {[](DownloadSettings& s) { s.max_connections = 16; }, ""},
      {[](DownloadSettings& s) { s.segment_retries = 0; }, ""},
      {[](DownloadSettings& s) { s.max_connections = 0; }, "最大并发数必须在 1–16 之间"},
      {[](DownloadSettings& s) { s.max_connections = 17; }, "最大并发数必须在 1–16 之间"},
      {[](DownloadSettings& s) { s.min_parallel_mib = 15; }, "并发起始大小必须在 16–1024 之间"},
      {[](DownloadSettings& s) { s.segment_mib = 65; }, "单段大小必须在 4–64 之间"},
      {[](DownloadSettings& s) { s.segment_retries = 6; }, "分段重试次数必须在 0–5 之间"},
      {[](DownloadSettings& s) { s.connect_timeout_secs = 2; }, "连接超时必须在 3–60 之间"},
      {[](DownloadSettings& s) { s.segment_timeout_secs = 601; }, "分段超时必须在 15–600 之间"},
      {[](DownloadSettings& s) { s.single_timeout_minutes = 0; }, "单路等待超时必须在 1–120 之间"},
      {[](DownloadSettings& s) {
         s.max_connections = 20;
         s.segment_mib = 100;
       },
       "最大并发数必须在 1–16 之间"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, as the check that nothing was stored would fail on a record
    // left by an earlier success.
    StudioFixture t;
    DownloadSettings s;
    // This field has no range check, so the equality after loading shows that it is stored along
    // with the numbers.
    s.preferred_source = SourceProvider::model_scope;
    c.change(s);
    Status saved = save_download_settings(t.store(), s);
    if (c.error.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.error().text();
      EXPECT_EQ(*load_download_settings(t.store()), s);
      EXPECT_EQ(t.store().get("config", "download-settings")->value(), write_download_settings(s));
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().text(), c.error);
      EXPECT_FALSE(t.store().get("config", "download-settings")->has_value());
    }
  }
}

// Follows three transfers through insert, update, listing and the pause at opening. The list is
// expected as done, model, comfy, the reverse of the insertion order, although comfy was written
// again last.
TEST(Transfers, PutGetListAndPauseAtOpening) {
  StudioFixture t;
  Transfer comfy{"comfy", "ComfyUI", "running", 10, 100, 5, "核对现有资源"};
  Transfer model{"workflow-model-x", "x", "queued", 0, 0, 0, "等待下载"};
  Transfer done{"llama", "llama", "done", 7, 7, 0, "已准备"};
  for (const auto& tr : {comfy, model, done}) ASSERT_TRUE(put_transfer(t.store(), tr).ok());
  comfy.bytes = 50;
  ASSERT_TRUE(put_transfer(t.store(), comfy).ok());
  EXPECT_EQ(*get_transfer(t.store(), "comfy"), comfy);
  EXPECT_FALSE(*get_transfer(t.store(), "none"));
  // Newest first by first insertion: a later put keeps its place.
  EXPECT_EQ(*list_transfers(t.store()), (std::vector<Transfer>{done, model, comfy}));

  ASSERT_TRUE(pause_unfinished_transfers(t.store()).ok());
  auto after = *list_transfers(t.store());
  EXPECT_EQ(after[0], done);
  // Both unfinished states end as paused. The expected value is a copy of the old one with three
  // fields replaced, so it also proves that comfy keeps its 50 bytes while its speed falls from 5
  // to 0.
  for (const Transfer* was : {&model, &comfy}) {
    Transfer want = *was;
    want.status = "paused";
    want.message = "上次下载已中断，可以续传";
    want.bytes_per_second = 0;
    EXPECT_EQ(*get_transfer(t.store(), was->id), want);
  }

  // The record lacks its title, which the reader can tell only at the closing brace, column 12.
  // That one record makes the whole list fail, not just its own lookup.
  ASSERT_TRUE(t.store().put_text("download", "bad", R"({"id":"bad"})").ok());
  EXPECT_EQ(list_transfers(t.store()).error().text(), "missing field `title` at line 1 column 12");
  EXPECT_FALSE(get_transfer(t.store(), "bad").ok());
}

// The returned asset must agree with three other sources: the PNG bytes passed in (3 by 2 pixels),
// the file on disk with its hash, and the record stored under the asset's id.
TEST(OutputAssets, RegistersTheFileUnderItsJob) {
  testkit::run_also_unprivileged([] {
  StudioFixture t;
  fs::path results = load_roots(t.store())->results;
  const std::string png = image::testing::png_image(3, 2);
  auto asset = record_output_asset(*t.studio, "j1", "image-1.png", png);
  ASSERT_TRUE(asset.ok()) << asset.error().chain();
  EXPECT_EQ(asset->path, results / "assets/j1/image-1.png");
  EXPECT_EQ(asset->kind, "image");
  EXPECT_EQ(asset->width, 3u);
  EXPECT_EQ(asset->height, 2u);
  EXPECT_EQ(asset->bytes, png.size());
  EXPECT_EQ(testing::read_file(asset->path), png);
  EXPECT_EQ(asset->id.rfind("j1:", 0), 0u);
  // The prefix "j1:" takes 3 characters and the other 36 are the length of a UUID in text form.
  EXPECT_EQ(asset->id.size(), 3u + 36u);
  EXPECT_EQ(asset->sha, sha256_file(asset->path)->hex);
  EXPECT_EQ(t.store().get("asset", asset->id)->value(), write_asset(*asset).value());
  });
}

// Covers two kinds of refusal. Content that is not the expected format is refused with its file
// left on disk, while a bad job or file name gets a different error; neither may add an asset
// record.
TEST(OutputAssets, RefusalsLeaveNoRecord) {
  StudioFixture t;
  fs::path results = load_roots(t.store())->results;
  auto bad = record_output_asset(*t.studio, "j1", "video.mp4", "not a video file");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "结果格式未得到验证");
  EXPECT_EQ(testing::read_file(results / "assets/j1/video.mp4"), "not a video file");  // the file stays
  for (const auto& [job, name] : std::vector<std::pair<std::string, std::string>>{
           {"j1", "../escape.mp4"}, {"..", "video.mp4"}, {"j1", ""}}) {
    EXPECT_EQ(record_output_asset(*t.studio, job, name, "x").error().text(), "结果文件名无效") << name;
  }
  // "../escape.mp4" below assets/j1 would resolve to this path.
  EXPECT_FALSE(fs::exists(results / "assets/escape.mp4"));
  int assets = 0;
  // Counts the records through the list callback, whose empty Status lets the listing go on.
  ASSERT_TRUE(t.store().list("asset", [&](std::string_view) -> Status { ++assets; return {}; }).ok());
  EXPECT_EQ(assets, 0);
}

// Tells a history that was never saved from one that was cleared: the first is an empty optional,
// the second a stored "[]" that reads as an empty list.
TEST(ChatAndTheme, HistoryThemeAndClearing) {
  StudioFixture t;
  EXPECT_FALSE(*get_chat_messages(t.store()));
  std::vector<ChatMessage> chat{{"user", "你好"}, {"assistant", "在"}};
  ASSERT_TRUE(save_chat_messages(t.store(), chat).ok());
  EXPECT_EQ(**get_chat_messages(t.store()), chat);

  {
    // While operation_lock is held, clearing must return an error at once and keep the messages.
    // The inner block frees the lock before the call that is expected to succeed.
    std::lock_guard engine(t.studio->operation_lock);
    EXPECT_EQ(clear_chat_history(*t.studio).error().text(), "请先停止生成再清空对话");
    EXPECT_EQ(**get_chat_messages(t.store()), chat);
  }
  ASSERT_TRUE(clear_chat_history(*t.studio).ok());
  EXPECT_EQ(t.store().get("chat", "active")->value(), "[]");
  EXPECT_TRUE((*get_chat_messages(t.store()))->empty());

  EXPECT_EQ(*load_theme(t.store()), "dark");
  ASSERT_TRUE(save_theme(t.store(), "light").ok());
  EXPECT_EQ(t.store().get("config", "theme")->value(), R"("light")");
  // A refused theme must not replace the stored "light", which the next load confirms.
  EXPECT_EQ(save_theme(t.store(), "blue").error().text(), "未知主题");
  EXPECT_EQ(*load_theme(t.store()), "light");
}

TEST(ChatAndTheme, LipsyncProfile) {
  StudioFixture t;
  EXPECT_FALSE(*get_lipsync_profile(t.store(), kLipsyncProfile));
  Profile p{{Weight{"ckpt", "w.pth", "models/w.pth", 3, std::string(64, 'a'), {"https://h/w"}}}};
  ASSERT_TRUE(t.store().put_text("tessarin-h3-lipsync-v1", kLipsyncProfile, write_profile(p)).ok());
  EXPECT_EQ(**get_lipsync_profile(t.store(), kLipsyncProfile), p);

  // Each refused row breaks one rule: an absolute path, a path that climbs out with "..", a name
  // with a folder part, and a sha256 with a slash.
  const std::pair<Weight, bool> weights[] = {
      {Weight{"k", "w.pth", "models/w.pth", 1, "ab", {}}, true},
      {Weight{"k", "w.pth", "/etc/w.pth", 1, "ab", {}}, false},
      {Weight{"k", "w.pth", "models/../../w.pth", 1, "ab", {}}, false},
      {Weight{"k", "../w.pth", "w.pth", 1, "ab", {}}, false},
      {Weight{"k", "w.pth", "w.pth", 1, "a/b", {}}, false},
  };
  for (const auto& [w, safe] : weights) EXPECT_EQ(weight_paths_safe(w), safe) << w.path << " " << w.name;
}

}  // namespace
}  // namespace tessarix::studio
