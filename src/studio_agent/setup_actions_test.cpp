// Conversation installs on the fake ComfyUI, started by the studio's own
// launch code, with the studio's job runner taking the trial job.
#include "src/studio_agent/setup_actions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json/reader.h"
#include "src/studio_agent/provider_stream.h"
#include "studio-core/install/workflow_actions.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/store.h"
#include "studio-core/testing/studio_host_fixture.h"
#include "studio-core/workflows/workflow_store.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::studio_agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json::Value;

// Used as the worker's busy text; setup_run must hand it back unchanged.
constexpr std::string_view kSharingOn = "当前已开启自动接单，请先在「工作台」点击「暂停接单」后再运行本地创作。";

// A studio with an active fake runtime, one imported workflow whose checkpoint is absent, and a
// desk whose emit and busy hooks the test controls. Calls go through studio_agent_dispatch, so the
// action names and the reading of arguments are exercised too.
struct Install : studio::testing::StudioHostFixture {
  StudioAgent agent;
  AgentDesk desk;
  std::string workflow;
  // Empty means that the worker is free; a text makes the busy hook fail with it. It is read
  // without a lock, so change it between calls.
  std::optional<std::string> worker_busy;
  // Guards emitted, which an approving thread reads while the dispatching one appends.
  std::mutex mu;
  std::vector<Value> emitted;
  // Initialized before the constructor body shortens the timings. They are shared beyond this
  // object, so the destructor puts the saved copy back.
  studio::JobTimings saved = studio::job_timings();

  Install() {
    studio::job_timings().poll = 40ms;
    studio::job_timings().idle = 20ms;
    fs::path root = fakes::lay_out_fake_comfyui(scratch / "ComfyUI");
    const studio::RuntimeSpec runtime{"comfy-1", root, fakes::fake_comfyui_python(root), "0.3.99", false};
    // The runtime is stored twice: under its own id among the engine's runtimes, and below as the
    // active one under the engine's key.
    EXPECT_TRUE(studio::put_record(studio->store(), studio::runtime_kind(studio::kEngineComfy), runtime.id, runtime,
                                   studio::write_runtime_spec)
                    .ok());
    EXPECT_TRUE(
        studio::put_record(studio->store(), studio::kRuntimeActiveKind, studio::kEngineComfy, runtime,
                           studio::write_runtime_spec)
            .ok());
    testkit::write_file(scratch / "wf" / "workflow.json", fakes::kFakeTextToImageGraph);
    auto w = studio::import_workflow_file(*studio, scratch / "wf" / "workflow.json");
    // The streamed message is evaluated only on failure, so error() is not read from an ok result.
    EXPECT_TRUE(w.ok()) << w.error().chain();
    // An EXPECT does not stop the constructor, so the id is read only when the import worked;
    // otherwise workflow stays empty.
    if (w.ok()) workflow = w->id;
    desk.open_studio = [this]() -> Result<std::shared_ptr<studio::Studio>> { return studio; };
    desk.emit = [this](const std::string& name, const Value& payload) {
      // Other event names are dropped, which leaves emitted with agent events alone.
      if (name != kAgentEventName) return;
      std::lock_guard l(mu);
      emitted.push_back(payload["event"]);
    };
    desk.worker.busy_state = [this]() -> Status {
      if (worker_busy) return Error(*worker_busy);
      return {};
    };
  }
  ~Install() { studio::job_timings() = saved; }

  // The graph's checkpoint, which the first install finds missing.
  void add_checkpoint() {
    fs::path model = scratch / "incoming" / "tiny.safetensors";
    testkit::write_file(model, testkit::tiny_safetensors(4000, 'w'));
    // Goes through the model library, so the next dependency analysis finds the file as an
    // imported model.
    auto imported = studio::import_model(*studio, model, "checkpoints");
    EXPECT_TRUE(imported.ok()) << imported.error().chain();
  }
  Result<Value> call(const std::string& action, const Value& args) {
    return studio_agent_dispatch(agent, desk, action, args);
  }
  // Folds both results into one string, JSON for success and the error chain for failure, so
  // either can be compared in one line. An action that answers null gives the text "null".
  std::string text(const std::string& action, const Value& args) {
    auto r = call(action, args);
    return r.ok() ? json::write(*r) : r.error().chain();
  }
  // Built with the same actions a client would call, so the permission is read back from the store
  // like a real one.
  std::string session(std::string_view permission) {
    std::string id = call("new", Value::object()).value()["id"].get<std::string>();
    EXPECT_TRUE(call("permission", {{"session", id}, {"permission", std::string(permission)}}).ok());
    return id;
  }
  std::vector<Value> log(const std::string& id) { return list_session_events(studio->store(), id).value(); }
  // Progress lines are left out, so a test pins the order of the other events however many lines a
  // step reports.
  std::vector<std::string> types(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : log(id))
      if (e.value("type", "") != "install_progress") out.push_back(e.value("type", ""));
    return out;
  }
  std::optional<studio::PendingTrial> pending(const std::string& id) {
    return get_pending_trial(studio->store(), id).value();
  }
  // Leaves installNodes out, which keeps node installation off unless a test adds it.
  Value run_args(const std::string& id) { return {{"session", id}, {"workflow", workflow}, {"inputs", Value::object()}}; }
};

// Goes through the refusals one at a time; none may write an event or keep a claim.
TEST(ConversationInstall, ChecksComeBeforeTheClaimIsKept) {
  Install t;
  const std::string viewer = t.session("read_only");
  // The permission is checked after the run has been claimed, so this refusal has to give the
  // claim back.
  EXPECT_EQ(t.text("setup_run", t.run_args(viewer)), "当前对话仅允许查看。请调整输入框下方的会话权限后重试。");
  EXPECT_FALSE(t.agent.any_running()) << "no claim is left behind";

  const std::string id = t.session("confirm");
  t.worker_busy = std::string(kSharingOn);
  EXPECT_EQ(t.text("setup_run", t.run_args(id)), kSharingOn);
  t.worker_busy.reset();
  {
    // Held in its own scope, so the flag is free again for the checks that follow. The action has
    // already claimed its run when it meets the taken flag.
    auto flag = studio::workflow_busy_guard(t.studio);
    ASSERT_TRUE(flag.ok());
    EXPECT_EQ(t.text("setup_run", t.run_args(id)), "正在处理另一个工作流，请稍候");
  }
  EXPECT_FALSE(t.agent.any_running());
  {
    // The claim covers the whole agent: a run held for the viewer's session blocks one in a
    // different session.
    auto other = t.agent.claim_session_run(viewer);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(t.text("setup_run", t.run_args(id)), "另一轮会话还在执行");
  }
  // With no workflow argument, no install_start in the log and no bound workflow,
  // latest_install_record has nothing to return.
  EXPECT_EQ(t.text("setup_run", {{"session", id}}), "当前对话还没有工作流安装记录");
  EXPECT_EQ(t.text("setup_run", {{"session", id}, {"workflow", "local-none"}, {"inputs", Value::object()}}),
            "找不到工作流");
  EXPECT_TRUE(t.log(id).empty()) << "nothing was started";
}

// Follows one pending trial through its life: saved, kept on equal inputs, changed on new ones,
// untouched by a foreign cancel, held back by the worker and finally run.
TEST(ConversationInstall, AWaitingTrialIsUpdatedCancelledAndStartedOnceReady) {
  Install t;
  const std::string id = t.session("confirm");
  auto first = t.call("setup_run", t.run_args(id));
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_EQ(*first, (Value{{"outcome", "waiting"}})) << "the checkpoint is still missing";
  // No install_result, since that event is pushed only when the trial job succeeds.
  EXPECT_EQ(t.types(id), (std::vector<std::string>{"install_start", "install_end"}));
  auto log = t.log(id);
  EXPECT_EQ(log[0]["standalone"], true);
  const Value installation = log[0]["installation"];
  EXPECT_EQ(installation["workflow"], t.workflow);
  // Only the ending is pinned, because the text before it is the error chain of the failed trial.
  EXPECT_TRUE(log.back()["text"].get<std::string>().ends_with("。依赖齐全后将自动复查并试跑。")) << log.back();
  auto trial = t.pending(id);
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->session, id);
  EXPECT_EQ(trial->installation.workflow, t.workflow);
  EXPECT_EQ(trial->installation.title, installation["title"]);
  // Holds because the session still had its default title and this title fits into the 32
  // characters that are kept.
  EXPECT_EQ(t.call("open", {{"session", id}}).value()["session"]["title"],
            "安装 " + installation["title"].get<std::string>());

  // Same inputs keep the ticket; new ones draw a new one.
  const std::string ticket = trial->ticket;
  EXPECT_EQ(t.text("setup_update_inputs", {{"workflow", t.workflow}, {"inputs", Value::object()}}), "{}");
  EXPECT_EQ(t.pending(id)->ticket, ticket);
  EXPECT_EQ(t.text("setup_update_inputs", {{"workflow", t.workflow}, {"inputs", {{"prompt", "一只猫"}}}}), "{}");
  EXPECT_NE(t.pending(id)->ticket, ticket);
  EXPECT_EQ(t.pending(id)->installation.inputs.prompt, "一只猫");

  t.add_checkpoint();

  // Cancelling the wait for another workflow changes nothing.
  EXPECT_EQ(t.text("setup_cancel_waiting", {{"session", id}, {"workflow", "local-other"}}), "{}");
  EXPECT_TRUE(t.pending(id));

  // Under confirm the automatic trial would ask the owner, and nobody answers in this test;
  // auto_studio runs without a question.
  ASSERT_TRUE(t.call("permission", {{"session", id}, {"permission", "auto_studio"}}).ok());
  t.worker_busy = std::string(kSharingOn);
  // The same busy text that setup_run returns as an error turns into null for the automatic trial.
  EXPECT_EQ(t.text("setup_auto_trial", Value::object()), "null") << "the worker holds the machine";
  t.worker_busy.reset();
  auto started = t.call("setup_auto_trial", Value::object());
  ASSERT_TRUE(started.ok()) << started.error().chain();
  EXPECT_EQ(*started, (Value{{"outcome", "completed"}}));
  EXPECT_FALSE(t.pending(id)) << "the start clears the record";
  EXPECT_EQ(t.types(id), (std::vector<std::string>{"install_start", "install_end", "install_start", "install_result",
                                                   "install_end"}));
  log = t.log(id);
  std::vector<Value> starts;
  for (const auto& e : log)
    if (e["type"] == "install_start") starts.push_back(e);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["installation"]["inputs"]["prompt"], "一只猫") << "the trial runs with the updated inputs";
  // The recheck line is an install_progress event, which types() leaves out, so the full log is
  // searched.
  bool rechecked = false;
  for (const auto& e : log) rechecked |= e.value("text", "") == "所需文件和节点已就绪，正在自动复查并试跑";
  EXPECT_TRUE(rechecked);
  EXPECT_EQ(log.back()["outcome"], "completed");
  EXPECT_EQ(log.back()["text"], "");
  // install_result is pushed right before install_end, which makes it the last event but one.
  EXPECT_EQ(log[log.size() - 2]["text"], "工作流已跑通，生成 1 个结果。");
  EXPECT_EQ(t.text("setup_auto_trial", Value::object()), "null") << "nothing waits any more";
  {
    std::lock_guard l(t.mu);
    EXPECT_FALSE(t.emitted.empty()) << "each stored event is pushed";
  }
}

// A ready trial starts in every session that may install; where the
// permission asks the owner before a workflow runs, the trial asks too and
// runs only when allowed.
TEST(ConversationInstall, TheAutomaticTrialKeepsTheOwnersApprovalPerPermission) {
  struct Case {
    const char* permission;
    std::optional<bool> owner;  // the answer given; none: no question expected
    const char* reply;
    // A null pointer marks the case where no trial starts and the pending row has to survive.
    const char* end_text;
  } cases[] = {
      {"read_only", std::nullopt, "null", nullptr},
      {"confirm", true, R"({"outcome":"completed"})", ""},
      {"confirm", false, R"({"outcome":"cancelled"})", "机主未允许本次自动试跑"},
      {"risk_based", true, R"({"outcome":"completed"})", ""},
      {"auto_studio", std::nullopt, R"({"outcome":"completed"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.permission) + (c.owner ? (*c.owner ? " allows" : " refuses") : ""));
    Install t;
    // The wait is created under auto_studio and the permission switched afterwards, because
    // read_only could not run setup_run at all. It also shows that the permission is read when the
    // trial starts, not when it was saved.
    const std::string id = t.session("auto_studio");
    ASSERT_EQ(t.text("setup_run", t.run_args(id)), R"({"outcome":"waiting"})");
    t.add_checkpoint();
    ASSERT_TRUE(t.call("permission", {{"session", id}, {"permission", c.permission}}).ok());
    std::atomic<bool> asked{false};
    // setup_auto_trial blocks on the question, so the answer has to come from a second thread.
    std::thread owner([&] {
      if (!c.owner) return;
      // 1000 rounds of 10 ms give the question about ten seconds to appear; without one the thread
      // ends and asked stays false.
      for (int i = 0; i < 1000; ++i) {
        // The id is copied out so that approve runs with mu released. desk.emit locks the same
        // mutex and must be able to get through while the approval is handled.
        std::optional<std::string> request;
        {
          std::lock_guard l(t.mu);
          for (const auto& e : t.emitted)
            if (e.value("type", "") == "approval") request = e["request"].get<std::string>();
        }
        if (request) {
          asked = true;
          EXPECT_TRUE(t.call("approve", {{"session", id}, {"request", *request}, {"allow", *c.owner}}).ok());
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    EXPECT_EQ(t.text("setup_auto_trial", Value::object()), c.reply);
    // Joined before asked is read and before t, which the thread uses, goes out of scope.
    owner.join();
    EXPECT_EQ(asked.load(), c.owner.has_value());
    if (!c.end_text) {
      EXPECT_TRUE(t.pending(id)) << "the trial keeps waiting";
      continue;
    }
    // Holds for a refusal too: the row is cleared before the owner is asked, and a cancelled trial
    // does not save a new one.
    EXPECT_FALSE(t.pending(id));
    auto log = t.log(id);
    EXPECT_EQ(log.back()["type"], "install_end");
    EXPECT_EQ(log.back()["text"], c.end_text);
    // Checked in both directions: the cases with an answer need an approval event, and auto_studio
    // must not have one.
    bool approval = false;
    for (const auto& e : log)
      if (e.value("type", "") == "approval") {
        approval = true;
        EXPECT_EQ(e["name"], "run_workflow");
        EXPECT_EQ(e["arguments"]["workflow_id"], t.workflow);
      }
    EXPECT_EQ(approval, c.owner.has_value());
  }
}

// A trial question nobody answers ends the trial saying so, not as the
// owner's refusal.
TEST(ConversationInstall, AnUnansweredTrialQuestionEndsAsTimedOut) {
  Install t;
  const std::string id = t.session("auto_studio");
  ASSERT_EQ(t.text("setup_run", t.run_args(id)), R"({"outcome":"waiting"})");
  t.add_checkpoint();
  ASSERT_TRUE(t.call("permission", {{"session", id}, {"permission", "confirm"}}).ok());
  const auto wait = turn_timings().approval_wait;
  // Shortened to 200 ms so that the unanswered question runs out quickly. The setting is shared,
  // so the old value goes back right after the call.
  turn_timings().approval_wait = std::chrono::milliseconds(200);
  EXPECT_EQ(t.text("setup_auto_trial", Value::object()), R"({"outcome":"cancelled"})");
  turn_timings().approval_wait = wait;
  auto log = t.log(id);
  EXPECT_EQ(log.back()["text"], "等待机主确认超时，本次自动试跑没有执行");
  bool timed_out = false;
  // The question closes with its own approval_result marked timed_out, separate from the
  // install_end text checked above.
  for (const auto& e : log) timed_out |= e.value("type", "") == "approval_result" && e.value("timed_out", false);
  EXPECT_TRUE(timed_out);
}

// First drops a waiting trial, then makes a new one and tries to start it with a ticket it does
// not have.
TEST(ConversationInstall, CancellingTheWaitAndAStaleTicket) {
  Install t;
  const std::string id = t.session("auto_studio");
  ASSERT_EQ(t.text("setup_run", t.run_args(id)), R"({"outcome":"waiting"})");
  EXPECT_EQ(t.text("setup_cancel_waiting", {{"session", id}, {"workflow", t.workflow}}), "{}");
  EXPECT_FALSE(t.pending(id));
  auto log = t.log(id);
  EXPECT_EQ(log.back()["type"], "install_wait_cancelled");
  EXPECT_EQ(log.back()["text"], "已取消依赖齐全后的自动试跑");

  // A trial chosen with a ticket that was replaced meanwhile starts nothing.
  ASSERT_EQ(t.text("setup_run", {{"session", id}}), R"({"outcome":"waiting"})") << "the latest install record";
  // The new wait came from a setup_run without a workflow: cancelling clears the pending row but
  // leaves the earlier install_start in the log to be reused.
  auto trial = t.pending(id);
  ASSERT_TRUE(trial);
  // The log's length is kept to show that the stale start returns before its first event.
  const std::size_t before = t.log(id).size();
  // Called directly, since setup_auto_trial passes on the ticket it has just read and would not
  // produce this mismatch by itself.
  auto stale = start_conversation_install(
      t.agent, t.desk, t.studio,
      ConversationInstallRequest{load_session(t.studio->store(), id).value(),
                                 InstallationFollowUp{trial->installation.workflow, trial->installation.title, {}},
                                 false, std::string("00000000-0000-4000-8000-000000000000")});
  ASSERT_TRUE(stale.ok()) << stale.error().chain();
  EXPECT_EQ(*stale, nullptr);
  EXPECT_EQ(t.log(id).size(), before);
  EXPECT_EQ(t.pending(id)->ticket, trial->ticket);
  // The ticket is compared after the flag was taken, so the null return has to release it.
  EXPECT_FALSE(t.studio->install_hold.load()) << "the workflow flag is free again";
}

// Checks the event search first, then the fallback to the session's bound workflow and its stored
// inputs.
TEST(ConversationInstall, TheLatestInstallRecord) {
  studio::testing::StudioFixture f;
  Session s;
  s.id = "8c1d2e3f-0000-4000-8000-000000000002";
  s.title = "绑定的工作流";
  // The extra key x shows that an unknown field does not make the record unreadable.
  const Value good{{"type", "install_start"},
                   {"installation", {{"workflow", "local-a"}, {"title", "甲"}, {"inputs", Value::object()}, {"x", 1}}}};
  const Value bare{{"type", "install_start"}};
  // Events run from oldest to newest, so the bare start is the newer one and the search has to go
  // on past it to the good one.
  auto latest = latest_install_record(f.store(), s, {good, bare, Value{{"type", "user"}}});
  ASSERT_TRUE(latest.ok() && *latest);
  EXPECT_EQ((*latest)->workflow, "local-a") << "an install_start without an installation is passed over";
  EXPECT_FALSE(latest_install_record(f.store(), s, {bare}).value());
  Value broken = good;
  // A record without its title is an installation object that does not parse, which is an error
  // and not something to pass over.
  broken["installation"].erase("title");
  EXPECT_FALSE(latest_install_record(f.store(), s, {broken}).ok());

  // From here on the session is bound and the event list is empty, so the results come from the
  // fallback.
  s.workflow = "local-bound";
  auto bound = latest_install_record(f.store(), s, {}).value();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->workflow, "local-bound");
  EXPECT_EQ(bound->title, "绑定的工作流");
  EXPECT_EQ(bound->inputs, studio::RunInputs{});
  ASSERT_TRUE(f.store().put_text(kInstallInputsKind, s.id, R"({"prompt":"雪山"})").ok());
  EXPECT_EQ(latest_install_record(f.store(), s, {}).value()->inputs.prompt, "雪山");
  // Text after a complete JSON object makes the stored inputs unreadable, and the error must come
  // through instead of default inputs.
  ASSERT_TRUE(f.store().put_text(kInstallInputsKind, s.id, R"({"prompt":"雪山"} x)").ok());
  EXPECT_FALSE(latest_install_record(f.store(), s, {}).ok());
}

// Builds reports from statuses alone, as the predicate looks only at those and at runnable.
TEST(ConversationInstall, TheWaitingPredicate) {
  auto report = [](bool runnable, std::vector<std::string> nodes, std::vector<std::string> files) {
    studio::DependencyReport r;
    r.runnable = runnable;
    // The fourth value is the pack's status; the others are fillers.
    for (auto& n : nodes) r.node_packs.push_back({"p", "p", {}, n, std::nullopt, std::nullopt, std::nullopt});
    for (auto& f : files) {
      studio::ResourceRequirement req;
      req.status = f;
      r.resources.push_back(req);
    }
    return Result<studio::DependencyReport>(std::move(r));
  };
  // The non-runnable row also has a missing pack, which alone would mean waiting, so it shows that
  // runnable is decided first.
  struct Case {
    Result<studio::DependencyReport> report;
    bool wait;
  } cases[] = {
      {Error("x"), false},
      {report(false, {"missing"}, {}), false},
      {report(true, {"installed", "broken"}, {"missing"}), false},
      {report(true, {"missing"}, {}), true},
      {report(true, {"installed"}, {"ready", "missing"}), true},
      {report(true, {"installed"}, {"ready"}), false},
  };
  // The index is printed on failure to tell which row of the table is wrong.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(should_wait_for_dependencies(cases[i].report), cases[i].wait) << i;
}

}  // namespace
}  // namespace tessarix::studio_agent

namespace tessarix::studio_agent {
namespace {

TEST(ConversationInstall, AReadyWorkflowInstallsItsNodesAndRunsAtOnce) {
  Install t;
  t.add_checkpoint();
  // Nobody is asked although the permission is confirm: the owner question belongs to automatic
  // trials, and this run was started by hand.
  const std::string id = t.session("confirm");
  Value args = t.run_args(id);
  args["installNodes"] = true;
  auto done = t.call("setup_run", args);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_EQ(*done, (Value{{"outcome", "completed"}}));
  EXPECT_EQ(t.types(id), (std::vector<std::string>{"install_start", "install_result", "install_end"}));
  EXPECT_FALSE(t.pending(id)) << "the session's row is written, cleared";
  // The row exists although nothing ever waited, because start_conversation_install writes null
  // before each run it hands on.
  EXPECT_EQ(t.studio->store().get(kPendingTrialKind, id).value(), "null");
  EXPECT_FALSE(t.studio->install_hold.load());
  EXPECT_FALSE(t.agent.any_running());
}

}  // namespace
}  // namespace tessarix::studio_agent

namespace tessarix::studio_agent {
namespace {

// Depends on two rules together: the pending rows are listed newest first, and one call starts a
// single trial.
TEST(ConversationInstall, OfTwoReadyTrialsTheNewerRowStartsFirst) {
  Install t;
  const std::string older = t.session("auto_studio");
  const std::string newer = t.session("auto_studio");
  // The order of these two calls decides which row is newer, since the pending row is written when
  // setup_run ends in waiting.
  ASSERT_EQ(t.text("setup_run", t.run_args(older)), R"({"outcome":"waiting"})");
  ASSERT_EQ(t.text("setup_run", t.run_args(newer)), R"({"outcome":"waiting"})");
  t.add_checkpoint();
  ASSERT_EQ(t.text("setup_auto_trial", Value::object()), R"({"outcome":"completed"})");
  EXPECT_FALSE(t.pending(newer));
  EXPECT_TRUE(t.pending(older)) << "the other waits for the next call";
  // The first call left a cleared row behind; the second has to step over that empty entry to
  // reach the older trial.
  ASSERT_EQ(t.text("setup_auto_trial", Value::object()), R"({"outcome":"completed"})");
  EXPECT_FALSE(t.pending(older));
}

}  // namespace
}  // namespace tessarix::studio_agent
