/*
 * Checks which job a start answers with, using a store and an imported package but no downloads.
 * Tests move jobs along by writing their status into the store, then start again and compare ids
 * or the refusal's sentence. The cases cover reuse of pending and finished jobs, refused input and
 * a studio that is closing.
 */
#include "studio-core/lipsync/trial_start.h"

#include <gtest/gtest.h>

#include "studio-core/jobs/job_status.h"
#include "studio-core/lipsync/weights.h"
#include "studio-core/testing/lipsync_testing.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/test_support.h"
#include "studio-core/workflows/bundle_archive.h"

namespace tessarix::studio {
namespace {

struct TrialStart {
  testing::StudioFixture t;
  Profile profile{{Weight{"ckpt", "a.pth", "m/a.pth", 3, std::string(64, 'a'), {}},
                   Weight{"ckpt", "b.pth", "m/b.pth", 4, std::string(64, 'b'), {}}}};
  std::string a = weight_file_key(profile.models[0]), b = weight_file_key(profile.models[1]);
  // `start` needs the stored workflow and manifest, so each test begins with both imported.
  TrialStart() { EXPECT_TRUE(testing::import_test_package(*t.studio, t.scratch / "pkg", testing::lipsync_package_bytes(profile)).ok()); }
  Result<Job> start(std::optional<std::vector<std::string>> retry = std::nullopt) {
    return start_lipsync_trial(*t.studio, kLipsyncProfile, std::move(retry));
  }
  // Rewrites the stored record directly in place of a real run. The output is a bare entry without
  // a file, because starting a job looks only at whether outputs exist.
  void set_status(const std::string& id, std::string_view status, bool with_output = false) {
    auto job = get_record<Job>(t.store(), "job", id, read_job).value().value();
    job.status = status;
    if (with_output) {
      Asset asset;
      asset.id = id + ":0";
      asset.kind = "video";
      job.outputs.push_back(asset);
    }
    ASSERT_TRUE(put_record(t.store(), "job", id, job, write_job).ok());
  }
};

TEST(LipsyncTrialStart, QueuesOneJobAndReusesIt) {
  TrialStart s;
  auto first = s.start();
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_EQ(first->status, kJobQueued);
  EXPECT_EQ(first->request.seed, kLipsyncTrialSeed);
  // The length of a UUID written with its hyphens.
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_FALSE(first->lipsync_retry_files);
  EXPECT_TRUE(s.t.studio->lipsync_in_use);
  EXPECT_EQ(s.start()->id, first->id);  // pending: the same job
  EXPECT_EQ(s.start(std::vector<std::string>{s.a}).error().text(), kTextLipsyncBusy);

  s.set_status(first->id, kJobSucceeded, true);
  EXPECT_EQ(s.start()->id, first->id);  // a finished full trial is the answer
  // Out of order and with a duplicate on purpose: the job must store the two keys sorted and once
  // each.
  auto retry = s.start(std::vector<std::string>{s.b, s.a, s.b});
  ASSERT_TRUE(retry.ok()) << retry.error().chain();
  EXPECT_NE(retry->id, first->id);
  EXPECT_EQ(retry->lipsync_retry_files, std::vector<std::string>({s.a, s.b}));
  EXPECT_EQ(s.start(std::vector<std::string>{s.a, s.b})->id, retry->id);
  EXPECT_EQ(s.start(std::vector<std::string>{s.a}).error().text(), kTextLipsyncBusy);
  EXPECT_EQ(s.start().error().text(), kTextLipsyncBusy);

  // A succeeded retry without outputs is no trial: a new full job follows.
  s.set_status(retry->id, kJobSucceeded);
  // The first job has to fail here, or as a succeeded full trial it would be the answer and no new
  // job would follow.
  s.set_status(first->id, kJobFailed);
  auto again = s.start();
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->id, retry->id);
  EXPECT_NE(again->id, first->id);
}

TEST(LipsyncTrialStart, RefusesWhatIsNotTheVerifiedWorkflowOrManifest) {
  TrialStart s;
  std::string near_a = s.a;
  // Differs from a real key in its last character only, so a match on a prefix would be caught.
  near_a.back() = 'x';
  struct Case {
    std::optional<std::vector<std::string>> retry;
    const char* want;
  };
  const Case cases[] = {{std::vector<std::string>{}, kTextRetryFilesInvalid},
                        {std::vector<std::string>{near_a}, kTextRetryFilesInvalid},
                        {std::vector<std::string>{s.a, "x/y"}, kTextRetryFilesInvalid}};
  for (const auto& c : cases) EXPECT_EQ(s.start(c.retry).error().text(), c.want);
  EXPECT_EQ(start_lipsync_trial(*s.t.studio, "lipsync-other", std::nullopt).error().text(),
            kTextImportVerifiedLipsync);

  auto w = get_record<Workflow>(s.t.store(), "workflow", kLipsyncProfile, read_workflow).value().value();
  // The order matters: the workflow is checked before the manifest, so the missing manifest can
  // only be reached while the revision is still the imported one.
  ASSERT_TRUE(s.t.store().remove(kLipsyncBundleFormat, kLipsyncProfile).ok());
  EXPECT_EQ(s.start(std::vector<std::string>{s.a}).error().text(), kTextLipsyncNoManifest);
  // Has the length of a digest but is not that of an accepted package.
  w.revision = std::string(64, 'e');
  ASSERT_TRUE(s.t.store().put_text("workflow", w.id, write_workflow(w).value()).ok());
  EXPECT_EQ(s.start().error().text(), kTextImportVerifiedLipsync);
  // A failed start changes nothing.
  EXPECT_TRUE(list_records<Job>(s.t.store(), "job", read_job)->empty());
  EXPECT_FALSE(s.t.studio->lipsync_in_use);
}

TEST(LipsyncTrialStart, ClosingStudioQueuesNothingButAnswersThePendingJob) {
  TrialStart s;
  auto pending = s.start();
  ASSERT_TRUE(pending.ok());
  s.t.studio->stopping = true;
  EXPECT_EQ(s.start()->id, pending->id);
  // While the job was pending the start returned before it tried to queue; with it failed,
  // queueing is attempted and refused.
  s.set_status(pending->id, kJobFailed);
  EXPECT_EQ(s.start().error().text(), "应用正在退出");
}

}  // namespace
}  // namespace tessarix::studio
