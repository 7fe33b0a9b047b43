// Cancelling, reconciling and waiting for jobs, against a scripted engine.
#include "studio-core/jobs/job_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/json/reader.h"
#include "studio-core/jobs/comfy_history.h"
#include "studio-core/jobs/job_inputs.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/processes.h"

namespace tessarix::studio {
namespace {
using testkit::FakeHttpServer;
using testkit::Reply;
namespace fs = std::filesystem;

// Shared by the job records and the scripted replies: ComfyUI's history is asked for by this id
// and its entry is keyed by it.
constexpr const char* kPrompt = "3f2b8c1e-9d4a-4b6e-8f10-2a3b4c5d6e7f";

struct Control : ::testing::Test, testing::StudioFixture {
  FakeHttpServer comfy;

  // Writes the record straight to the store, so a test can start from any status without passing
  // through the ones before it. `finished_at` is left unset, which lets tests see when an update
  // stamps it.
  Job put(const std::string& id, const std::string& status, std::uint32_t pid = 0) {
    Job j;
    j.id = id;
    j.status = status;
    j.message = "m";
    j.workflow.id = "w";
    j.base = comfy.base_url();
    j.remote_id = kPrompt;
    j.instance = "inst-1";
    j.pid = pid;
    EXPECT_TRUE(put_record(store(), "job", id, j, write_job).ok());
    return j;
  }
  Job get(const std::string& id) { return load_job(*studio, id).value(); }
  // Folds a status into one string, so a failed comparison prints the error text.
  std::string result(const Status& s) { return s.ok() ? "ok" : s.error().text(); }
};

// Uncertain is absent from the table because cancelling it also asks the engine; it has its own
// test below.
TEST_F(Control, CancelByStatus) {
  struct Case {
    const char* status;
    const char* after;
    bool requested;
    const char* message;
  };
  // The four ended rows must keep the message "m" from put(), which shows the record was left
  // alone.
  const Case cases[] = {
      {"queued", "canceled", false, kCancelQueuedText},
      {"preparing", "preparing", true, kCancelPendingText},
      {"submitting", "submitting", true, kCancelPendingText},
      {"running", "running", true, kCancelPendingText},
      {"succeeded", "succeeded", false, "m"},
      {"failed", "failed", false, "m"},
      {"canceled", "canceled", false, "m"},
      {"archive_failed", "archive_failed", false, "m"},
  };
  for (const auto& c : cases) {
    put(c.status, c.status);
    EXPECT_EQ(result(cancel_job(*studio, c.status)), "ok") << c.status;
    Job j = get(c.status);
    EXPECT_EQ(j.status, c.after) << c.status;
    EXPECT_EQ(j.cancel_requested, c.requested) << c.status;
    EXPECT_EQ(j.message, c.message) << c.status;
  }
  // Neither put() nor the change made by cancel_job sets this time, so it shows the update
  // stamping a job that ends.
  EXPECT_TRUE(get("queued").finished_at.has_value());
  EXPECT_EQ(result(cancel_job(*studio, "nope")), "任务不存在");
}

// A ComfyUI without the jobs route (405) is cancelled through its queue:
// an interrupt named for the running prompt, a delete for a waiting one.
TEST(ComfyCancel, UsesTheJobsRouteOnlyWhereItIsServed) {
  // A queue item is an array with the prompt id in second place, here [0, id, {}].
  const std::string running = std::string(R"({"queue_running":[[0,")") + kPrompt + R"(",{}]],"queue_pending":[]})";
  const std::string waiting = std::string(R"({"queue_running":[],"queue_pending":[[1,")") + kPrompt + R"(",{}]]})";
  const std::string neither = R"({"queue_running":[],"queue_pending":[]})";
  struct Case {
    const char* name;
    Reply jobs_route;
    std::string queue;
    bool delivered;
    const char* posted_to;  // nullptr: nothing besides the jobs route
    std::string body;
  };
  // A refusal from a served jobs route is final: in "served, refused" the queue shows the prompt
  // running, yet no interrupt may follow. Both 404 and 405 count as the route not being served.
  const Case cases[] = {
      {"served", Reply::json(200, R"({"cancelled":true})"), running, true, nullptr, ""},
      {"served, refused", Reply::json(200, R"({"cancelled":false})"), running, false, nullptr, ""},
      {"running", Reply::text(405, "405: Method Not Allowed"), running, true, "/interrupt",
       std::string(R"({"prompt_id":")") + kPrompt + "\"}"},
      {"waiting", Reply::text(404, "404: Not Found"), waiting, true, "/queue",
       std::string(R"({"delete":[")") + kPrompt + "\"]}"},
      {"finished", Reply::text(405, ""), neither, false, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh studio and server for each row, so requests recorded for one row are not counted in
    // the next.
    testing::StudioFixture f;
    FakeHttpServer comfy;
    comfy.route("POST", testkit::Match::prefix("/api/jobs/"), c.jobs_route);
    comfy.route("GET", "/queue", Reply::json(200, c.queue));
    comfy.route("POST", "/interrupt", Reply::empty(200));
    comfy.route("POST", "/queue", Reply::empty(200));
    Job j;
    j.base = comfy.base_url();
    j.remote_id = kPrompt;
    auto done = cancel_comfy_job(*f.studio, j);
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_EQ(*done, c.delivered);
    auto interrupts = comfy.requests_to("/interrupt");
    auto queue_posts = comfy.requests_to("/queue");
    // Reading the queue is a GET on the same path, so those requests are dropped before the posts
    // are counted.
    std::erase_if(queue_posts, [](const testkit::RecordedRequest& r) { return r.method != "POST"; });
    if (c.posted_to == nullptr) {
      EXPECT_TRUE(interrupts.empty());
      EXPECT_TRUE(queue_posts.empty());
      continue;
    }
    const auto& posts = std::string(c.posted_to) == "/interrupt" ? interrupts : queue_posts;
    // Must stop the test on a mismatch, since the next line reads the first element.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, c.body);
  }
}

TEST_F(Control, CancellingAnUncertainJobSettlesItWhenTheEngineHasFinished) {
  comfy.route("POST", testkit::Match::prefix("/api/jobs/"), Reply::json(200, R"({"cancelled":false})"));
  comfy.route("GET", std::string("/history/") + kPrompt,
              Reply::json(200, std::string(R"({")") + kPrompt +
                                   R"(":{"status":{"status_str":"error","completed":false,"messages":[["execution_interrupted",{}]]}}})"));
  // The pid is never looked up: the history entry settles the job before the process check. The
  // refused cancel also skips the queue, so "execution_interrupted" in the history is what makes
  // it canceled.
  put("u", "uncertain", 1);
  EXPECT_EQ(result(cancel_job(*studio, "u")), "ok");
  EXPECT_EQ(get("u").status, "canceled");
  EXPECT_TRUE(get("u").cancel_requested);
}

TEST_F(Control, ReconcileAnUncertainJob) {
  // An empty object means ComfyUI answered but has no entry for the prompt, so the cases below go
  // on to the process check until this route is replaced.
  comfy.route("GET", std::string("/history/") + kPrompt, Reply::json(200, "{}"));
  // No pid recorded: nothing to ask.
  put("no-pid", "uncertain", 0);
  EXPECT_EQ(result(reconcile_jobs(*studio, "no-pid")), kStillUncertainText);
  EXPECT_EQ(get("no-pid").status, "uncertain");

  // A pid that is alive but belongs to another program (reused): gone.
  put("reused", "uncertain", static_cast<std::uint32_t>(::getpid()));
  // The pid is this test's own process, whose command line does not name "inst-1", so the live pid
  // does not count as the engine.
  EXPECT_EQ(result(reconcile_jobs(*studio, "reused")), "ok");
  EXPECT_EQ(get("reused").status, "failed");
  EXPECT_EQ(get("reused").message, kEngineGoneText);
  EXPECT_TRUE(get("reused").finished_at.has_value());

  // The engine itself still runs: the job stays open.
  // A stand-in engine whose command line names its instance.
  auto child = platform::spawn_process(testkit::sh("sleep 30; true", {"--base-directory", "state/comfyui/inst-1"}));
  // The child's pid is read next, so a failed spawn must end the test here.
  ASSERT_TRUE(child.ok());
  put("alive", "uncertain", static_cast<std::uint32_t>(child->pid()));
  EXPECT_EQ(result(reconcile_jobs(*studio, "alive")), kStillUncertainText);
  EXPECT_EQ(get("alive").status, "uncertain");
  (void)child->kill();
  (void)child->wait();
  // The same record as before, but the child has been killed and waited for, so its pid no longer
  // names a running process.
  EXPECT_EQ(result(reconcile_jobs(*studio, "alive")), "ok");
  EXPECT_EQ(get("alive").status, "failed");

  // The engine answers with the finished entry: it decides.
  comfy.route("GET", std::string("/history/") + kPrompt,
              Reply::json(200, std::string(R"({")") + kPrompt +
                                   R"(":{"status":{"status_str":"error","completed":false,"messages":[["execution_error",{"exception_type":"torch.OutOfMemoryError"}]]}}})"));
  // Pid 0 again, which stayed uncertain in the first case. Now an entry exists, and it is read
  // before the pid matters.
  put("history", "uncertain", 0);
  EXPECT_EQ(result(reconcile_jobs(*studio, "history")), "ok");
  EXPECT_EQ(get("history").status, "failed");
  EXPECT_EQ(get("history").failure_code, "INFERENCE_OUT_OF_MEMORY");

  // Statuses that need no settling return ok and stay as they were, without the engine being
  // asked.
  for (const char* s : {"queued", "running", "succeeded"}) {
    put(s, s);
    EXPECT_EQ(result(reconcile_jobs(*studio, s)), "ok");
    EXPECT_EQ(get(s).status, s);
  }
  EXPECT_EQ(result(reconcile_jobs(*studio, "nope")), "任务不存在");
}

TEST_F(Control, ReconcileAnUnarchivedJobReadsTheSavedEntryWhenTheEngineIsGone) {
  Job j = put("a", "archive_failed");
  // With the request failing outright, reconciling has to turn to history.json in the job's
  // folder.
  j.base = "http://127.0.0.1:1";  // nothing listens there
  ASSERT_TRUE(put_record(store(), "job", j.id, j, write_job).ok());
  auto err = reconcile_jobs(*studio, "a");
  ASSERT_FALSE(err.ok());
  // The file error reaches the caller unchanged, which shows the fallback was tried.
  EXPECT_EQ(err.error().text(), "No such file or directory");  // no history.json
  testing::write_file(job_folder(*studio, "a") / "history.json",
                      R"({"status":{"completed":true},"outputs":{}})");
  err = reconcile_jobs(*studio, "a");
  ASSERT_FALSE(err.ok());  // the saved entry was read: it lists no media
  EXPECT_NE(err.error().text().find("媒体结果"), std::string::npos) << err.error().text();
  // A failed attempt leaves the status alone, so the job can be reconciled again later.
  EXPECT_EQ(get("a").status, "archive_failed");
}

TEST_F(Control, WaitEndsOnEveryEndAndOnShutdown) {
  // Progress once per status; the job's end wakes the waiter, and the
  // lip-sync switch is the one turned on for a lip-sync job.
  Job lip = put("lip", "queued");
  // put() gives each job the workflow "w", so the record is stored a second time to become a
  // lip-sync job.
  lip.workflow.id = "lipsync-x";
  ASSERT_TRUE(put_record(store(), "job", lip.id, lip, write_job).ok());
  std::vector<std::string> seen;
  // Changes come at about 60, 120 and 180 ms while the waiter polls every 10 ms, so each state
  // lasts for several polls.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    (void)update_job(*studio, "lip", [](Job& j) { j.message = "again"; });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    (void)update_job(*studio, "lip", [](Job& j) {
      j.status = "running";
      j.message = "跑";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    (void)update_job(*studio, "lip", [](Job& j) {
      j.status = "failed";
      j.message = "坏了";
    });
  });
  auto r = wait_for_job(*studio, "lip", nullptr, [&](const std::string& m) -> Status {
    seen.push_back(m);
    return {};
  }, WaitOptions{std::chrono::milliseconds(10)});
  // Joined before the checks, as destroying a thread that is still joinable would end the process.
  ender.join();
  EXPECT_EQ(r.error().text(), "坏了");
  // "again" is missing because the status was still queued, and "坏了" because a final status is
  // returned as the error before progress is called.
  EXPECT_EQ(seen, (std::vector<std::string>{"m", "跑"}));
  EXPECT_TRUE(studio->lipsync_in_use);
  EXPECT_FALSE(studio->studio_in_use);

  put("failed", "failed");
  EXPECT_EQ(wait_for_job(*studio, "failed", nullptr, nullptr).error().text(), "m");
  put("empty", "succeeded");
  // Succeeded but with no outputs: the waiter gets an error carrying the job's message, not an
  // empty result.
  EXPECT_EQ(wait_for_job(*studio, "empty", nullptr, nullptr).error().text(), "m");
  put("uncertain", "uncertain");
  // Uncertain is not an end for the job, but it is for the wait, which would otherwise poll until
  // someone reconciled it.
  EXPECT_EQ(wait_for_job(*studio, "uncertain", nullptr, nullptr).error().text(), "m");
  EXPECT_EQ(wait_for_job(*studio, "nope", nullptr, nullptr).error().text(), "任务不存在");

  // A stop request comes first, and only a live job is asked to cancel.
  put("done", "canceled");
  // The job has already ended with message "m", yet the stop text comes back, because the stop is
  // tested before the status.
  EXPECT_EQ(wait_for_job(*studio, "done", [] { return true; }, nullptr).error().text(), kWaitStoppedText);
  put("q", "queued");
  EXPECT_EQ(wait_for_job(*studio, "q", [] { return true; }, nullptr).error().text(), kWaitStoppedText);
  // Stopping cancels by default, and a queued job ends at once without an engine.
  EXPECT_EQ(get("q").status, "canceled");


  // Nothing here runs the job, so it stays queued and shutdown is what ends the wait.
  put("forever", "queued");
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    studio->stopping = true;
  });
  auto closed = wait_for_job(*studio, "forever", nullptr, nullptr, WaitOptions{std::chrono::milliseconds(10)});
  closer.join();
  EXPECT_EQ(closed.error().text(), kWaitClosedText);
  // The later jobs use workflow "w", so waiting for them turned on the general switch that the
  // lip-sync wait had left off.
  EXPECT_TRUE(studio->studio_in_use);
}

}  // namespace
}  // namespace tessarix::studio
