/*
 * Checks the command table against the authority, then the router from single arguments up to
 * threaded dispatch. Most tests fill a FakeApp with just the states they need, send a command and
 * read the answer from a RecordingReply. The call helper runs a command directly on the test's
 * thread, while tests about threading go through dispatch_command or route_command and wait before
 * they look. Error texts are compared closely because the page receives them as they are, and
 * their wording shows which check refused the call.
 */
#include "src/shell/router.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "src/shell/commands.h"
#include "src/shell/config.h"
#include "platform/secret/secret.h"
#include "src/shell/neighbours.h"
#include "src/wire/connection.h"
#include "tests/desktop_doubles/fake_app.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop {
namespace {
namespace pd = platform::desktop;

// Keeps the first answer and drops later ones, so a second reply cannot hide the first. The mutex
// is there because a pool thread may answer while the test thread polls answered(); once that
// returns true, or the tasks have been waited for, the fields can be read directly.
struct RecordingReply : pd::Reply {
  void resolve(json::OrderedValue v) override {
    std::lock_guard l(mu);
    // The comma puts both assignments under the if, so the value and the flag change together.
    if (!done) ok = std::move(v), done = true;
  }
  void reject(const json::OrderedValue& v) override {
    std::lock_guard l(mu);
    if (!done) err = v, done = true;
  }
  bool answered() {
    std::lock_guard l(mu);
    return done;
  }
  std::mutex mu;
  bool done = false;
  std::optional<json::Value> ok, err;
};

// Only state_dir is set, so the other options keep their defaults. The directory is created before
// the agent is built on it.
std::shared_ptr<DesktopAgent> make_agent(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  desktop_agent::AgentOptions o;
  o.state_dir = dir;
  return std::make_shared<DesktopAgent>(std::move(o));
}

// Goes straight to run_command and so ignores where the row says it runs: even a task command has
// answered when this returns. An unknown name records a test failure and gives back a reply
// without an answer; ASSERT is not possible here, as it needs a function returning void.
std::shared_ptr<RecordingReply> call(FakeApp& app, const std::string& name, json::Value args) {
  auto reply = std::make_shared<RecordingReply>();
  pd::Invoke inv{name, std::move(args), std::nullopt, "main", reply};
  const CommandSpec* spec = find_command(name);
  EXPECT_NE(spec, nullptr) << name;
  HandlerTable handlers;
  register_handlers(handlers);
  if (spec) run_command(app, inv, *spec, handlers);
  return reply;
}

// Comparing whole sets catches both a row missing from the table and one that kCommandNames does
// not list. The size check also catches a duplicate in kCommandNames, which the set would
// otherwise swallow. The counts are pinned, so adding a command means changing the 42 here as
// well.
TEST(CommandTable, NamesMatchTheAuthorityAndAreDistinct) {
  std::set<std::string_view> names(kCommandNames.begin(), kCommandNames.end());
  EXPECT_EQ(names.size(), 42u);
  std::set<std::string_view> routed;
  for (const auto& c : command_table()) routed.insert(c.name);
  EXPECT_EQ(routed, names);
  auto authority = command_authority();
  EXPECT_EQ(authority.allowed.size(), 47u);
  EXPECT_EQ(authority.manifests.at("__app-acl__").permissions.size(), 84u);
  for (auto n : kCommandNames) EXPECT_TRUE(authority.check(std::string(n), "main", pd::ExecutionContext::kLocal).ok());
}

// A row without a handler would answer that its command is not available.
TEST(CommandTable, EveryRowHasItsHandler) {
  HandlerTable handlers;
  register_handlers(handlers);
  for (const auto& c : command_table()) EXPECT_NE(handlers.find(c.name), nullptr) << c.name;
}

// The first case differs from an allowed call only by its window and the second only by its
// origin; the other three are plugin commands refused even to the local main window. The text is
// the same for all of them and names the command but not the reason.
TEST(CommandTable, AuthorityRefusalsCarryTheirText) {
  auto a = command_authority();
  struct Case {
    const char* command;
    const char* window;
    pd::ExecutionContext origin;
  } refused[] = {
      {"get_agent_status", "other", pd::ExecutionContext::kLocal},
      {"get_agent_status", "main", pd::ExecutionContext::kRemote},
      {"plugin:event|emit", "main", pd::ExecutionContext::kLocal},
      {"plugin:dialog|message", "main", pd::ExecutionContext::kLocal},
      {"plugin:clipboard-manager|read_text", "main", pd::ExecutionContext::kLocal},
  };
  for (const auto& c : refused) {
    Status s = a.check(c.command, c.window, c.origin);
    ASSERT_FALSE(s.ok()) << c.command;
    EXPECT_EQ(s.error().text(), std::string("Command ") + c.command + " not allowed by ACL");
  }
  for (const char* ok : {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open", "plugin:dialog|save",
                         "plugin:window|set_theme"})
    EXPECT_TRUE(a.check(ok, "main", pd::ExecutionContext::kLocal).ok()) << ok;
}

// Varies names by case, trailing space, hyphens for underscores, a cut end and an added letter,
// and adds an empty name and a plugin command. The last is allowed by the authority but is not a
// row of the table, so the router must leave it to the framework. No state is needed, since
// nothing is dispatched.
TEST(Router, MatchesNamesExactly) {
  FakeApp app;
  for (const char* name : {"Studio", "studio ", "get-agent-status", "stud", "studio_agen", "x", "",
                           "benchmark_subscribe_notifyx", "plugin:dialog|open"}) {
    pd::Invoke inv{name, json::Value::object(), std::nullopt, "main", std::make_shared<RecordingReply>()};
    EXPECT_FALSE(route_command(app, inv)) << '"' << name << '"';
  }
}

TEST(ArgKinds, AcceptOnlyTheirValues) {
  using K = ArgKind;
  struct Case {
    K kind;
    const char* value;  // JSON text, or nullptr for an absent key
    bool ok;
    const char* result;  // JSON of the value read, when ok
  } cases[] = {
      {K::kText, nullptr, false, ""},        {K::kText, "null", false, ""},
      {K::kText, "\"a\"", true, "\"a\""},    {K::kText, "1", false, ""},
      {K::kOptText, nullptr, true, "null"},  {K::kOptText, "null", true, "null"},
      {K::kU64, "0", true, "0"},             {K::kU64, "18446744073709551615", true, "18446744073709551615"},
      {K::kU64, "-1", false, ""},            {K::kU64, "1.5", false, ""},
      {K::kU64, "18446744073709551616", false, ""}, {K::kU64, "\"1\"", false, ""},
      {K::kOptU32, nullptr, true, "null"},   {K::kOptU32, "null", true, "null"},
      {K::kOptU32, "4294967295", true, "4294967295"}, {K::kOptU32, "4294967296", false, ""},
      {K::kOptU32, "-1", false, ""},         {K::kOptU32, "12.5", false, ""},
      {K::kOptU64, nullptr, true, "null"},   {K::kOptU64, "null", true, "null"},
      {K::kOptU64, "18446744073709551615", true, "18446744073709551615"}, {K::kOptU64, "-1", false, ""},
      {K::kOptNumber, "12", true, "12.0"},   {K::kOptNumber, "true", false, ""},
      {K::kBool, "true", true, "true"},      {K::kBool, "\"true\"", false, ""},
      {K::kBool, nullptr, false, ""},        {K::kOptBool, "null", true, "null"},
      {K::kTexts, "[\"a\",\"b\"]", true, "[\"a\",\"b\"]"}, {K::kTexts, "[\"a\",1]", false, ""},
      {K::kTexts, "null", false, ""},        {K::kValue, "null", true, "null"},
      {K::kValue, nullptr, false, ""},       {K::kValue, "{\"x\":1}", true, "{\"x\":1}"},
      {K::kOptValue, nullptr, true, "null"}, {K::kOptCloudModels, "[{}]", true, "[{}]"},
      {K::kOptCloudModels, "[1]", false, ""},
  };
  for (const auto& c : cases) {
    json::Value args = json::Value::object();
    // A nullptr case leaves the key out, while the text "null" stores a JSON null. The two differ
    // for kValue, which accepts a null but not a missing key.
    if (c.value) args["k"] = json::Value::parse(c.value);
    auto r = read_arg(args, "cmd", "k", c.kind);
    ASSERT_EQ(r.ok(), c.ok) << int(c.kind) << " " << (c.value ? c.value : "absent");
    if (r.ok()) {
      // Comparing the dumped text also pins the number type: kOptNumber turns 12 into 12.0, while
      // the largest u64 comes back digit for digit.
      EXPECT_EQ(r->dump(), c.result);
    } else {
      EXPECT_NE(r.error().text().find("invalid args `k` for command `cmd`"), std::string::npos);
    }
  }
  // The loop only looks for the common part of the message, so one case pins the full text, prefix
  // included.
  auto missing = read_arg(json::Value::object(), "set_sharing", "enabled", K::kBool);
  EXPECT_EQ(missing.error().text(),
            "命令参数无效：invalid args `enabled` for command `set_sharing`: command set_sharing missing required key enabled");
}

// Each step removes the cause of the previous refusal or changes the input, and the next error
// shows which input was looked at next. For set_sharing the agent state comes before enabled:
// without the agent the state is reported, and once it is managed the missing key is.
TEST(Router, TakesInputsInRowOrder) {
  FakeApp app;
  testkit::TempDir dir;
  // No state registered: check_app_update reads baseUrl first.
  auto r = call(app, "check_app_update", {{"baseUrl", 5}});
  EXPECT_EQ(r->err->get<std::string>(),
            "命令参数无效：invalid args `baseUrl` for command `check_app_update`: invalid type: integer, expected a string");
  r = call(app, "set_sharing", {{"enabled", true}});
  EXPECT_EQ(r->err->get<std::string>(), "state not managed for field `agent` on command `set_sharing`");
  app.states().manage(make_agent(dir / "agent-state"));
  r = call(app, "set_sharing", json::Value::object());
  EXPECT_NE(r->err->get<std::string>().find("missing required key enabled"), std::string::npos);
  // Raw bytes instead of an object.
  auto raw = std::make_shared<RecordingReply>();
  // The args are null and the body is a single byte. The agent is managed by now, so the check
  // gets past the state and reaches the test for a JSON object.
  pd::Invoke inv{"set_sharing", nullptr, std::string("\x01"), "main", raw};
  // Left empty on purpose of the check: inputs are taken before the handler is looked up, so the
  // raw bytes text must win over the not-available text.
  HandlerTable h;
  run_command(app, inv, *find_command("set_sharing"), h);
  EXPECT_NE(raw->err->get<std::string>().find("raw bytes"), std::string::npos);
  // system_monitor takes no JSON arguments and ignores any keys.
  app.windows["main"] = std::make_shared<FakeWindow>("main");
  r = call(app, "system_monitor", {{"action", 1}, {"args", "x"}});
  ASSERT_TRUE(r->err);
  EXPECT_EQ(r->err->get<std::string>(), "state not managed for field `monitor` on command `system_monitor`");
}

// A hidden window gets a successful null, not an error, and a shown one gets a sample. The last
// call sends no arguments at all and still gets that same sample.
TEST(Router, SystemMonitorSamplesOnlyForAShownWindow) {
  FakeApp app;
  app.states().manage(std::make_shared<Monitor>());
  auto window = std::make_shared<FakeWindow>("main");
  app.windows["main"] = window;
  MainThreadPump ui;
  ui.start(app, std::chrono::milliseconds(1));
  window->visible = false;
  auto hidden = call(app, "system_monitor", {{"action", "snapshot"}, {"args", json::Value::object()}});
  window->visible = true;
  auto shown = call(app, "system_monitor", {{"action", "snapshot"}, {"args", json::Value::object()}});
  auto again = call(app, "system_monitor", json::Value::object());
  ui.stop();
  ASSERT_TRUE(hidden->ok && shown->ok && again->ok);
  EXPECT_TRUE(hidden->ok->is_null());
  EXPECT_TRUE(shown->ok->contains("timestamp_ms"));
  EXPECT_EQ(*again->ok, *shown->ok);  // within 650 ms: the same sample
}

TEST(Router, BenchmarkCommandsCheckArgumentsBeforeAnyRequest) {
  FakeApp app;
  testkit::TempDir dir;
  app.states().manage(make_agent(dir / "agent-state"));
  // Nothing listens on this port, so a request fails at once. That separates the two outcomes
  // below: a text naming outputWidth means the arguments were refused, and the submit failure text
  // means they passed and the request was tried.
  std::string dead = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  json::Value base = {{"runNo", "r1"}, {"status", "completed"}, {"elapsedMs", 10}, {"apiOrigin", dead}};
  // The machine identity is a state of its own.
  EXPECT_EQ(call(app, "benchmark_finish_run", base)->err->get<std::string>(),
            "state not managed for field `identity` on command `benchmark_finish_run`");
  app.states().manage(std::make_shared<MachineIdentity>(MachineIdentity{"h", "d", "g", "o"}));
  // One value for each way to miss u32: negative, one past 4294967295, and a fraction.
  for (json::Value width : {json::Value(-1), json::Value(4294967296ULL), json::Value(12.5)}) {
    json::Value args = base;
    args["outputWidth"] = width;
    auto r = call(app, "benchmark_finish_run", args);
    EXPECT_NE(r->err->get<std::string>().find("outputWidth"), std::string::npos) << width;
  }
  json::Value with_null = base;
  with_null["outputWidth"] = nullptr;
  // An absent optional and an explicit null must behave alike. rfind with position 0 can only
  // match at the start, so a result of 0 means the text begins with that prefix.
  for (const json::Value& args : {base, with_null})
    EXPECT_EQ(call(app, "benchmark_finish_run", args)->err->get<std::string>().rfind("提交评估结果失败：", 0), 0u);
}

TEST(Router, BenchmarkCasesCarryTheMachineIdentity) {
  FakeApp app;
  testkit::TempDir dir;
  fakes::FakePlatform platform;
  platform.set_benchmark_cases({{"cases", json::Value::array()}});
  app.states().manage(make_agent(dir / "agent-state"));
  app.states().manage(std::make_shared<MachineIdentity>(MachineIdentity{"h1", "desk", "gpu", "os"}));
  // The origin is sent with a trailing slash and must come back without it.
  auto r = call(app, "benchmark_fetch_cases", {{"apiOrigin", platform.base_url() + "/"}});
  // The message is only evaluated when the assertion fails, which is when err is expected to hold
  // a value.
  ASSERT_TRUE(r->ok) << r->err->dump();
  EXPECT_EQ((*r->ok)["hardware"]["machine_hash"], "h1");
  EXPECT_EQ((*r->ok)["api_origin"], platform.base_url());
  ASSERT_EQ(platform.benchmark_calls().size(), 1u);
  // The whole query is compared, so of the identity only the hash may appear there.
  EXPECT_EQ(platform.benchmark_calls()[0].query, "machine_hash=h1");
}

// A fresh agent has nothing to claim, and that must arrive as an empty array and not as null or an
// error.
TEST(Router, InlineCommandsReachTheWorkerSupervisor) {
  FakeApp app;
  testkit::TempDir dir;
  app.states().manage(make_agent(dir / "agent-state"));
  auto r = call(app, "get_claimable_workflows", json::Value::object());
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(*r->ok, json::Value::array());
}

TEST(Router, CloudJobsByModeAndDelete) {
  FakeApp app;
  testkit::TempDir dir;
  auto cloud = cloud_studio::load_cloud_studio_state(dir / "cloud-studio");
  // "images" beside "image" shows that the filter compares whole modes: asking for "image" must
  // return job 1 and not job 3.
  for (auto [id, mode] : {std::pair{"1", "image"}, {"2", "video"}, {"3", "images"}}) {
    CloudJob j;
    j.id = id, j.mode = mode;
    cloud->jobs->value.push_back(j);
  }
  app.states().manage(cloud);
  // Collects ids in reply order, so the comparisons below also pin the order of the stored list.
  auto ids = [&](json::Value args) {
    std::vector<std::string> out;
    auto reply = call(app, "cloud_studio_jobs", args);
    for (const auto& j : *reply->ok) out.push_back(j["id"]);
    return out;
  };
  EXPECT_EQ(ids(json::Value::object()), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ids({{"mode", nullptr}}), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ids({{"mode", ""}}), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ids({{"mode", "image"}}), (std::vector<std::string>{"1"}));
  // Deleting an unknown id succeeds with null and removes nothing, so the three jobs are still
  // there on the next line.
  EXPECT_EQ(*call(app, "cloud_studio_delete_job", {{"jobId", "nope"}})->ok, nullptr);
  EXPECT_EQ(ids(json::Value::object()).size(), 3u);
  EXPECT_EQ(*call(app, "cloud_studio_delete_job", {{"jobId", "2"}})->ok, nullptr);
  EXPECT_EQ(ids(json::Value::object()), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "cloud-studio" / "jobs.json")) << "a delete saves the list";
  // An emptied list must still be written as [], not as null.
  cloud->jobs->value.clear();
  EXPECT_EQ(call(app, "cloud_studio_jobs", json::Value::object())->ok->dump(), "[]");
}

// The workbench's connection commands, dispatched as the window sends them.
TEST(Router, CloudConnectionCommandsAnswerInline) {
  FakeApp app;
  testkit::TempDir dir;
  // The protector is process-wide and has to be in place before a key is saved. Its own key file
  // lives in this test's directory.
  platform::set_default_secret_protector(std::make_shared<platform::LocalKeyProtector>(dir / "keys" / "k"));
  auto agent = make_agent(dir / "agent-state");
  app.states().manage(agent);
  app.states().manage(cloud_studio::load_cloud_studio_state(dir / "cloud-studio"));
  HandlerTable handlers;
  register_handlers(handlers);
  auto dispatch = [&](const std::string& name, json::Value args) {
    auto reply = std::make_shared<RecordingReply>();
    dispatch_command(app, {name, std::move(args), std::nullopt, "main", reply}, *find_command(name), handlers);
    // Checked with no waiting, so it holds only if the command answered before dispatch_command
    // returned.
    EXPECT_TRUE(reply->answered()) << name;
    // Folds both outcomes into one value, a rejection becoming a string that starts with "error:
    // ", so each step needs a single expected text.
    return reply->ok ? *reply->ok : json::Value("error: " + reply->err->get<std::string>());
  };
  const std::string key = "sk-router-0123456789";
  struct Step {
    std::string name;
    json::Value args;
    std::string want;
  } steps[] = {
      {"get_cloud_connection", json::Value::object(), "null"},
      // The address alone, with no key stored yet.
      {"save_cloud_connection", {{"baseUrl", "https://a.example"}}, R"({"baseUrl":"https://a.example","hasKey":false})"},
      {"save_cloud_connection", {{"baseUrl", "ftp://a.example"}, {"developerKey", nullptr}},
       "error: 请输入有效的 HTTPS 平台 API 地址。"},
      {"get_cloud_connection", json::Value::object(), R"({"baseUrl":"https://a.example","hasKey":false})"},
      {"save_cloud_connection", {{"baseUrl", "ftp://p.example"}, {"developerKey", key}},
       "error: 请输入有效的 HTTPS 平台 API 地址。"},
      {"save_cloud_connection", {{"baseUrl", "https://p.example"}, {"developerKey", " "}},
       "error: 请输入开发者 Key。"},
      {"save_cloud_connection", {{"baseUrl", "https://P.example/"}, {"developerKey", key}},
       R"({"baseUrl":"https://p.example","hasKey":true})"},
      {"get_cloud_connection", json::Value::object(), R"({"baseUrl":"https://p.example","hasKey":true})"},
      // A new address alone keeps the stored key (checked below).
      {"save_cloud_connection", {{"baseUrl", "https://q.example"}, {"developerKey", nullptr}},
       R"({"baseUrl":"https://q.example","hasKey":true})"},
      {"save_cloud_connection", {{"baseUrl", "https://p.example"}}, R"({"baseUrl":"https://p.example","hasKey":true})"},
      {"cloud_studio_status", json::Value::object(),
       R"({"authorized":true,"need_account_login":false,"api_origin":"https://p.example","available_points":0.0,)"
       R"("user":{"account":"开发者 Key","nickname":"sk-rou...6789"},"masked_key":"sk-rou...6789",)"
       R"("message":"云端算力已就绪"})"},
      {"clear_cloud_connection", json::Value::object(), "null"},
      {"get_cloud_connection", json::Value::object(), "null"},
      {"cloud_studio_logout", json::Value::object(),
       R"({"authorized":false,"need_account_login":true,"api_origin":"https://p.example","available_points":0.0,)"
       R"("user":{"account":"","nickname":""},"masked_key":"","message":"已退出云端账号"})"},
  };
  for (const auto& s : steps) {
    json::Value want = s.want.starts_with("error: ") ? json::Value(s.want) : json::Value::parse(s.want);
    EXPECT_EQ(dispatch(s.name, s.args), want) << s.name << " " << s.args.dump();
    // The reply says only that a key exists, so the stored connection is loaded to compare the key
    // itself. For the saves that send an address alone, this shows that the earlier key was
    // neither dropped nor altered.
    if (s.want.find(R"("hasKey":true)") != std::string::npos && s.name == "save_cloud_connection") {
      auto saved = wire::load_cloud_connection(agent->state_dir());
      ASSERT_TRUE(saved.ok()) << saved.error().chain();
      EXPECT_EQ(saved->key.str(), key);
    }
  }
  // Put back before the temporary directory goes away, so that later tests do not use a protector
  // whose files are gone.
  platform::set_default_secret_protector(nullptr);
}

TEST(Router, TaskCommandsAnswerFromThePool) {
  FakeApp app;
  testkit::TempDir dir;
  app.states().manage(make_agent(dir / "agent-state"));
  auto a = std::make_shared<RecordingReply>(), b = std::make_shared<RecordingReply>();
  pd::Invoke ia{"get_agent_status", json::Value::object(), std::nullopt, "main", a};
  pd::Invoke ib{"get_agent_status", json::Value::object(), std::nullopt, "main", b};
  // route_command moves the call away, so the test keeps its own pointers to the replies in a and
  // b.
  EXPECT_TRUE(route_command(app, ia));
  EXPECT_TRUE(route_command(app, ib));
  app.wait_tasks();
  EXPECT_TRUE(a->done && b->done);
}

TEST(Router, ASlowCommandHoldsUpNeitherTheCallerNorOtherCommandsNorEvents) {
  FakeApp app;
  testkit::TempDir dir;
  app.states().manage(make_agent(dir / "agent-state"));
  std::promise<void> open;
  // A shared future, because the handler is copied and several threads wait on the same gate at
  // once.
  std::shared_future<void> gate = open.get_future().share();
  HandlerTable handlers;
  handlers.add("stop_agent", [gate](CommandCall& c) -> Result<json::OrderedValue> {
    // Sent before the wait, so the event can be seen while the command is still held.
    c.app.emit("worker-stopping", nullptr);
    gate.wait();
    return json::OrderedValue("stopped");
  });
  handlers.add("get_agent_status", [](CommandCall&) -> Result<json::OrderedValue> {
    return json::OrderedValue("status");
  });
  handlers.add("get_claimable_workflows", [](CommandCall&) -> Result<json::OrderedValue> {
    return json::OrderedValue("slugs");
  });
  auto dispatch = [&](const std::string& name) {
    auto reply = std::make_shared<RecordingReply>();
    dispatch_command(app, {name, json::Value::object(), std::nullopt, "main", reply}, *find_command(name), handlers);
    return reply;
  };
  // More slow calls than the task pool has threads; each dispatch returns
  // at once, so the caller's event loop goes on.
  std::vector<std::shared_ptr<RecordingReply>> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(dispatch("stop_agent"));
  // Dispatched after four calls that cannot finish, yet it must answer while they are blocked; a
  // pool that ran them one by one would time out here.
  auto fast = dispatch("get_agent_status");
  auto inline_reply = dispatch("get_claimable_workflows");
  EXPECT_TRUE(inline_reply->answered()) << "inline commands answer before the dispatch returns";
  EXPECT_TRUE(fakes::wait_until([&] { return fast->answered(); }, std::chrono::seconds(5)));
  EXPECT_EQ(*fast->ok, "status");
  // Four events mean that all four handlers are running at once, since the closed gate lets none
  // of them finish. The list is read under app.mu because pool threads add to it.
  EXPECT_TRUE(fakes::wait_until(
      [&] {
        std::lock_guard l(app.mu);
        return app.events.size() == slow.size();
      },
      std::chrono::seconds(5)))
      << "events sent from the slow commands reach the page while they run";
  // Still unanswered, which proves that the checks above were made while the slow commands were
  // held.
  for (auto& r : slow) EXPECT_FALSE(r->answered());
  // The gate must open before the wait, or the held tasks would never end. The wait in turn comes
  // before the local handler table goes out of scope, as the tasks point to it.
  open.set_value();
  app.wait_tasks();
  for (auto& r : slow) {
    ASSERT_TRUE(r->answered());
    EXPECT_EQ(*r->ok, "stopped");
  }
}

}  // namespace
}  // namespace tessarix::desktop
