/*
 * Runs the worker tools against a real supervision object whose worker is a sleeping shell script,
 * with the test writing the state and report files into a temporary directory. Most tests call a
 * tool by name through the bench, then compare the answer text, the recorded approval events and
 * the files left on disk. Others call the result builders or clear_stuck_attempt directly, to
 * reach cases that the tools stop short of. The last test adds a fake platform server, to see both
 * a filled catalogue and a stop during a slow reply.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/util/time.h"
#include "core/util/uuid.h"
#include "src/studio_agent/worker_tools.h"
#include "tests/studio_agent_doubles/tool_bench.h"
#include "core/fs/atomic_write.h"
#include "platform/secret/fake_secret.h"
#include "src/agent/claimable_workflows.h"
#include "src/wire/platform.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio_agent {
namespace {

namespace fs = std::filesystem;
using json::Value;
using P = SessionPermission;
using testing::ToolBench;
using testkit::read_file;
using testkit::write_file;

// The assistant's tools over a supervised stand-in worker that only stays
// alive; the test writes the files the real worker would.
struct WorkerBench : ToolBench {
  // The directories are declared before the agent, so they are destroyed after it and still exist
  // while it shuts down. The program lives apart from the state directory that the tests fill and
  // inspect.
  testkit::TempDir dir, bin;
  std::unique_ptr<desktop_agent::DesktopAgent> agent;
  std::vector<updater::UpdateRequest> started;
  // What the update check returns; a test replaces it to play a new release or a failed check.
  Result<updater::AppUpdateInfo> release = updater::AppUpdateInfo{};

  WorkerBench() {
    // The script outlives the steps of a test, yet ends by itself after 30 seconds should nothing
    // stop it.
    write_file(bin / "worker", "#!/bin/sh\nexec sleep 30\n");
    // Without the execute permission the supervision could not run the script.
    fs::permissions(bin / "worker", fs::perms::owner_all);
    desktop_agent::AgentOptions o;
    o.state_dir = dir.path();
    o.program = bin / "worker";
    // A short deadline keeps the tests of a refused stop quick: 400 ms leaves room for about 20
    // polls of 20 ms.
    o.stop_deadline = std::chrono::milliseconds(400);
    o.stop_poll = std::chrono::milliseconds(20);
    o.platform_client = wire::make_platform_client(std::chrono::seconds(5));
    agent = std::make_unique<desktop_agent::DesktopAgent>(o);
    turn->worker.agent = agent.get();
    turn->worker.operation_lock = &agent->operation_lock();
    turn->worker.app_version = "9.9.9";
    // The lambda reads the member at each call, so a release set after construction is the one the
    // tool sees.
    turn->worker.check_update = [this] { return release; };
    turn->worker.start_update = [this](const updater::UpdateRequest& r) { started.push_back(r); };
  }
  // The body runs before the members are destroyed, so the worker is stopped while the agent and
  // its directory still exist.
  ~WorkerBench() { agent->stop_on_exit(); }
  void bind() { write_file(dir / "install.json", R"({"base_url":"https://p.example","tenant_id":"1"})"); }
  // A report newer than the start, so a stop sees the worker settle.
  void fresh_report(const std::string& state) {
    auto at = std::chrono::system_clock::now() + std::chrono::seconds(1);
    write_file(dir / "status.json",
               R"({"state":")" + state + R"(","reason":"等待 ComfyUI","updated_at":")" + util::format_rfc3339(at) + "\"}");
  }
  // A log file that was never written reads as empty text, so a failed search shows up as a
  // mismatch and not as a read error.
  std::string logged() {
    return fs::exists(dir / "desktop-runtime-logs.json") ? read_file(dir / "desktop-runtime-logs.json") : "";
  }
};

desktop_agent::LocalLogEntry entry(std::int64_t at, std::string level, std::string event, std::string message) {
  return {util::uuid_v4(), at, std::move(level), std::move(event), std::move(message), std::nullopt, "inst"};
}

// Checks the two arguments of runtime_logs on hand-made entries, without a worker or log files.
TEST(RuntimeLogs, LimitAndKeywordKeepTheNewestMatches) {
  struct LimitCase {
    Value args;
    std::size_t limit;
  } limits[] = {{Value::object(), 40},           {{{"limit", 0}}, 1},      {{{"limit", 1000}}, 120},
                {{{"limit", -3}}, 40},           {{{"limit", 2.5}}, 40},   {{{"limit", "12"}}, 40},
                {{{"limit", 7}}, 7},             {Value::array(), 40}};
  for (const auto& c : limits) EXPECT_EQ(runtime_log_limit(c.args), c.limit) << json::write(c.args);

  std::vector<desktop_agent::LocalLogEntry> newest_first;
  // Entry i happened at 1000 - i, so the list runs from 1000 down to 851, newest first as
  // runtime_logs_answer expects.
  for (int i = 0; i < 150; ++i) newest_first.push_back(entry(1000 - i, "info", "tick", "第 " + std::to_string(i)));
  // A limit of 5 has to keep the times 1000 to 996. Cutting from the wrong end would give 855 to
  // 851.
  auto cut = runtime_logs_answer(newest_first, {{"limit", 5}});
  EXPECT_EQ(cut["count"], 5);
  EXPECT_EQ(cut["logs"][0]["occurred_at"], 1000) << "the most recent entries are kept";
  EXPECT_EQ(cut["logs"][4]["occurred_at"], 996);
  EXPECT_EQ(runtime_logs_answer(newest_first, Value::object())["count"], 40);

  // The first entry can be found by its level, its event or its message, which lets the keywords
  // below test each of these fields separately.
  std::vector<desktop_agent::LocalLogEntry> mixed = {entry(5, "warn", "Upload_Failed", "ÉCHEC de l'envoi"),
                                                     entry(4, "error", "engine", "ComfyUI 崩溃"),
                                                     entry(3, "info", "heartbeat", "心跳正常")};
  mixed[0].task_id = "t-1";
  // Each keyword is paired with the times of the entries it should keep. "  échec " has to match
  // "ÉCHEC", which needs both the trimming and lower-casing beyond ASCII; blanks and the number 3
  // filter nothing.
  struct KeywordCase {
    Value keyword;
    std::vector<std::int64_t> kept;
  } keywords[] = {{"  échec ", {5}}, {"ÉCHEC", {5}}, {"upload_FAILED", {5}}, {"WARN", {5}},
                  {"comfyui", {4}},  {"   ", {5, 4, 3}}, {3, {5, 4, 3}},     {"nothing", {}}};
  for (const auto& c : keywords) {
    auto answer = runtime_logs_answer(mixed, {{"keyword", c.keyword}});
    std::vector<std::int64_t> kept;
    for (const auto& l : answer["logs"]) kept.push_back(l["occurred_at"].get<std::int64_t>());
    EXPECT_EQ(kept, c.kept) << json::write(c.keyword);
    EXPECT_EQ(answer["count"], kept.size());
  }
  auto one = runtime_logs_answer(mixed, Value::object())["logs"];
  EXPECT_EQ(one[0]["task_id"], "t-1");
  // An entry without a task id leaves the member out instead of giving null.
  EXPECT_FALSE(one[1].contains("task_id"));
  EXPECT_FALSE(one[0].contains("installation_id"));
}

// Follows the three reading tools and the local workflow list on a worker that was never started
// or bound.
TEST(WorkerTools, StatusLogsAndHistoryThroughTheTurn) {
  WorkerBench b;
  auto status = b.call(P::read_only, "device_status", Value::array());
  ASSERT_TRUE(status.ok()) << status.error().chain();
  // rfind with position 0 can match at the very start alone, so this is a prefix test, as in the
  // tests below. The order is by byte: "app_version" precedes "application_id" because '_' is 0x5F
  // and 'l' is 0x6C.
  EXPECT_EQ(json::write(*status).rfind(R"({"active_attempt":null,"app_version":"9.9.9","application_id":null,)", 0), 0u)
      << json::write(*status);
  EXPECT_EQ((*status)["running"], false);
  EXPECT_EQ((*status)["progress"], nullptr);

  b.agent->append_runtime_log("info", "first", "一");
  b.agent->append_runtime_log("warn", "second", "二");
  // The keyword is in capitals while the event was logged as "second", so the match shows that
  // case is ignored on the whole path.
  auto logs = b.call(P::read_only, "runtime_logs", {{"keyword", "SECOND"}});
  ASSERT_TRUE(logs.ok()) << logs.error().chain();
  EXPECT_EQ((*logs)["count"], 1);
  EXPECT_EQ((*logs)["logs"][0]["message"], "二");
  // Damaged JSON in this file has to fail the tool, not give a shorter list of logs.
  write_file(b.dir / "runtime-logs.json", "{not json");
  EXPECT_EQ(b.text(P::read_only, "runtime_logs", Value::object()).rfind("暂时无法读取本机运行日志。", 0), 0u);

  // Unbound: the supervision's own failures are the tools' answers.
  auto expected = desktop_agent::read_device_credentials(b.dir.path());
  ASSERT_FALSE(expected.ok());
  EXPECT_EQ(b.text(P::read_only, "order_history", Value::object()), expected.error().chain());

  // Stored in reverse order on purpose: the answer below lists the slugs sorted.
  ASSERT_TRUE(desktop_agent::write_claimable_workflows(*b.agent, {"b-flow", "a-flow"}).ok());
  EXPECT_EQ(b.text(P::read_only, "claimable_workflows", Value::object()),
            R"({"claimable_slugs":["a-flow","b-flow"],"cloud_workflows":[]})")
      << "an unreachable platform leaves the local list";
}

TEST(WorkerTools, ClaimableSlugsAreReadTrimmedAndAskedFor) {
  // Reading drops the blank and the number but keeps order and duplicates, so "first" appears
  // twice.
  EXPECT_EQ(read_slug_list(Value::array({"  first ", "", 7, "second", "first"})),
            (std::vector<std::string>{"first", "second", "first"}));
  WorkerBench b;
  // A plain string is no array, and the empty event list after it shows that the owner was not
  // asked.
  EXPECT_EQ(b.text(P::confirm, "set_claimable_workflows", {{"slugs", "a"}}), "缺少 slugs 数组");
  EXPECT_TRUE(b.types().empty());
  // Three forms of one list are compared: the input with blanks and a number, the question with z,
  // a, z, and the stored answer a, z.
  EXPECT_EQ(b.text(P::confirm, "set_claimable_workflows", {{"slugs", Value::array({" z ", "a", "z", 1})}}),
            R"({"claimable_slugs":["a","z"]})");
  ASSERT_EQ(b.types(), (std::vector<std::string>{"approval", "approval_result"}));
  EXPECT_EQ(b.turn->turn.events[0]["arguments"], (Value{{"slugs", Value::array({"z", "a", "z"})}}));
  // The question is asked under auto_studio as well, and a refusal has to leave the earlier list
  // on disk.
  b.allow = false;
  EXPECT_EQ(b.text(P::auto_studio, "set_claimable_workflows", {{"slugs", Value::array()}}),
            "机主未允许修改允许抢单的工作流列表");
  EXPECT_EQ(desktop_agent::read_claimable_workflows(b.dir.path()).value(), (std::vector<std::string>{"a", "z"}));
}

TEST(WorkerTools, ControlAgentChecksItsActionFirstAndRestartsAStoppedWorker) {
  WorkerBench b;
  // A leading space or capitals make an action unknown, since the tool compares the text exactly.
  for (const char* action : {" start", "START", "reboot"})
    EXPECT_EQ(b.text(P::confirm, "control_agent", {{"action", action}}), std::string("不支持的接单服务操作：") + action);
  EXPECT_EQ(b.text(P::confirm, "control_agent", Value::array()), "缺少 action");
  EXPECT_TRUE(b.types().empty()) << "no question before the action is known";

  b.bind();
  bool opened = false;
  b.turn->worker.open_studio_host = [&] { opened = true; };
  // The worker has not been started yet, so there is nothing for the stop half to stop. The
  // restart must still end with a running worker.
  auto restarted = b.call(P::confirm, "control_agent", {{"action", "restart"}});
  ASSERT_TRUE(restarted.ok()) << restarted.error().chain();
  EXPECT_EQ((*restarted)["running"], true) << "the stop half's failure is not reported: " << json::write(*restarted);
  EXPECT_EQ((*restarted)["progress"], nullptr);
  // The version is added by device_status alone; this answer is the bare agent status.
  EXPECT_FALSE(restarted->contains("app_version"));
  EXPECT_TRUE(opened);

  b.fresh_report("idle");
  auto stopped = b.call(P::confirm, "control_agent", {{"action", "stop"}});
  ASSERT_TRUE(stopped.ok()) << (stopped.ok() ? "" : stopped.error().chain());
  EXPECT_EQ((*stopped)["running"], false);
  // The refusal comes before the lock and the start, so the worker must still be stopped
  // afterwards.
  b.allow = false;
  EXPECT_EQ(b.text(P::auto_studio, "control_agent", {{"action", "start"}}), "机主未允许执行本次接单服务操作");
  EXPECT_FALSE(b.agent->status()->running);
}

// Runs the whole tool over different contents of state.json and compares both the answer and the
// file left behind.
TEST(RepairStuckTask, ClearsTheActiveAttemptOfAStoppedWorker) {
  const std::string link_target_text = R"({"active":{"phase":"submitted"}})";
  struct Case {
    const char* name;
    std::optional<std::string> state;  // none: no state.json
    bool link = false;                 // state.json is a link to a file elsewhere
    // A text ending in ": " is compared as a prefix, because the cause that follows it is not
    // fixed here.
    std::string want;                  // the answer, or the failure
    std::optional<std::string> stored; // state.json afterwards; none: as it was
  } cases[] = {
      {"no file", std::nullopt, false,
       R"({"attempt_id":"","cleared":false,"current_state":"unbound","previous_phase":"","prompt_id":"",)"
       R"("removed_cache_file":false,"restarted":false,"task_id":""})",
       "{\n  \"claim_request_id\": \"\"\n}"},
      // A state the supervision cannot read may hide a running worker.
      {"array", "[1]", false, "接单服务未能停止，未清理本地接单状态: ", std::nullopt},
      {"stuck", R"({"installation_id":"i-1","claim_request_id":"c-9","active":{"phase":"submitted","prompt_id":"p1",)"
                R"("job":{"attempt_id":42}}})",
       false,
       R"({"attempt_id":"42","cleared":true,"current_state":"unbound","previous_phase":"submitted","prompt_id":"p1",)"
       R"("removed_cache_file":true,"restarted":false,"task_id":""})",
       "{\n  \"installation_id\": \"i-1\",\n  \"claim_request_id\": \"\"\n}"},
      {"escaping prompt id", R"({"active":{"phase":"leased","prompt_id":"PROMPT","job":{"task_id":"t"}}})", false,
       R"({"attempt_id":"","cleared":true,"current_state":"unbound","previous_phase":"leased","prompt_id":"PROMPT",)"
       R"("removed_cache_file":false,"restarted":false,"task_id":"t"})",
       "{\n  \"claim_request_id\": \"\"\n}"},
      {"link", std::nullopt, true, "接单服务未能停止，未清理本地接单状态: ", std::nullopt},
      {"not json", "{oops", false, "接单服务未能停止，未清理本地接单状态: ", std::nullopt},
  };
  // Each case gets a fresh bench and directories, so no file or event of one case can reach the
  // next.
  for (const auto& c : cases) {
    WorkerBench b;
    testkit::TempDir elsewhere;
    // This image is present in every case, but just the "stuck" state names p1, so that case alone
    // reports a removed cache file.
    write_file(b.dir / "result-p1.img", "png");
    write_file(elsewhere / "outside.img", "keep");
    // A prompt id that walks out of the state directory names no cache file.
    fs::create_directories(b.dir / "result-x");
    // Joined into the cache name this gives result-x/../<relative path>/outside.img, which would
    // resolve to the file in the other directory. The result-x directory has to exist for ".." to
    // resolve; the slash in the id is what makes the tool refuse it.
    const std::string escape = "x/../" + fs::relative(elsewhere.path(), b.dir.path()).string() + "/outside";
    auto place = [&](std::string text) {
      for (auto at = text.find("PROMPT"); at != std::string::npos; at = text.find("PROMPT"))
        text.replace(at, 6, escape);
      return text;
    };
    if (c.state) write_file(b.dir / "state.json", place(*c.state));
    if (c.link) {
      write_file(elsewhere / "state.json", link_target_text);
      fs::create_symlink(elsewhere / "state.json", b.dir / "state.json");
    }
    // For the link case exists and read_file follow the link, so the text compared before and
    // after is that of the target.
    const std::string before = fs::exists(b.dir / "state.json") ? read_file(b.dir / "state.json") : "";
    const std::string got = b.text(P::confirm, "repair_stuck_task", Value::object());
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
    } else {
      // The placeholder is replaced in the expected answer too, since the tool reports the prompt
      // id unchanged even when it refuses to use it as a file name.
      EXPECT_EQ(got, place(c.want)) << c.name;
    }
    const std::string after = fs::exists(b.dir / "state.json") ? read_file(b.dir / "state.json") : "";
    // Without a stored text the file must be exactly as it was, which covers the cases where the
    // repair gave up.
    EXPECT_EQ(after, c.stored.value_or(before)) << c.name;
    EXPECT_EQ(read_file(elsewhere / "outside.img"), "keep") << c.name;
    if (c.link) {
      EXPECT_EQ(read_file(elsewhere / "state.json"), link_target_text);
    }
    // The question is the first event even in the failing cases, because approval comes before the
    // status is looked at.
    EXPECT_EQ(b.turn->turn.events[0]["arguments"],
              (Value{{"operation", "停止接单进程 → 清理本地卡住的活动任务与残留缓存 → 自动重启接单服务"}}));
  }
}

// Calls the clearing step directly, because through the tool a linked state file already fails at
// the status check and never gets this far.
TEST(RepairStuckTask, TheStateFileIsReplacedWholeAndNoLinkIsFollowed) {
  testkit::TempDir dir, elsewhere;
  write_file(elsewhere / "state.json", R"({"active":{"phase":"submitted"}})");
  fs::create_symlink(elsewhere / "state.json", dir / "state.json");
  auto linked = clear_stuck_attempt(dir.path());
  ASSERT_TRUE(linked.ok()) << linked.error().chain();
  EXPECT_FALSE(linked->cleared) << "a link reads as no state";
  EXPECT_EQ(read_file(elsewhere / "state.json"), R"({"active":{"phase":"submitted"}})");
  // The atomic write puts a new regular file in the place of the link, so the linked file keeps
  // its active attempt.
  EXPECT_FALSE(fs::is_symlink(dir / "state.json")) << "the link itself is replaced";
  EXPECT_EQ(read_file(dir / "state.json"), "{\n  \"claim_request_id\": \"\"\n}");

  write_file(dir / "state.json", "[1]");
  EXPECT_FALSE(clear_stuck_attempt(dir.path()).value().cleared);
  EXPECT_EQ(read_file(dir / "state.json"), "[1]") << "what is no object is left as it is";
  write_file(dir / "state.json", "{oops");
  EXPECT_EQ(clear_stuck_attempt(dir.path()).error().chain().rfind("解析本地接单状态失败：", 0), 0u);
  fs::remove(dir / "state.json");
  // A directory is no regular file, so the reading is skipped and the failure comes from the
  // write, as its text shows.
  fs::create_directory(dir / "state.json");
  EXPECT_EQ(clear_stuck_attempt(dir.path()).error().chain().rfind("写回本地接单状态失败：", 0), 0u);
}

// Repairs a running worker twice: first one that reports idle and can be stopped, then one that
// reports busy.
TEST(RepairStuckTask, LogsWhatItClearedAndRestartsOnlyAStoppableWorker) {
  WorkerBench b;
  b.bind();
  // The attempt id is a number and there is no task id, so the log line has to show 77 and a dash.
  write_file(b.dir / "state.json", R"({"active":{"phase":"detached","job":{"attempt_id":77}}})");
  ASSERT_TRUE(b.agent->start().ok());
  // With an idle report the stop can succeed, which the clearing and the restart depend on.
  b.fresh_report("idle");
  auto repaired = b.call(P::auto_studio, "repair_stuck_task", Value::object());
  ASSERT_TRUE(repaired.ok()) << repaired.error().chain();
  EXPECT_EQ((*repaired)["restarted"], true);
  EXPECT_EQ((*repaired)["attempt_id"], "77");
  EXPECT_EQ((*repaired)["current_state"], "starting") << "from the restarted worker's status";
  EXPECT_TRUE(b.agent->status().value().running);
  EXPECT_NE(b.logged().find("已清理卡住的本地接单任务（task_id=-, attempt_id=77, phase=detached）"), std::string::npos)
      << b.logged();

  // A worker busy with a job refuses to stop: its state is left alone.
  const std::string busy = R"({"active":{"phase":"submitted","job":{"attempt_id":"a"}}})";
  write_file(b.dir / "state.json", busy);
  b.fresh_report("busy");
  const std::string got = b.text(P::auto_studio, "repair_stuck_task", Value::object());
  // The worker still runs after the refused stop, so the tool returns before it clears anything,
  // and both the file and the process stay as they were.
  EXPECT_EQ(got.rfind(std::string(kTextWorkerStillRunning), 0), 0u) << got;
  EXPECT_EQ(read_file(b.dir / "state.json"), busy);
  EXPECT_TRUE(b.agent->status()->running);
}

// Goes through the update tools in order: no address, a refusal, an approval, and at last a
// failing check.
TEST(UpdateTools, CheckAndStartTheUpdate) {
  WorkerBench b;
  updater::AppUpdateInfo info;
  info.has_update = true;
  info.current_version = "1.0.0";
  info.latest_version = "1.1.0";
  info.release_notes = "更快";
  // Has the length of a SHA-256 digest in hex; the test just follows it unchanged into the
  // request.
  info.sha256 = std::string(64, 'a');
  b.release = info;
  EXPECT_EQ(b.text(P::read_only, "check_app_update", Value::object()),
            R"({"bytes":0,"current_version":"1.0.0","download_url":"","has_update":true,"latest_version":"1.1.0",)"
            R"("min_supported_version":"","published_at":0,"release_notes":"更快","sha256":")" + info.sha256 +
                R"(","update_mode":""})");
  // has_update is true here, but the empty download address alone makes the tool answer that
  // nothing is newer.
  EXPECT_EQ(b.text(P::confirm, "trigger_app_update", Value::object()),
            R"({"current_version":"1.0.0","latest_version":"1.1.0","message":"当前已是最新版本","updated":false})")
      << "without an address there is nothing to download";
  EXPECT_TRUE(b.types().empty()) << "and nothing to ask";

  info.download_url = "https://p.example/tessarix-1.1.0.deb";
  b.release = info;
  b.allow = false;
  EXPECT_EQ(b.text(P::confirm, "trigger_app_update", Value::object()), "机主未允许立即升级Tessarin");
  // A refusal must leave the updater uncalled.
  EXPECT_TRUE(b.started.empty());
  b.allow = true;
  EXPECT_EQ(b.text(P::confirm, "trigger_app_update", Value::object()),
            R"({"message":"已开始后台下载最新版本；若当前有执行中任务，将在任务验收完成后自动静默安装并重启，不会丢单。",)"
            R"("started":true,"target_version":"1.1.0"})");
  // Three trigger calls were made, and just the approved one may reach the updater.
  ASSERT_EQ(b.started.size(), 1u);
  EXPECT_EQ(b.started[0].download_url, info.download_url);
  EXPECT_EQ(b.started[0].sha256, info.sha256);
  EXPECT_EQ(b.started[0].version, "1.1.0");
  EXPECT_FALSE(b.started[0].force_now);
  EXPECT_EQ(b.turn->turn.events.back()["type"], "approval_result");
  // The events of the refused call are still in the list, so the question of the approved one is
  // found by counting back from the end.
  EXPECT_EQ(b.turn->turn.events[b.turn->turn.events.size() - 2]["arguments"],
            (Value{{"current_version", "1.0.0"}, {"latest_version", "1.1.0"}, {"release_notes", "更快"}}));

  // A failed check has to arrive as the tool's own text, with nothing added on the way through the
  // studio thread.
  b.release = Error("检查更新失败");
  EXPECT_EQ(b.text(P::read_only, "check_app_update", Value::object()), "检查更新失败");
}

}  // namespace
}  // namespace tessarix::studio_agent

namespace tessarix::studio_agent {
namespace {

// Feeds records straight to the builders to pin down the JSON for absent, default and non-finite
// values.
TEST(WorkerToolResults, MembersComeInByteOrderWithNullsWhereTheSourceHasNone) {
  wire::HistoryResponse empty;
  EXPECT_EQ(json::write(order_history_json(empty)), R"({"items":[],"summary":null})");

  wire::HistoryResponse history;
  // The two empty optionals have to appear as null members, unlike the task id of a log entry,
  // which is left out.
  history.items.push_back({"a-1", "t-1", "accepted", "done", 17, std::nullopt, std::nullopt});
  history.summary = wire::HistorySummary{};
  // JSON has no form for NaN, so the rate has to come out as null.
  history.summary->acceptance_rate = std::nan("");
  auto out = order_history_json(history);
  EXPECT_EQ(json::write(out["items"][0]),
            R"({"amount_minor":null,"attempt_id":"a-1","created_at":17,"earning_state":null,"job_state":"done",)"
            R"("state":"accepted","task_id":"t-1"})");
  EXPECT_EQ(out["summary"]["acceptance_rate"], nullptr);
  EXPECT_EQ(json::write(out["summary"]).rfind(R"({"acceptance_rate":null,"available_minor":0,"completed_orders":0,)", 0),
            0u);

  wire::CloudWorkflowItem item;
  item.slug = "flux";
  // A default model has no sources, and these have to be an empty array and not null.
  item.models.push_back(wire::CloudWorkflowModel{});
  auto workflows = platform_workflows_json({item});
  EXPECT_EQ(json::write(workflows[0]).rfind(R"({"hardware_requirements":{"allow_unified_vram":false,"cpu_cores":0,)", 0),
            0u);
  EXPECT_EQ(workflows[0]["slug"], "flux");
  EXPECT_EQ(workflows[0]["models"][0]["sources"], Value::array());
}

}  // namespace
}  // namespace tessarix::studio_agent

namespace tessarix::studio_agent {
namespace {

// Checks the catalogue with a platform that answers, then that a stop cuts short the wait for a
// slow one.
TEST(WorkerTools, ThePlatformCatalogueBesideTheLocalListAndAStopWhileItIsAsked) {
  auto protector = std::make_shared<platform::FakeSecretProtector>();
  // This sets a process-wide default, needed to protect the key written below; it is set back to
  // null at the end so that later tests do not inherit it.
  platform::set_default_secret_protector(protector);
  fakes::FakePlatform platform;
  platform.add_developer_key("dev-key");
  platform.set_workflows(Value::array({Value{{"id", 5}, {"slug", "txt2img"}, {"name", "文生图"}, {"version", "1.0"}}}));
  WorkerBench b;
  // The address in this file and the protected key in the next are what lets the agent reach the
  // fake platform.
  ASSERT_TRUE(tessarix::fs::write_file_atomic(b.dir / "desktop-cloud.json",
                                              R"({"base_url":")" + platform.base_url() + R"("})")
                  .ok());
  ASSERT_TRUE(tessarix::fs::write_file_atomic(b.dir / "desktop-cloud.key", platform::protect_secret("dev-key").value())
                  .ok());
  auto listed = b.call(P::read_only, "claimable_workflows", Value::object());
  ASSERT_TRUE(listed.ok()) << listed.error().chain();
  ASSERT_EQ((*listed)["cloud_workflows"].size(), 1u) << json::write(*listed);
  EXPECT_EQ((*listed)["cloud_workflows"][0]["slug"], "txt2img");
  EXPECT_EQ((*listed)["claimable_slugs"], Value::array());

  // The reply takes 3 s and the stop comes after 200 ms, so finishing within 2 s proves that the
  // tool did not wait for the reply.
  platform.set_reply_delay("/workflows", std::chrono::seconds(3));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b.turn->run->cancel_signal.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto stopped = b.call(P::read_only, "claimable_workflows", Value::object());
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // joinable thread would end the process.
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(is_cancelled(stopped.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the stop does not wait for the reply";
  platform::set_default_secret_protector(nullptr);
}

}  // namespace
}  // namespace tessarix::studio_agent
