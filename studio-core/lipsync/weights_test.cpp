/*
 * Checks the record formats, the path check, the link rules and the rows shown for the weights,
 * without any download. The tests build weights in memory with the weight helper and compare
 * results as values; the row test also writes a file to a scratch folder, because rows depend on
 * what is on disk. Time is passed in there as now, so ages are exact.
 */
#include "studio-core/lipsync/weights.h"

#include <gtest/gtest.h>

#include "studio-core/lipsync/environment_status.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio {
namespace {

// Weights share one digest by default, so their keys then differ by path alone; tests that need
// other digests pass their own.
Weight weight(std::string name, std::vector<std::string> urls, std::string sha = std::string(64, 'a'),
              std::uint64_t size = 10) {
  return Weight{"ckpt", name, "models/" + name, size, std::move(sha), std::move(urls)};
}

TEST(LipsyncRecords, WeightsAndOutcomesReadStrictly) {
  struct Case {
    std::string text;
    bool reads;
  };
  // A missing urls list and a size that is text, negative or fractional each make the read fail.
  const Case weights[] = {
      {R"({"kind":"k","name":"n","path":"p","size":1,"sha256":"s","urls":[]})", true},
      {R"({"kind":"k","name":"n","path":"p","size":1,"sha256":"s"})", false},
      {R"({"kind":"k","name":"n","path":"p","size":"1","sha256":"s","urls":[]})", false},
      {R"({"kind":"k","name":"n","path":"p","size":-1,"sha256":"s","urls":[]})", false},
      {R"({"kind":"k","name":"n","path":"p","size":1.5,"sha256":"s","urls":[]})", false},
  };
  // A weight is read as part of a profile, so the text is wrapped in a models list.
  for (const auto& c : weights)
    EXPECT_EQ(read_profile(R"({"models":[)" + c.text + "]}").ok(), c.reads) << c.text;

  // An unknown key and a null or absent reason are accepted; a missing byte count or an unknown
  // status is not.
  const Case outcomes[] = {
      {R"({"id":"a/b","status":"failed","bytes":3,"failure_reason":"x","extra":1})", true},
      {R"({"id":"a/b","status":"paused","bytes":3,"failure_reason":null})", true},
      {R"({"id":"a/b","status":"waiting","bytes":0})", true},
      {R"({"id":"a/b","status":"failed"})", false},
      {R"({"id":"a/b","status":"done","bytes":0})", false},
  };
  for (const auto& c : outcomes) EXPECT_EQ(read_weight_outcome(c.text).ok(), c.reads) << c.text;
  // Written in field order; no reason, no key.
  EXPECT_EQ(write_weight_outcome({"a/b", WeightStatus::completed, 7, std::nullopt}),
            R"({"id":"a/b","status":"completed","bytes":7})");
  EXPECT_EQ(write_weight_outcome({"a/b", WeightStatus::failed, 0, "HTTP 404"}),
            R"({"id":"a/b","status":"failed","bytes":0,"failure_reason":"HTTP 404"})");
}

TEST(LipsyncWeights, PathsThatLeaveTheModelFolderAreRefused) {
  // a/../../x.pth goes down one level and up two, so it ends outside; the empty path is refused
  // too.
  for (std::string path : {"/etc/passwd", "../x.pth", "a/../../x.pth", ""}) {
    Weight w = weight("x.pth", {});
    w.path = path;
    EXPECT_EQ(check_weight_paths(w).error().text(), kTextWeightPathInvalid + path) << path;
  }
  // The path models/a/b.pth stays inside the folder; the separator in the name is what is refused.
  Weight named = weight("a/b.pth", {});
  EXPECT_FALSE(check_weight_paths(named).ok());
  EXPECT_TRUE(check_weight_paths(weight("x.pth", {})).ok());
  EXPECT_EQ(weight_file_key(weight("x.pth", {}, "ab")), "ab/models/x.pth");
}

TEST(LipsyncWeights, LinkOverridesOnlyForTheFirstPackage) {
  const std::string first(64, '1'), second(64, '2');
  const std::string table = R"({"d1":"https://modelscope.cn/api/v1/models/o/r/repo?Revision=v1&FilePath=a.pth"})";
  std::vector<Weight> ws = {weight("a", {"https://modelscope.cn/a", "https://www.modelscope.cn/b"}, "d1"),
                            weight("b", {"https://huggingface.co/x", "https://modelscope.cn/c", "not a url"}, "d1"),
                            weight("c", {"https://modelscope.cn/d"}, "d9")};
  auto unchanged = ws;
  // Ok without any change: the digest comparison returns before the table is read.
  ASSERT_TRUE(apply_weight_link_overrides(ws, second, first, table).ok());
  EXPECT_EQ(ws, unchanged);
  ASSERT_TRUE(apply_weight_link_overrides(ws, first, first, table).ok());
  const std::string link = "https://modelscope.cn/api/v1/models/o/r/repo?Revision=v1&FilePath=a.pth";
  EXPECT_EQ(ws[0].urls, std::vector<std::string>({link}));
  // The other links keep their order, even the text that is no URL, and the new link comes last.
  EXPECT_EQ(ws[1].urls, std::vector<std::string>({"https://huggingface.co/x", "not a url", link}));
  // d9 is not in the table, so its ModelScope link stays.
  EXPECT_EQ(ws[2].urls, unchanged[2].urls);
  // A table that does not read changes nothing.
  auto before = ws;
  EXPECT_FALSE(apply_weight_link_overrides(ws, first, first, "{").ok());
  EXPECT_EQ(ws, before);
}

TEST(LipsyncWeights, OrderBySourceAndLabels) {
  std::vector<Weight> ws = {weight("1", {"https://huggingface.co/a"}), weight("2", {"https://modelscope.cn/a"}),
                            weight("3", {"https://hf-mirror.com/a"}), weight("4", {"https://www.modelscope.cn/b"}),
                            weight("5", {})};
  auto names = [](const std::vector<const Weight*>& order) {
    std::string out;
    for (const Weight* w : order) out += w->name;
    return out;
  };
  // 2 and 4 have ModelScope links and move ahead; 1, 3 and 5 follow in list order. In the next
  // check, counting the mirror in 3 as Hugging Face would give 13245.
  EXPECT_EQ(names(order_weights_by_source(ws, SourceProvider::model_scope)), "24135");
  // A mirror of the hub is no Hugging Face link.
  EXPECT_EQ(names(order_weights_by_source(ws, SourceProvider::hugging_face)), "12345");
  EXPECT_TRUE(order_weights_by_source({}, SourceProvider::hugging_face).empty());
  EXPECT_EQ(weight_source_label("https://huggingface.co/x"), "Hugging Face");
  EXPECT_EQ(weight_source_label("https://www.modelscope.cn/x"), "ModelScope");
  EXPECT_EQ(weight_source_label("https://hf-mirror.com/x"), "上游项目");
}

TEST(LipsyncWeights, FileRowsCombineDiskOutcomeAndLiveState) {
  testing::Scratch s;
  const auto now = std::chrono::steady_clock::now();
  Weight on_disk = weight("disk.pth", {"https://x.org/a"}, std::string(64, 'b'), 5);
  // Five bytes, as the size says, under a made-up digest; the row is expected to be completed
  // although the stored outcome is an old failure.
  testing::write_file(s / on_disk.path, "12345");
  Weight failed = weight("failed.pth", {"https://huggingface.co/a", "https://huggingface.co/b", "https://x.org/c"},
                         std::string(64, 'c'));
  // Its stored record says completed, but there is no file, so its row is expected to go back to
  // waiting with 0 bytes.
  Weight gone = weight("gone.pth", {}, std::string(64, 'd'));
  Weight live = weight("live.pth", {}, std::string(64, 'e'));
  Weight stale = weight("stale.pth", {}, std::string(64, 'f'));
  Weight unsafe = weight("x.pth", {});
  // It has no outcome and no progress entry, so its failed row comes from the path check.
  unsafe.path = "../x.pth";
  std::map<std::string, WeightOutcome> outcomes = {
      {weight_file_key(on_disk), {weight_file_key(on_disk), WeightStatus::failed, 1, "old"}},
      {weight_file_key(failed), {weight_file_key(failed), WeightStatus::failed, 4, "下载源 返回 HTTP 404"}},
      {weight_file_key(gone), {weight_file_key(gone), WeightStatus::completed, 10, std::nullopt}},
  };
  // live was updated 3 s before now and keeps its rate of 900; stale, at 4 s, keeps its 7 bytes
  // but shows a rate of 0.
  std::map<std::string, WeightProgress> progress = {
      {weight_file_key(live), {WeightStatus::downloading, std::nullopt, now - std::chrono::seconds(3), 6, 900}},
      {weight_file_key(stale), {WeightStatus::downloading, std::nullopt, now - std::chrono::seconds(4), 7, 900}},
      {weight_file_key(on_disk), {WeightStatus::completed, std::nullopt, now, 5, 0}},
  };
  auto rows = lipsync_file_rows({&on_disk, &failed, &gone, &live, &stale, &unsafe}, s.path(), outcomes, progress,
                                SourceProvider::model_scope, now);
  struct Want {
    const char* status;
    std::uint64_t bytes, rate;
    json::Value reason;
  };
  const Want want[] = {{"completed", 5, 0, nullptr},
                       {"failed", 4, 0, "下载源 返回 HTTP 404"},
                       {"waiting", 0, 0, nullptr},
                       {"downloading", 6, 900, nullptr},
                       {"downloading", 7, 0, nullptr},
                       {"failed", 0, 0, std::string(kTextWeightPathInvalid) + "../x.pth"}};
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rows[i]["status"], want[i].status) << i;
    EXPECT_EQ(rows[i]["bytes"], want[i].bytes) << i;
    EXPECT_EQ(rows[i]["bytes_per_second"], want[i].rate) << i;
    EXPECT_EQ(rows[i]["failure_reason"], want[i].reason) << i;
  }
  // One label per link in link order, repeated hubs included; the host that is neither hub gets
  // the general label.
  EXPECT_EQ(rows[1]["sources"], json::Value::array({"Hugging Face", "Hugging Face", "上游项目"}));
  EXPECT_EQ(rows[0]["id"], weight_file_key(on_disk));
}

}  // namespace
}  // namespace tessarix::studio
