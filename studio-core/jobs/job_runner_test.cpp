// Which queued job the runner takes, and how it records a failed execution.
#include "studio-core/jobs/job_runner.h"

#include <gtest/gtest.h>

#include "studio-core/jobs/job_status.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio {
namespace {

using testing::StudioFixture;

// Each test starts from its own StudioFixture. put() writes job records straight into the store,
// so a test can place a job in any status without running it, and next() asks the runner for its
// choice without starting anything.
struct Runner : ::testing::Test {
  StudioFixture f;
  // Stored oldest first, as enqueueing would.
  void put(const std::string& id, const std::string& status, bool lipsync = false) {
    Job j;
    j.id = id;
    j.status = status;
    // The workflow id is the only field that sets a lip-sync job apart from an ordinary one here,
    // so the runner's choice has to rest on it.
    j.workflow.id = lipsync ? "lipsync-abc" : "local-x";
    ASSERT_TRUE(put_record(f.store(), "job", id, j, write_job).ok());
  }
  std::optional<std::string> next() { return next_runnable_job(*f.studio).value(); }
};

TEST_F(Runner, TakesTheOldestQueuedJobTheSwitchesAllow) {
  put("a-lip", "queued", true);
  put("b", "queued");
  put("c", "queued");
  EXPECT_EQ(next(), std::nullopt) << "no switch set in this run";
  f.studio->lipsync_in_use = true;
  EXPECT_EQ(next(), "a-lip");
  f.studio->lipsync_in_use = false;
  f.studio->studio_in_use = true;
  // "a-lip" is older than "b" and still queued, yet it is passed over because only the ordinary
  // switch is on.
  EXPECT_EQ(next(), "b") << "an ordinary switch never takes a lip-sync job";
  f.studio->lipsync_in_use = true;
  EXPECT_EQ(next(), "a-lip");
}

TEST_F(Runner, ASubmittingOrRunningJobBlocksTheQueueAndAnUncertainOneDoesNot) {
  f.studio->studio_in_use = true;
  put("u", "uncertain");
  put("p", "preparing");
  put("q", "queued");
  EXPECT_EQ(next(), "q");
  for (const char* blocking : {"submitting", "running"}) {
    // The same id is written on both passes, so the second status replaces the first and one
    // record does the blocking each time.
    put("r", blocking);
    EXPECT_EQ(next(), std::nullopt) << blocking;
  }
}

// Each pass reads only what changed since the last one; every change, a
// removal and a record that cannot be read are seen at once.
TEST_F(Runner, EveryChangeOfTheStoredJobsIsSeenAtOnce) {
  f.studio->studio_in_use = true;
  put("a", "queued");
  put("b", "queued");
  EXPECT_EQ(next(), "a");
  // Nothing changed since the call above, so this asks for the same answer from rows already read.
  EXPECT_EQ(next(), "a");
  ASSERT_TRUE(f.store().put_text("job", "a", "{\"id\":").ok());
  EXPECT_EQ(next(), "b") << "an unreadable record does not halt the queue";
  // This replaces the broken text with a readable record, whose running status then blocks "b".
  put("a", "running");
  EXPECT_EQ(next(), std::nullopt);
  ASSERT_TRUE(f.store().remove("job", "a").ok());
  EXPECT_EQ(next(), "b");
  // Only "b" is left: the row read for "a" must go when its record is removed.
  EXPECT_EQ(f.studio->job_rows.rows.size(), 1u);
}

TEST_F(Runner, AFailedExecutionIsRecordedByTheJobsPhase) {
  struct Case {
    const char* before;
    const char* after;
  };
  // Before submission a failure is plain; from submitting on, the engine may already hold the
  // prompt, so the job becomes uncertain. A finished job keeps its status.
  for (Case c : {Case{"preparing", "failed"}, Case{"queued", "failed"}, Case{"submitting", "uncertain"},
                 Case{"running", "uncertain"}, Case{"succeeded", "succeeded"}}) {
    put("j", c.before);
    record_execution_failure(*f.studio, "j", Error("请先准备本地 ComfyUI").because("no runtime").because("x"));
    Job j = load_job(*f.studio, "j").value();
    EXPECT_EQ(j.status, c.after) << c.before;
    if (std::string(c.after) != c.before) {
      EXPECT_EQ(j.message, "请先准备本地 ComfyUI: no runtime: x");
    }
  }
  // Recording a failure for a job that is not stored must not create a record for it.
  record_execution_failure(*f.studio, "gone", Error("x"));
  EXPECT_FALSE(f.store().get("job", "gone")->has_value());
}

}  // namespace
}  // namespace tessarix::studio
