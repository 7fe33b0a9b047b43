/*
 * Builds small real videos with ffmpeg, writes a report beside them and runs the audit on both.
 * One test follows a good video into the results folder and over an earlier result; another feeds
 * in one fault at a time and expects its exact sentence; the last reads failure texts and needs no
 * ffmpeg.
 */
#include "studio-core/lipsync/result_audit.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/util/sha256.h"
#include "studio-core/store/roots.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;

// Makes one second of 64x64 blue, with a 440 Hz tone when `audio` is set and no audio stream
// otherwise. The path stands in single quotes in a shell command, so it must not contain one.
// False means ffmpeg failed.
bool make_mp4(const fs::path& path, bool audio) {
  fs::create_directories(path.parent_path());
  std::string cmd = "/usr/bin/ffmpeg -v error -y -f lavfi -i color=c=blue:s=64x64:d=1 ";
  if (audio) cmd += "-f lavfi -i sine=frequency=440:duration=1 -c:a aac ";
  cmd += "-c:v libx264 -pix_fmt yuv420p -shortest '" + path.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct Audit {
  testing::StudioFixture t;
  fs::path output = t.scratch / "lipsync-out";
  // The single entry the audit expects in the output folder; extra test videos go below it so that
  // the count stays at one.
  fs::path run = output / "run-1";
  fs::path results = load_roots(t.store()).value().results;
  const std::string job = "00000000-0000-4000-8000-000000000009";
  void report(const std::string& text) { testing::write_file(run / "report.json", text); }
  // The path goes into the JSON unescaped, which works for paths without quotes or backslashes.
  std::string good(const fs::path& video) {
    return R"({"success":true,"audio_lock_audit":{"bitwise_equal":true},"video":")" + video.string() + R"("})";
  }
  // Each audit leaves its decode log in the output folder; a trial audits once.
  Result<Asset> audit(std::vector<fs::path> tools = {"/usr/bin"}) {
    auto got = audit_lipsync_report(*t.studio, job, output, tools, [] { return false; });
    // Left in place, the log would be a second entry and the next audit would be refused for that
    // alone.
    fs::remove(output / "verify.log");
    return got;
  }
};

TEST(LipsyncResultAudit, AGoodVideoLandsAmongTheResults) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "needs FFmpeg";
  Audit a;
  ASSERT_TRUE(make_mp4(a.run / "full.mp4", true));
  a.report(a.good(a.run / "full.mp4"));
  auto asset = a.audit();
  ASSERT_TRUE(asset.ok()) << asset.error().chain();
  EXPECT_EQ(asset->id, a.job + ":0");
  EXPECT_EQ(asset->name, kLipsyncAssetName);
  EXPECT_EQ(asset->kind, "video");
  EXPECT_EQ(asset->path, a.results / "assets" / a.job / kLipsyncAssetName);
  EXPECT_EQ(asset->sha, util::sha256_file(a.run / "full.mp4")->hex);
  EXPECT_EQ(testing::read_file(asset->path), testing::read_file(a.run / "full.mp4"));

  // A retry over an earlier result with another digest replaces it.
  testing::write_file(asset->path, "an earlier result");
  auto again = a.audit();
  ASSERT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(testing::read_file(again->path), testing::read_file(a.run / "full.mp4"));
}

TEST(LipsyncResultAudit, EachReportFaultHasItsSentenceAndWritesNothing) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "needs FFmpeg";
  Audit a;
  ASSERT_TRUE(make_mp4(a.run / "full.mp4", true));
  // A valid MP4 in every respect but the missing audio, so it gets as far as the decode.
  ASSERT_TRUE(make_mp4(a.run / "silent" / "full.mp4", false));
  ASSERT_TRUE(make_mp4(a.t.scratch / "outside" / "full.mp4", true));
  // A good video whose name differs only in case, so nothing but the name check can refuse it.
  fs::copy_file(a.run / "full.mp4", a.run / "Full.mp4");
  testing::write_file(a.run / "fake" / "full.mp4", "not an mp4 at all");
  const std::string lock = R"("audio_lock_audit":{"bitwise_equal":true})";
  const std::string v = (a.run / "full.mp4").string();
  struct Case {
    std::string report;
    std::string want;
  };
  // The cases follow the order of the audit's checks, and each report passes the checks before the
  // one it is meant to fail. In the path case, two ".." steps lead from run-1 through lipsync-out
  // to the scratch folder, so "outside" is a real video beyond the output folder.
  const Case cases[] = {
      {R"({"success":"true",)" + lock + R"(,"video":")" + v + R"("})", "Lipsync 结果未通过画面和音频锁定核验"},
      {R"({"success":true,"video":")" + v + R"("})", "Lipsync 结果未通过画面和音频锁定核验"},
      {R"({"success":true,"audio_lock_audit":{"bitwise_equal":1},"video":")" + v + R"("})",
       "Lipsync 结果未通过画面和音频锁定核验"},
      {R"([true])", "Lipsync 结果未通过画面和音频锁定核验"},
      {R"({"success":true,)" + lock + "}", "试跑缺少 MP4"},
      {R"({"success":true,)" + lock + R"(,"video":")" + (a.run / ".." / ".." / "outside" / "full.mp4").string() + R"("})",
       "Lipsync 返回了无效的结果路径"},
      {R"({"success":true,)" + lock + R"(,"video":")" + (a.run / "Full.mp4").string() + R"("})",
       "Lipsync 返回了无效的结果路径"},
      {R"({"success":true,)" + lock + R"(,"video":")" + (a.run / "fake" / "full.mp4").string() + R"("})",
       "结果格式未得到验证"},
      {R"({"success":true,)" + lock + R"(,"video":")" + (a.run / "silent" / "full.mp4").string() + R"("})",
       "输出 MP4 解码失败"},
  };
  for (const auto& c : cases) {
    a.report(c.report);
    auto got = a.audit();
    ASSERT_FALSE(got.ok()) << c.report;
    EXPECT_EQ(got.error().text(), c.want) << c.report;
  }
  // Checked after all the cases, so not one of them may have created the job's folder.
  EXPECT_FALSE(fs::exists(a.results / "assets" / a.job));

  // A good report again, so the faults below come from the tools or the folder.
  a.report(a.good(a.run / "full.mp4"));
  EXPECT_EQ(a.audit({}).error().text(), "媒体工具目录缺失");
  EXPECT_EQ(a.audit({a.t.scratch.path()}).error().text(), "安装包缺少 ffmpeg");
  // Even an empty file beside the run folder makes two entries.
  testing::write_file(a.output / "stray.txt", "");
  EXPECT_EQ(a.audit().error().text(), "Lipsync 试跑目录缺少唯一结果");
}

TEST(LipsyncResultAudit, FailureTextsOnlyFromAStringError) {
  testing::Scratch s;
  testing::write_file(s / "a/shared/failure.json", R"({"error":"显存不足"})");
  testing::write_file(s / "b/shared/failure.json", R"({"error":3})");
  // Text after the closing brace makes the whole document invalid, although its `error` is a
  // string.
  testing::write_file(s / "c/shared/failure.json", R"({"error":"x"} trailing)");
  EXPECT_EQ(find_failure_message(s / "a"), "显存不足");
  EXPECT_FALSE(find_failure_message(s / "b"));
  EXPECT_FALSE(find_failure_message(s / "c"));
  EXPECT_FALSE(find_failure_message(s / "missing"));
}

}  // namespace
}  // namespace tessarix::studio
