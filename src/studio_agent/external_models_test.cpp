// Model discovery over the programs' standard streams: the entry readers
// on their own, then Codex's app server (a scripted stand-in) and the
// Agent Client Protocol (a stand-in on the official ACP SDK).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/version.h"
#include "src/studio_agent/external_models.h"
#include "tests/studio_agent_doubles/external_fixture.h"
#include "platform/process/process.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/processes.h"
#include "tests/testkit/programs.h"

namespace tessarix::studio_agent {
namespace {

using testing::StandIns;
using json::Value;
namespace fs = std::filesystem;

Value parse(const std::string& text) { return json::parse(text).value(); }

std::vector<std::string> ids(const Value& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m["id"].get<std::string>());
  return out;
}

TEST(ExternalModelEntries, ListedEntriesAreFilteredAndNamed) {
  struct Case {
    const char* entry;
    std::optional<ExternalModel> model;
  };
  // Each of the 200 characters takes three bytes in UTF-8, so this name tells a limit counted in
  // characters from one counted in bytes: the expected result keeps 120 characters, which are 360
  // bytes.
  const std::string chinese200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "模";
    return s;
  }();
  std::string chinese120;
  for (int i = 0; i < 120; ++i) chinese120 += "模";
  // `model` is preferred and `id` used when `model` is absent or not a string, as with 7. A blank
  // display name gives way to the id. The flags count only as real booleans, so `"hidden":"true"`
  // and `"available":"no"` leave the entry listed.
  const Case cases[] = {
      {R"({"model":"gpt-5","displayName":"GPT 5","isDefault":true})", ExternalModel{"gpt-5", "GPT 5", true}},
      {R"({"id":"o3","displayName":"   "})", ExternalModel{"o3", "o3", false}},
      {R"({"model":7,"id":"fallback/id@1"})", ExternalModel{"fallback/id@1", "fallback/id@1", false}},
      {R"({"model":"a","hidden":true})", std::nullopt},
      {R"({"model":"a","disabled":true})", std::nullopt},
      {R"({"model":"a","available":false})", std::nullopt},
      {R"({"model":"a","hidden":"true","available":"no"})", ExternalModel{"a", "a", false}},
      {R"({"model":"has space"})", std::nullopt},
      {R"({"model":"-leading"})", std::nullopt},
      {R"("gpt-5")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(parse_listed_model(parse(c.entry)), c.model);
  }
  // The longest accepted id has 180 characters; one more drops the entry instead of shortening it,
  // unlike the display name below.
  EXPECT_FALSE(parse_listed_model(Value{{"model", std::string(181, 'a')}}));
  EXPECT_TRUE(parse_listed_model(Value{{"model", std::string(180, 'a')}}));
  EXPECT_EQ(parse_listed_model(Value{{"model", "m"}, {"displayName", chinese200}})->name, chinese120);
}

TEST(ExternalModelEntries, AcpResultsReadTheModelSelectorThenTheModelStates) {
  // Only the `model` selector is read, so `plan` of the `mode` selector is absent from the result.
  // Options nest in groups: `b` comes from one, `c` is disabled there, and a hidden group takes
  // its options with it. An empty group adds nothing.
  auto models = parse_acp_models(parse(R"({
    "configOptions": [
      {"id": "mode", "category": "mode", "options": [{"value": "plan"}]},
      {"id": "model", "currentValue": "b", "options": [
        {"value": "a", "name": "A"},
        {"options": [{"value": "b", "name": "B"}, {"value": "c", "disabled": true}]},
        {"hidden": true, "options": [{"value": "hidden-group"}]},
        {"options": []}
      ]}
    ],
    "models": {"currentModelId": "a", "availableModels": [{"modelId": "d", "name": "D"}, {"modelId": "a"}]},
    "modelState": {"currentModelId": "e", "availableModels": [{"modelId": "e"}, {"modelId": "x", "available": false}]}
  })"));
  // The parser keeps repeats: `a` appears from the selector and again from `models`. The default
  // is judged per source, by `currentValue` for the selector and `currentModelId` for the two
  // others, so `b`, the second `a` and `e` are all marked.
  std::vector<ExternalModel> want{{"a", "A", false}, {"b", "B", true}, {"d", "D", false},
                                  {"a", "a", true},  {"e", "e", true}};
  EXPECT_EQ(models, want);
  EXPECT_TRUE(parse_acp_models(parse("[1]")).empty());

  // With B and D marked default, a stable order moves them ahead without swapping either pair,
  // which gives B, D, A, C.
  std::vector<ExternalModel> order{{"A", "A", false}, {"B", "B", true}, {"C", "C", false}, {"D", "D", true}};
  sort_models_default_first(order);
  EXPECT_EQ(order[0].id + order[1].id + order[2].id + order[3].id, "BDAC");
}

struct Discovery : ::testing::Test {
  StandIns s;
  StudioAgent agent;
  studio::testing::StudioFixture studio_fixture;
  Result<Value> list(const char* kind) {
    return list_external_models(agent, *studio_fixture.studio, Value(kind), s.env());
  }
  // Returns the whole error chain, so comparing it with a fixed message also proves that no inner
  // cause is appended. An unexpected success is printed and gives an empty string, which fails the
  // caller's comparison too.
  std::string fails(const char* kind) {
    auto r = list(kind);
    EXPECT_FALSE(r.ok()) << (r.ok() ? json::write(*r) : "");
    return r.ok() ? "" : r.error().chain();
  }
  // The login part exits with 0 because the sign-in probe runs before the model query; without it
  // the scenario's `models` part would not be reached.
  void codex(Value models) {
    s.install("codex");
    s.scenario(Value{{"login", {{"exit", 0}}}, {"models", std::move(models)}});
  }
  // The query's program and scratch folder are gone once the action ends.
  void expect_cleaned_up() {
    // After a query the record describes the query's own run and not the earlier login probe, so
    // the pid and folder checked here are those of the model query.
    Value rec = s.record();
    ASSERT_TRUE(rec.is_object());
    EXPECT_TRUE(testkit::ends_within(rec["pid"].get<pid_t>(), std::chrono::seconds(3)));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(rec["cwd"].get<std::string>(), ec)) << rec["cwd"];
  }
};

TEST_F(Discovery, CodexPagesThroughModelListAnsweringItsOwnRequests) {
  // The second page gives the cursor `p2` again. Following it would ask for the same page over and
  // over, so the query stops there although a cursor is present. The page also repeats `a` under
  // another name.
  codex(parse(R"({"banner": true, "ask_first": true, "pages": [
    {"data": [{"model": "a"}, {"model": "b", "isDefault": true}], "nextCursor": "p2"},
    {"data": [{"model": "a", "displayName": "again"}, {"model": "c"}], "nextCursor": "p2"}]})"));
  auto r = list("codex");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  // The default `b` moves to the front, and the repeated `a` keeps the name from its first page,
  // not `again`.
  EXPECT_EQ(*r, parse(R"([{"id":"b","is_default":true,"name":"b"},{"id":"a","is_default":false,"name":"a"},
                          {"id":"c","is_default":false,"name":"c"}])"));
  EXPECT_TRUE(agent.cached_model(ExternalKind::codex, "c"));

  Value rec = s.record();
  EXPECT_EQ(rec["argv"], parse(R"(["app-server","--listen","stdio://","--disable","hooks","--disable","plugins",
                                   "--disable","shell_tool"])"));
  // Five lines are expected: `initialize`, the refusal of the program's own request, the
  // `initialized` notification and two `model/list` requests. A sixth would mean that the repeated
  // cursor was followed.
  const Value& sent = rec["requests"];
  ASSERT_EQ(sent.size(), 5u) << sent;
  EXPECT_EQ(sent[0], parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize",
                              "params":{"clientInfo":{"name":"rur_evize","title":"Tessarin","version":")" +
                           std::string(kAppVersion) + R"("}}})"));
  // The stand-in's own request got the refusal with its id.
  EXPECT_EQ(sent[1], parse(R"({"jsonrpc":"2.0","id":"ask-1","error":{"code":-32601,
                              "message":"Only model discovery is supported"}})"));
  // `initialized` is a notification, so it carries no id and no reply may be waited for.
  EXPECT_EQ(sent[2], parse(R"({"jsonrpc":"2.0","method":"initialized"})"));
  EXPECT_EQ(sent[3]["params"], parse(R"({"limit":100,"includeHidden":false})"));
  EXPECT_EQ(sent[4]["params"], parse(R"({"limit":100,"includeHidden":false,"cursor":"p2"})"));
  expect_cleaned_up();
}

TEST_F(Discovery, CodexStopsAfterEightPages) {
  Value pages = Value::array();
  // Nine pages are offered and every cursor differs, so the repeated-cursor stop cannot end this
  // query; only the page limit can.
  for (int i = 0; i < 9; ++i)
    pages.push_back(Value{{"data", Value::array({Value{{"model", "m" + std::to_string(i)}}})},
                          {"nextCursor", "c" + std::to_string(i)}});
  codex(Value{{"pages", pages}});
  auto r = list("codex");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}));
  // `initialize` takes id 1 and the eight pages take 2 to 9, so a last id of 9 shows that the
  // ninth page was not even requested.
  EXPECT_EQ(s.record()["requests"].back()["id"], 9);
}

TEST_F(Discovery, FailuresCarryTheirOwnMessagesAndKeepTheEarlierList) {
  // Stored before any query fails; the check after the loop finds it again, which shows that a
  // failed query does not replace the list with an empty one.
  agent.put_models(ExternalKind::codex, {{"kept", "kept", false}});
  struct Case {
    Value models;
    const char* message;
  };
  // A refusal is read as missing sign-in by either sign: code -32000 whatever its message, or a
  // message about authentication in any letter case. Other refusals get the general text, and a
  // list whose entries are all hidden counts as a failure, not as an empty success.
  const Case cases[] = {
      {parse(R"({"exit_at_once": true})"), "助手结束了模型查询，请检查 CLI 版本和登录状态"},
      {parse(R"({"pages":[{"data":[]}], "error": {"code": -32000, "message": "unrelated"}})"),
       "请登录该助手的官方 CLI 后刷新模型"},
      {parse(R"({"pages":[{"data":[]}], "error": {"code": 1, "message": "AUTHENTICATION REQUIRED"}})"),
       "请登录该助手的官方 CLI 后刷新模型"},
      {parse(R"({"pages":[{"data":[]}], "error": {"code": 1, "message": "bad version"}})"),
       "助手拒绝了模型查询，请检查 CLI 版本和登录状态"},
      {parse(R"({"pages":[{"data":[{"model":"a","hidden":true}]}]})"), "Codex 没有公开可用模型，请确认 CLI 已登录并刷新"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    codex(c.models);
    EXPECT_EQ(fails("codex"), c.message);
    expect_cleaned_up();
  }
  EXPECT_TRUE(agent.cached_model(ExternalKind::codex, "kept"));
  EXPECT_EQ(fails("claude"), "未知的外部助手: unknown variant `claude`, expected one of `codex`, `trae`, `work_buddy`");
}

TEST_F(Discovery, AProgramThatNeverAnswersTimesOutAndLeavesNothingBehind) {
  // The query gives up after 1.5 seconds. The bound of 8 seconds below leaves room for starting
  // Node, the sign-in probe and ending the program, while still failing if the limit is ignored.
  external_times().model_query = std::chrono::milliseconds(1500);
  codex(parse(R"({"silent": true})"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fails("codex"), kModelQueryTimeoutText);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  expect_cleaned_up();
}

TEST_F(Discovery, AProgramNotSignedInIsNotStarted) {
  s.install("codex");
  s.scenario(parse(R"({"login": {"exit": 1}, "models": {"pages": [{"data": [{"model": "a"}]}]}})"));
  EXPECT_EQ(fails("codex"), "请先登录 Codex 官方命令行");
  // The last recorded run is still the login probe, which proves that the app server was not
  // started, although the scenario has a model ready for it.
  EXPECT_EQ(s.record()["argv"], parse(R"(["login","status"])"));
}

TEST_F(Discovery, TraeAndWorkBuddySpeakTheAgentClientProtocol) {
  // `pro` is offered by both sources under different names. The selector is read first, so `Pro`
  // stays and `Pro again` is dropped, while `max` is added from `models`.
  const Value acp = parse(R"({
    "configOptions": [{"id": "model", "name": "Model", "type": "select", "category": "model", "currentValue": "pro",
                       "options": [{"value": "lite", "name": "Lite"}, {"value": "pro", "name": "Pro"}]}],
    "models": {"currentModelId": "pro", "availableModels": [{"modelId": "pro", "name": "Pro again"},
                                                             {"modelId": "max", "name": "Max"}]}})");
  struct Case {
    const char* kind;
    const char* program;
    Value argv;
  };
  const Case cases[] = {
      {"trae", "traecli", parse(R"(["--sandbox","read-only","--ask-for-approval","never","acp","serve"])")},
      {"work_buddy", "codebuddy",
       parse(R"(["--setting-sources","","--strict-mcp-config","--mcp-config","{\"mcpServers\":{}}",
                 "--permission-mode","plan","--acp"])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    StandIns local;
    local.install(c.program, "acp_standin.mjs");
    local.scenario(Value{{"login", {{"exit", 0}}}, {"acp", acp}});
    auto r = list_external_models(agent, *studio_fixture.studio, Value(c.kind), local.env());
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, parse(R"([{"id":"pro","is_default":true,"name":"Pro"},{"id":"lite","is_default":false,"name":"Lite"},
                            {"id":"max","is_default":false,"name":"Max"}])"));
    Value rec = local.record();
    EXPECT_EQ(rec["argv"], c.argv);
    ASSERT_EQ(rec["requests"].size(), 2u);
    EXPECT_EQ(rec["requests"][0]["params"]["protocolVersion"], 1);
    EXPECT_EQ(rec["requests"][0]["params"]["clientInfo"]["title"], "Tessarin");
    // The session is opened in the scratch folder the program itself runs in, and with no MCP
    // servers, so the query brings in no outside tools.
    EXPECT_EQ(rec["requests"][1]["params"]["cwd"], rec["cwd"]);
    EXPECT_EQ(rec["requests"][1]["params"]["mcpServers"], Value::array());
    std::error_code ec;
    EXPECT_FALSE(fs::exists(rec["cwd"].get<std::string>(), ec));
  }
}

TEST_F(Discovery, AnAcpAgentAskingForSignInSaysSo) {
  s.install("traecli", "acp_standin.mjs");
  s.scenario(parse(R"({"acp": {"auth_required": true}})"));
  // This is the text of a refused query, not the probe's request to log in first, so it shows that
  // the program was started and asked.
  EXPECT_EQ(fails("trae"), "请登录该助手的官方 CLI 后刷新模型");
}

// A desktop killed while it waits for a model query leaves the program and
// what it started running: they carry the studio's mark and the folder is
// remembered, so the next open ends both and removes the folder.
TEST(ModelQueryLeftovers, AQueryLeftByAKilledDesktopIsEndedAtTheNextOpen) {
  StandIns s;
  s.install("codex");
  s.scenario(parse(R"({"login": {"exit": 0}, "models": {"silent": true, "grandchild": true}})"));
  testkit::TempDir data;
  // The query runs in a separate process because that process must be killed outright. SIGKILL
  // runs no destructors, so neither the program nor the folder is cleaned up on the way out.
  platform::ProcessOptions o;
  o.program = testkit::built_program("agent_turn_child");
  ASSERT_FALSE(o.program.empty());
  o.args = {data.path().string(), "models"};
  o.env_set = {{"PATH", s.bin().string()}, {"HOME", s.home().string()}};
  o.err = platform::Stdio::inherit();
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child.ok()) << child.error().chain();
  // Waits up to 10 seconds, 1000 rounds of 10 ms, until the program has recorded a request.
  // Killing earlier could hit the desktop before the query was under way.
  for (int i = 0; i < 1000 && !(s.record().is_object() && s.record()["requests"].size() > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Value rec = s.record();
  ASSERT_TRUE(rec.is_object() && rec.contains("grandchild") && rec["requests"].size() > 0) << rec;
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  // Both processes must still be alive here; otherwise their absence after the reopening would
  // prove nothing about the cleanup.
  for (const char* key : {"pid", "grandchild"})
    ASSERT_FALSE(testkit::process_gone(rec[key].get<pid_t>())) << key << " died with the desktop";

  // The host opens the studio in the data folder handed to the killed process, since that is where
  // the scratch folder was remembered.
  studio::StudioHost host(data / "studio", data / "studio/state/local-api.json", studio::LocalApiSettings{},
                          std::nullopt, nullptr);
  auto reopened = host.open();
  ASSERT_TRUE(reopened.ok()) << reopened.error().chain();
  for (const char* key : {"pid", "grandchild"})
    EXPECT_TRUE(testkit::ends_within(rec[key].get<pid_t>(), std::chrono::seconds(5))) << key;
  std::error_code ec;
  EXPECT_FALSE(fs::exists(rec["cwd"].get<std::string>(), ec)) << "the query's folder stayed";
  host.shutdown();
}

}  // namespace
}  // namespace tessarix::studio_agent
