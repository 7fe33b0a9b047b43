/*
 * Tests the progress path from single lines up to the stored job. The line parser is checked on
 * its own, then TrialProgressReader is polled against a real file with a recorder that only
 * collects events, and last record_trial_stage is run on a studio fixture. The polling tests
 * depend on exact byte positions and on the order of appends and polls.
 */
#include "studio-core/lipsync/trial_progress.h"

#include <gtest/gtest.h>

#include <fstream>

#include "studio-core/jobs/job_status.h"
#include "studio-core/records/views.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;

TEST(LipsyncTrialProgress, EventsReadInBothForms) {
  struct Case {
    std::string line;
    std::optional<TrialEvent> want;
  };
  // Object keys may come in any order and an unknown key is ignored, while the array form goes by
  // position. A repeated key, an unknown stage and a missing stage must each fail, which an empty
  // want stands for.
  const Case cases[] = {
      {R"({"stage":"sampling","node":"KSampler","steps":{"completed":3,"total":20}})",
       TrialEvent{TrialStage::sampling, "KSampler", TrialSteps{3, 20}}},
      {R"({"steps":[3,20],"stage":"encoding","x":1})", TrialEvent{TrialStage::encoding, std::nullopt, TrialSteps{3, 20}}},
      {R"(["sampling",null,null])", TrialEvent{TrialStage::sampling, std::nullopt, std::nullopt}},
      {R"({"stage":"sampling","stage":"encoding"})", std::nullopt},
      {R"({"stage":"resting"})", std::nullopt},
      {R"({"node":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_trial_event(c.line);
    EXPECT_EQ(got.ok(), c.want.has_value()) << c.line;
    if (got.ok() && c.want) {
      EXPECT_EQ(*got, *c.want) << c.line;
    }
  }
}

// Member order matters: file is built from s, and reader from file. The recorder captures this, so
// a Reader must stay where it was created; a copy's recorder would still write to the first
// object.
struct Reader {
  testing::Scratch s;
  fs::path file = s / "lipsync-progress.jsonl";
  std::vector<TrialEvent> recorded;
  TrialProgressReader reader{file, [this](TrialStage st, const std::optional<std::string>& n,
                                          const std::optional<TrialSteps>& p) {
                               recorded.push_back({st, n, p});
                               return Status();
                             }};
  void append(const std::string& text) { std::ofstream(file, std::ios::app | std::ios::binary) << text; }
};

TEST(LipsyncTrialProgress, TheNewestSoundCompleteLineIsRecordedOnce) {
  Reader r;
  ASSERT_TRUE(r.reader.poll().ok());  // no file yet
  r.append(R"({"stage":"sampling","node":"A","steps":[1,10]})");
  ASSERT_TRUE(r.reader.poll().ok());  // no line feed yet
  EXPECT_TRUE(r.recorded.empty());
  // The carriage return must not spoil the line: the reader trims it before parsing.
  r.append("\r\n");
  ASSERT_TRUE(r.reader.poll().ok());
  ASSERT_TRUE(r.reader.poll().ok());  // the same event: written once
  ASSERT_EQ(r.recorded.size(), 1u);
  EXPECT_EQ(r.recorded[0], (TrialEvent{TrialStage::sampling, "A", TrialSteps{1, 10}}));

  // Skipped: other stages, impossible steps, malformed lines.
  r.append(R"({"stage":"sampling","steps":[12,10]})" "\n" R"({"stage":"sampling","steps":[0,0]})" "\n"
           R"({"stage":"preparing_media"})" "\n" "{not json\n");
  ASSERT_TRUE(r.reader.poll().ok());
  EXPECT_EQ(r.recorded.size(), 1u);
  // A node that goes back to null is a change.
  r.append(R"({"stage":"sampling","steps":[1,10]})" "\n");
  ASSERT_TRUE(r.reader.poll().ok());
  ASSERT_EQ(r.recorded.size(), 2u);
  EXPECT_FALSE(r.recorded[1].node);
}

TEST(LipsyncTrialProgress, OnlyTheLastWindowOfALongFileIsRead) {
  Reader r;
  {
    std::ofstream out(r.file, std::ios::binary);
    out << R"({"stage":"encoding","node":"Old"})" "\n";
    const std::string filler(1000, ' ');
    // The filler is 20 lines of 1001 bytes, 20020 in all, well over the 8192 of the window.
    for (int i = 0; i < 20; ++i) out << filler << "\n";  // past the window: the old line is out of reach
  }
  ASSERT_TRUE(r.reader.poll().ok());
  EXPECT_TRUE(r.recorded.empty());
  // A character cut by the window's start makes that call see nothing; once
  // the window moves past it the line is read.
  const std::string line = R"({"stage":"encoding","node":"New"})" "\n";
  // The appended text is 3 + 1 + (8192 - 3 - 1) + 1 = 8193 bytes long, so the window starts at the
  // second byte of the three-byte character and the text is not valid UTF-8. The two line feeds
  // added later move the start to just after that character.
  r.append("\xE6\xAD\xA3\n" + line + std::string(kProgressTailBytes - 3 - line.size() - 1, ' ') + "\n");
  ASSERT_TRUE(r.reader.poll().ok());
  EXPECT_TRUE(r.recorded.empty());
  r.append("\n\n");
  ASSERT_TRUE(r.reader.poll().ok());
  ASSERT_EQ(r.recorded.size(), 1u);
  EXPECT_EQ(r.recorded[0].node, "New");
}

TEST(LipsyncTrialProgress, RecordingWritesTheJobUnlessCanceled) {
  testing::StudioFixture t;
  Job j;
  j.id = "00000000-0000-4000-8000-000000000001";
  j.status = "preparing";
  ASSERT_TRUE(put_record(t.store(), "job", j.id, j, write_job).ok());
  // A job that never had a trial shows no such key at all.
  EXPECT_FALSE(job_view_json(j).value().contains("lipsync_trial"));
  ASSERT_TRUE(record_trial_stage(*t.studio, j.id, 1700, TrialStage::sampling, "KSampler", TrialSteps{2, 8}).ok());
  Job got = load_job(*t.studio, j.id).value();
  EXPECT_EQ(got.message, "正在生成示例视频");
  EXPECT_EQ(got.lipsync_trial, (TrialProgress{TrialStage::sampling, "KSampler", TrialSteps{2, 8}, 1700}));
  got.cancel_requested = true;
  ASSERT_TRUE(put_record(t.store(), "job", j.id, got, write_job).ok());
  ASSERT_TRUE(record_trial_stage(*t.studio, j.id, 1700, TrialStage::encoding, std::nullopt, std::nullopt).ok());
  // The call for encoding reported success, yet the canceled job still holds the earlier stage.
  EXPECT_EQ(load_job(*t.studio, j.id)->lipsync_trial->stage, TrialStage::sampling);
  EXPECT_EQ(record_trial_stage(*t.studio, "missing", 1, TrialStage::verifying, std::nullopt, std::nullopt).error().text(),
            kJobMissingText);
}

}  // namespace
}  // namespace tessarix::studio
