/*
 * Checks what job updates do to status, time stamps and submission fields, with time set by hand.
 * The fixture makes the job clock return its own `now`, so a test moves time by assigning to it,
 * changes a job and reads the record back with stored(). put() writes directly to the store and so
 * adds no stamps, which lets a job start out in a status it never entered through update_job.
 */
#include "studio-core/jobs/job_status.h"

#include <gtest/gtest.h>

#include "studio-core/testing/test_support.h"

namespace tessarix::studio {
namespace {

using testing::StudioFixture;

struct JobStatusTest : ::testing::Test {
  StudioFixture f;
  std::int64_t now = 1000;

  JobStatusTest() { set_job_clock([this] { return now; }); }
  // The clock refers to this fixture, so it has to be put back before the fixture is gone.
  ~JobStatusTest() override { set_job_clock(nullptr); }

  void put(const std::string& id, const std::string& status, bool cancel = false) {
    Job j;
    j.id = id;
    j.status = status;
    j.cancel_requested = cancel;
    ASSERT_TRUE(put_record(f.store(), "job", id, j, write_job).ok());
  }
  Job stored(const std::string& id) { return load_job(*f.studio, id).value(); }
};

TEST_F(JobStatusTest, StampsStartOnceAndFinishOnlyOnEnteringAFinalStatus) {
  put("j", "queued");
  ASSERT_TRUE(update_job(*f.studio, "j", [](Job& j) { j.status = "preparing"; }).ok());
  EXPECT_EQ(stored("j").started_at, 1000u);
  now = 2000;
  ASSERT_TRUE(mark_job_submitting(*f.studio, "j", {"p1", "inst", "http://127.0.0.1:1", 42, "studio/j"}).ok());
  // Submitted as "p1" but accepted as "p2": the remote id follows the engine, while pid and prefix
  // stay from the submission.
  ASSERT_TRUE(mark_job_running(*f.studio, "j", "p2", "p1").ok());
  Job j = stored("j");
  // The clock reads 2000 by now, but the start was already set on entering `preparing`.
  EXPECT_EQ(j.started_at, 1000u);
  EXPECT_EQ(j.status, "running");
  EXPECT_EQ(j.remote_id, "p2");
  EXPECT_EQ(j.pid, 42u);
  EXPECT_EQ(j.prefix, "studio/j");
  EXPECT_FALSE(j.finished_at);

  ASSERT_TRUE(mark_job_uncertain(*f.studio, "j").ok());
  // Uncertain leaves the finish open, so the failure at 3000 below is what sets it.
  EXPECT_FALSE(stored("j").finished_at);
  now = 3000;
  ASSERT_TRUE(update_job(*f.studio, "j", [](Job& j) { j.status = "failed"; }).ok());
  EXPECT_EQ(stored("j").finished_at, 3000u);
  now = 4000;
  ASSERT_TRUE(mark_job_canceled(*f.studio, "j").ok());
  // The first cancel goes from one final status to another and the second changes no status;
  // neither moves the finish time, though the message is replaced.
  ASSERT_TRUE(mark_job_canceled(*f.studio, "j").ok());
  EXPECT_EQ(stored("j").finished_at, 3000u);
  EXPECT_EQ(stored("j").message, "已从 ComfyUI 队列撤回");
}

TEST_F(JobStatusTest, SubmittingAfterACancelRequestCancelsAndKeepsTheReceiptFields) {
  put("j", "preparing", true);
  auto j = mark_job_submitting(*f.studio, "j", {"p1", "inst", "http://127.0.0.1:1", 42, "studio/j"});
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->status, "canceled");
  EXPECT_EQ(j->message, "在提交前已取消");
  EXPECT_EQ(j->finished_at, 1000u);
  // The cancel branch returns before the submission is copied in, so these fields keep their
  // defaults.
  EXPECT_EQ(j->remote_id, "");
  EXPECT_EQ(j->pid, 0u);
  // The returned job is the one written, stamps included.
  EXPECT_EQ(stored("j"), *j);
}

TEST_F(JobStatusTest, MessageOnARunningJobStampsItsStart) {
  put("j", "running");
  ASSERT_TRUE(set_job_message(*f.studio, "j", "采样中").ok());
  // The record was put as running without a start, and the message change alone fills it in.
  EXPECT_EQ(stored("j").started_at, 1000u);
  EXPECT_EQ(stored("j").status, "running");
}

TEST_F(JobStatusTest, AClockBefore1970StampsZero) {
  now = -5;
  put("j", "queued");
  ASSERT_TRUE(update_job(*f.studio, "j", [](Job& j) { j.status = "failed"; }).ok());
  EXPECT_EQ(stored("j").finished_at, 0u);
}

TEST_F(JobStatusTest, AMissingJobFailsAndCreatesNothing) {
  auto r = update_job(*f.studio, "nope", [](Job& j) { j.status = "failed"; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "任务不存在");
  // An update must not create the job it failed to find.
  EXPECT_FALSE(f.store().get("job", "nope")->has_value());
  EXPECT_EQ(load_job(*f.studio, "nope").error().text(), "任务不存在");
}

TEST_F(JobStatusTest, AFailingChangeWritesNothing) {
  put("j", "queued");
  auto r = update_job_checked(*f.studio, "j", [](Job& j) -> Status {
    // The status is changed before the error is returned, which shows that a half-made change is
    // dropped.
    j.status = "failed";
    return Error("no");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(stored("j").status, "queued");
}

TEST_F(JobStatusTest, RejectionFailsWithTheEnginesText) {
  put("j", "submitting");
  ASSERT_TRUE(mark_job_failed(*f.studio, "j", "缺少节点").ok());
  EXPECT_EQ(stored("j").message, "工作流校验未通过：缺少节点");
  EXPECT_EQ(stored("j").finished_at, 1000u);
}

}  // namespace
}  // namespace tessarix::studio
