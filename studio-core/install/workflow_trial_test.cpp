// The trial run of a stored workflow on the fake ComfyUI, started by the
// real launch code, with the studio's own job runner taking the job.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json/value.h"
#include "studio-core/install/workflow_trial.h"
#include "studio-core/jobs/enqueue.h"
#include "studio-core/jobs/job_control.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/store.h"
#include "studio-core/testing/studio_host_fixture.h"
#include "studio-core/workflows/workflow_store.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::studio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A studio host with a fake ComfyUI as its active runtime, a tiny checkpoint in the library and a
// text-to-image workflow in the store, so that a plain run has nothing to download. Sink lines are
// collected under `mu`, because one test runs the routine on two threads at once. The shortened
// job timings are shared beyond this object, so the destructor puts the old ones back.
struct Trial : testing::StudioHostFixture {
  fs::path root;
  std::string workflow;
  std::vector<std::string> lines;
  // Member initializers run before the constructor body, so this holds the timings as they were
  // before the body shortens them.
  JobTimings saved = job_timings();

  Trial() {
    job_timings().poll = 40ms;
    job_timings().idle = 20ms;
    root = fakes::lay_out_fake_comfyui(scratch / "ComfyUI");
    const RuntimeSpec runtime{"comfy-1", root, fakes::fake_comfyui_python(root), "0.3.99", false};
    // The runtime is stored twice: under its own id, and below as the active one for the engine.
    EXPECT_TRUE(put_record(studio->store(), runtime_kind(kEngineComfy), runtime.id, runtime, write_runtime_spec).ok());
    EXPECT_TRUE(put_record(studio->store(), kRuntimeActiveKind, kEngineComfy, runtime, write_runtime_spec).ok());
    // The graph's checkpoint is already in the library.
    fs::path model = scratch / "incoming" / "tiny.safetensors";
    testkit::write_file(model, testkit::tiny_safetensors(4000, 'w'));
    EXPECT_TRUE(import_model(*studio, model, "checkpoints").ok());
    testkit::write_file(scratch / "wf" / "workflow.json", fakes::kFakeTextToImageGraph);
    auto w = import_workflow_file(*studio, scratch / "wf" / "workflow.json");
    // Fatal gtest assertions cannot be used in a constructor, so a failed import is only recorded
    // and `workflow` stays empty.
    EXPECT_TRUE(w.ok()) << w.error().chain();
    if (w.ok()) workflow = w->id;
  }
  ~Trial() { job_timings() = saved; }

  // The whole file is replaced on each call, so an empty object clears the settings made earlier
  // in the test.
  void fake_settings(const json::Value& s) { testkit::write_file(root / "fake-settings.json", json::write(s)); }
  InstallProgressSink sink() {
    return [this](std::string_view l) -> Status {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
      return {};
    };
  }
  bool said(std::string_view line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The conversation is fixed, so all runs of one workflow within a test share a single ticket.
  Result<Job> run(const RunInputs& inputs = {}, CancelProbe stop = [] { return false; }) {
    return prepare_and_run_workflow(studio, "chat-1", workflow, inputs, stop, sink());
  }
  std::optional<Ticket> ticket() {
    auto text = studio->store().get(kTicketKind, ticket_key("chat-1", workflow)).value();
    if (!text) return std::nullopt;
    return json::read_text<Ticket>(*text).value();
  }
  std::mutex mu;
};

// Four calls share one ticket key, and the job ids show which of them started a run: the first
// passes, the second returns the same id, the third fails under a new id because its inputs
// differ, and the fourth repeats the third and gets yet another id.
TEST(WorkflowTrial, ALibraryModelGoesToAPassingRunAndAFailureIsTold) {
  Trial t;
  auto done = t.run();
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_EQ(done->status, "succeeded");
  ASSERT_EQ(done->outputs.size(), 1u);
  EXPECT_TRUE(fs::exists(done->outputs[0].path));
  // run() passed empty inputs, so a checkpoint or override in the job's request can only have been
  // bound during preparation.
  EXPECT_FALSE(done->request.checkpoint.empty() && done->request.overrides.empty()) << "the library model is bound";
  for (const char* line : {kTextCheckingNeeds, kTextCheckingEngineNodes, kTextRunningTrial})
    EXPECT_TRUE(t.said(line)) << line;
  EXPECT_EQ(t.ticket()->id, done->id);

  // Asked again: the proven run is returned, nothing runs twice.
  auto again = t.run();
  ASSERT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(again->id, done->id);
  EXPECT_TRUE(t.said(kTextResumingTrial));

  // Other inputs are another trial; its failure is the job's own message.
  t.fake_settings({{"fail_node", "5"}, {"fail_exception", "OutOfMemoryError"}});
  // The changed prompt gives a different digest. Without it the call would follow the ticket to
  // the succeeded job and never reach the failure set up above.
  RunInputs other;
  other.prompt = "a dog";
  auto failed = t.run(other);
  ASSERT_FALSE(failed.ok());
  auto stored = t.ticket();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->id, done->id);
  Job job = load_job(*t.studio, stored->id).value();
  EXPECT_EQ(job.status, "failed");
  // The waiting caller must get the message stored on the job, not a general one about the trial.
  EXPECT_EQ(failed.error().text(), job.message);

  // A failed trial is tried afresh under a new id.
  t.fake_settings(json::Value::object());
  // The digest equals that of the failed trial, yet its job is not waited for: a failed status
  // makes earlier_trial return nothing.
  auto retried = t.run(other);
  ASSERT_TRUE(retried.ok()) << retried.error().chain();
  EXPECT_NE(retried->id, job.id);
  EXPECT_EQ(t.ticket()->id, retried->id);
}

// One thread starts the run and the test thread joins it twice, first with a probe that stops
// during the wait and then through to the end. The ticket and the job id must stay the same
// throughout.
TEST(WorkflowTrial, ASecondCallWaitsForTheRunningTrialAndItsStopLeavesItRunning) {
  Trial t;
  // The run is stretched to three seconds so that it is still going when the other calls join it.
  t.fake_settings({{"run_seconds", 3}});
  // A Result needs some value before the thread assigns the real one. It is read only after the
  // join, so it needs no lock.
  Result<Job> first = Error("not run");
  std::thread a([&] { first = t.run(); });
  // The ticket is written before the job is stored, so for a moment it may name a job that cannot
  // be loaded; that counts as not ready yet.
  ASSERT_TRUE(fakes::wait_until(
      [&] {
        auto tk = t.ticket();
        if (!tk) return false;
        auto j = load_job(*t.studio, tk->id);
        return j.ok() && j->status == "running";
      },
      60s));
  const std::string running = t.ticket()->id;

  // This caller did not start the run: its pause leaves the job alone.
  std::atomic<int> asks{0};
  // The first ask answers false (0 > 0) and gets the call past the check at its entry. The second
  // answers true (1 > 0), so the stop arrives while the call waits for the other caller's job.
  auto paused = t.run({}, [&] { return asks++ > 0; });
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error().text(), kTextInstallPaused);
  // Had the stop been passed on to the job, this flag would be set and the first caller would lose
  // its run.
  EXPECT_FALSE(load_job(*t.studio, running).value().cancel_requested);

  // With the default probe this call waits to the end, which also shows that the paused call did
  // not disturb the run.
  auto second = t.run();
  a.join();
  ASSERT_TRUE(first.ok()) << first.error().chain();
  ASSERT_TRUE(second.ok()) << second.error().chain();
  EXPECT_EQ(first->id, running);
  EXPECT_EQ(second->id, running) << "the same request waits for the same run";
  EXPECT_EQ(t.ticket()->id, running);
}

// Three ways to end early, each at a different stage: a stop at entry, a node class the engine
// does not offer, and a model that cannot be found.
TEST(WorkflowTrial, StopsAndBlockersBeforeAnythingRuns) {
  Trial t;
  EXPECT_EQ(t.run({}, [] { return true; }).error().text(), kTextInstallPaused);
  // The entry check comes before the ticket is written, so a call stopped there leaves no trace in
  // the store.
  EXPECT_FALSE(t.ticket());

  // A class the running ComfyUI lacks ends the routine before any file step.
  testkit::write_file(t.scratch / "odd" / "workflow.json",
                      R"({"1": {"class_type": "NoSuchSampler", "inputs": {}},
                          "9": {"class_type": "SaveImage", "inputs": {"images": ["1", 0]}}})");
  auto odd = import_workflow_file(*t.studio, t.scratch / "odd" / "workflow.json");
  ASSERT_TRUE(odd.ok()) << odd.error().chain();
  // run() is tied to the fixture's own workflow, so the routine is called directly here.
  auto r = prepare_and_run_workflow(t.studio, "chat-1", odd->id, {}, [] { return false; }, t.sink());
  ASSERT_FALSE(r.ok());
  // The graph also uses SaveImage; its absence from the message shows that only classes unknown to
  // the engine are listed.
  EXPECT_EQ(r.error().text(), "本机生成环境暂不支持这些组件：NoSuchSampler");

  // A model neither in the library nor linked is counted and named.
  testkit::write_file(t.scratch / "absent" / "workflow.json",
                      R"({"1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "absent.safetensors"}},
                          "9": {"class_type": "SaveImage", "inputs": {"images": ["1", 0]}}})");
  auto absent = import_workflow_file(*t.studio, t.scratch / "absent" / "workflow.json");
  ASSERT_TRUE(absent.ok()) << absent.error().chain();
  r = prepare_and_run_workflow(t.studio, "chat-1", absent->id, {}, [] { return false; }, t.sink());
  ASSERT_FALSE(r.ok());
  // This refusal comes from the dependency report, before the engine is looked at, and names the
  // file as the graph spells it.
  EXPECT_EQ(r.error().text(), "补齐这些文件后即可继续：absent.safetensors");
  EXPECT_TRUE(t.said("还需要提供 1 项文件，详情见工作流页面。"));
}

// An unsettled job must block a new run, since the first one may still have produced a result. The
// job and its ticket are written straight into the store, which reaches this state without having
// to interrupt a real run.
TEST(WorkflowTrial, AnUncertainEarlierRunIsReconciledAndNeverRunAgain) {
  Trial t;
  Job j;
  j.id = "00000000-0000-4000-8000-000000000001";
  j.workflow = load_runnable_workflow(*t.studio, t.workflow).value();
  j.status = "uncertain";
  j.message = "原引擎任务状态未确认";
  // The remote id and instance name belong to no engine of this test, so reconciling has nothing
  // to ask.
  j.remote_id = "00000000-0000-4000-8000-000000000002";
  j.instance = "gone-instance";
  ASSERT_TRUE(put_record(t.studio->store(), "job", j.id, j, write_job).ok());
  // A ticket from before inputs were recorded counts as the same request.
  ASSERT_TRUE(t.studio->store().put_text(kTicketKind, ticket_key("chat-1", t.workflow),
                                         R"({"id":")" + j.id + R"(","workflow":")" + t.workflow + R"("})").ok());
  // The ticket has no digest and so matches these inputs. The uncertain status then sends the call
  // through reconcile_jobs and on to the wait, which ends in an error.
  auto r = t.run();
  ASSERT_FALSE(r.ok());
  // No engine answers for it, so it stays uncertain: that ends the call.
  EXPECT_EQ(load_job(*t.studio, j.id).value().status, "uncertain");
  EXPECT_EQ(r.error().text(), kStillUncertainText);
  EXPECT_TRUE(t.said(kTextResumingTrial));
  // That line is sent only right after a job is queued, so its absence, together with the
  // unchanged ticket id below, shows that no second run was started.
  EXPECT_FALSE(t.said(kTextRunningTrial)) << "nothing queued again";
  EXPECT_EQ(t.ticket()->id, j.id);
}

}  // namespace
}  // namespace tessarix::studio
