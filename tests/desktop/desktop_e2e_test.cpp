// The real desktop program under Xvfb, driven through WebKitWebDriver: the
// driver starts the program in its automation mode, and the test talks to
// the page with ordinary WebDriver calls.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "core/util/base64.h"
#include "platform/process/process.h"
#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/processes.h"
#include "tests/testkit/gguf_file.h"

namespace tessarix::road {
namespace {
using webdriver::spawn;

// The environment of this test's web process: the WebKitWebProcess whose
// environment holds `home`, the HOME the harness gives the program it
// starts (other tests' programs run beside it); empty when there is none.
std::vector<std::string> web_process_environment(const std::string& home) {
  for (auto& p : platform::list_user_processes()) {
    if (p.args.empty() || fs::path(p.args[0]).filename() != "WebKitWebProcess") continue;
    if (std::find(p.environment.begin(), p.environment.end(), home) != p.environment.end()) return p.environment;
  }
  return {};
}

// One Xvfb and one WebKitWebDriver per test, each on a free display / port.
// The data folder is left for the program to make.
class DesktopE2E : public RoadFixture {
 protected:
  DesktopE2E() : RoadFixture("") {}
  void SetUp() override {
    fs::create_directories(tmp_ / "install");
    // The system browser is a recorder: no test opens a real one.
    testkit::write_file(tmp_ / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + opened_.string() + "\"\n");
    fs::permissions(tmp_ / "bin" / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", ((tmp_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(start_driver({}, screen_));
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    RoadFixture::TearDown();
  }

  void start_session() { ASSERT_TRUE(d_.open(program_args())); }

  std::string screen_ = "1920x1080x24";
  fs::path opened_ = tmp_ / "browser-opened";
  std::string saved_path_;
};

TEST_F(DesktopE2E, WindowServesThePageAndTheBridge) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  EXPECT_EQ(d_.wd("GET", "/url"), "tessarix://localhost/index.html");
  ASSERT_TRUE(d_.wait_for("document.readyState === 'complete'"));
  EXPECT_EQ(d_.eval("typeof window.__TESSARIX__.invoke"), "function");

  // The page's web process runs its scripts without the optimising tiers.
  const auto program_env = d_.env();
  auto home = std::find_if(program_env.begin(), program_env.end(),
                           [](const std::string& v) { return v.rfind("HOME=", 0) == 0; });
  ASSERT_NE(home, program_env.end());
  auto web_env = web_process_environment(*home);
  ASSERT_FALSE(web_env.empty());
  EXPECT_NE(std::find(web_env.begin(), web_env.end(), "JSC_useDFGJIT=false"), web_env.end());
  // Nothing in the window draws with GL, so GTK loads no GL driver into the
  // program.
  auto pid = d_.program_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(testkit::read_file("/proc/" + std::to_string(*pid) + "/maps").find("libGLX_mesa"), std::string::npos);

  // Commands round-trip through the bridge, with the router's and the
  // authority's own refusals.
  EXPECT_EQ(d_.invoke("get_claimable_workflows"), json::Value({{"ok", json::Value::array()}}));
  EXPECT_EQ(d_.invoke("set_sharing", {{"enabled", "yes"}}),
            json::Value({{"err", "命令参数无效：invalid args `enabled` for command `set_sharing`: invalid type: string, expected a boolean"}}));
  EXPECT_EQ(d_.invoke("no_such_command"), json::Value({{"err", "Command no_such_command not allowed by ACL"}}));
  EXPECT_EQ(d_.invoke("plugin:event|emit", {{"event", "x"}}),
            json::Value({{"err", "Command plugin:event|emit not allowed by ACL"}}));

  // An event from the backend reaches a listener in the page.
  json::Value event = d_.run_async(
      "const done = arguments[0];"
      "window.__TESSARIX__.listen('window://theme-changed', e => done(e.payload))"
      ".then(() => window.__TESSARIX__.invoke('plugin:window|set_theme', {theme: 'dark'}));");
  EXPECT_EQ(event, "dark");
  // A listen whose handler is no callback id is refused and the window
  // lives on.
  for (const json::Value& handler : {json::Value("1"), json::Value(nullptr), json::Value::object(), json::Value::array({1}), json::Value(1.5)}) {
    EXPECT_EQ(d_.invoke("plugin:event|listen", {{"event", "x"}, {"handler", handler}}),
              json::Value({{"err", "命令参数无效：invalid args `handler` for command `listen`"}}))
        << handler.dump();
  }
  EXPECT_EQ(d_.invoke("plugin:event|listen", {{"event", "x"}}), json::Value({{"err", "命令参数无效：invalid args `handler` for command `listen`"}}));
  EXPECT_EQ(d_.invoke("plugin:event|listen", {{"event", "x"}, {"handler", 7}}), json::Value({{"ok", 7}}));
  // The dialog command refuses a wrong type like every other.
  const std::pair<const char*, json::Value> wrong[] = {
      {"plugin:dialog|open", {{"directory", "yes"}}},
      {"plugin:dialog|open", {{"multiple", 1}}},
      {"plugin:dialog|open", {{"filters", {{{"name", 5}}}}}},
      {"plugin:dialog|save", {{"title", json::Value::array()}}},
  };
  for (const auto& [command, args] : wrong) {
    json::Value r = d_.invoke(command, args);
    EXPECT_EQ(r.value("err", std::string()).rfind("命令参数无效：invalid args `", 0), 0u) << command << " " << r.dump();
  }
  EXPECT_FALSE(d_.program_exit());

  // Local files load through the asset protocol only from allowed folders:
  // the cloud results folder is one, the data folder itself is not.
  const char* kPng =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  auto pixel = util::base64_decode(kPng);
  ASSERT_TRUE(pixel.ok());
  fs::path inside = data_ / "cloud-studio" / "assets" / "p.png", outside = data_ / "p.png";
  std::ofstream(inside, std::ios::binary) << *pixel;
  std::ofstream(outside, std::ios::binary) << *pixel;
  auto loads = [&](const fs::path& p) {
    return d_.run_async("const done = arguments[0]; const img = new Image();"
                        "img.onload = () => done(true); img.onerror = () => done(false);"
                        "img.src = window.__TESSARIX__.convertFileSrc(" +
                        json::Value(p.string()).dump() + ");");
  };
  EXPECT_EQ(loads(inside), true);
  EXPECT_EQ(loads(outside), false);

  // The local data stays in the folder the test gave.
  EXPECT_TRUE(fs::is_regular_file(data_ / ".tessarin-layout-v1"));

  EXPECT_TRUE(d_.screenshot(artifacts_ / "main-window.png"));

  // A second start in the same installation ends at once with the notice.
  int status = 0;
  std::string err = webdriver::run_to_end({TX_DESKTOP_BIN, "--data-dir", data_.string()}, d_.env(), 2, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_NE(err.find("Tessarin已在此用户会话中运行。"), std::string::npos) << err;
  EXPECT_FALSE(d_.program_exit()) << "the first instance must keep running";

  // Not bound and no worker: closing the window ends the application.
  json::Value closed = d_.wd("DELETE", "/window");
  ASSERT_TRUE(eventually([&] { return d_.program_exit().has_value(); })) << "the program did not exit: " << closed.dump();
  EXPECT_EQ(*d_.program_exit(), 0);
}

// A foreign page never gets into the window: a script cannot move it
// there, and a web link the owner clicks opens in the system browser.
TEST_F(DesktopE2E, TheWindowStaysOnTheApplicationsOwnPages) {
  testkit::FakeHttpServer foreign;
  foreign.route("GET", testkit::Match::prefix("/"),
                testkit::Reply::bytes(200, "<html><body>foreign</body></html>", "text/html"));
  const std::string page = foreign.base_url() + "/page";
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_TRUE(d_.wait_for("document.readyState === 'complete'"));
  const json::Value own = d_.wd("GET", "/url");
  ASSERT_EQ(own, "tessarix://localhost/index.html");

  for (const std::string& move : {"location.href = " + json::Value(page).dump(), "window.open(" + json::Value(page).dump() + ")",
                                  std::string("location.href = 'file:///etc/passwd'")}) {
    d_.eval("(" + move + ", true)");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d_.wd("GET", "/url"), own) << move;
  }
  EXPECT_TRUE(foreign.requests().empty()) << "the foreign page was fetched";
  EXPECT_EQ(webdriver::slurp(opened_), "") << "a script opened the browser";

  // The owner's click on a web link, in place or in a new window.
  d_.eval("(() => { for (const [id, target] of [['ext', ''], ['ext-new', '_blank']]) {"
          " const a = document.createElement('a'); a.id = id; a.href = " + json::Value(page).dump() + " + '?' + id;"
          " a.target = target; a.textContent = id; a.style = 'position:fixed;top:0;left:' + (id.length * 20) + 'px;"
          "z-index:99999;font-size:40px;background:#fff'; document.body.appendChild(a); } return true; })()");
  ASSERT_TRUE(d_.click("#ext"));
  ASSERT_TRUE(d_.click("#ext-new"));
  ASSERT_TRUE(eventually([&] { return webdriver::slurp(opened_).size() >= 2 * page.size(); }, 10s))
      << webdriver::slurp(opened_);
  EXPECT_EQ(webdriver::slurp(opened_), page + "?ext\n" + page + "?ext-new\n");
  EXPECT_EQ(d_.wd("GET", "/url"), own);
  EXPECT_TRUE(foreign.requests().empty());
  EXPECT_EQ(d_.eval("typeof window.__TESSARIX__.invoke"), "function");
}

// The studio module loads in the real window under its own page rules,
// and every studio page renders there without a script error.
TEST_F(DesktopE2E, EveryStudioPageRendersInTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_TRUE(d_.find("[data-testid=status-card]"));
  d_.eval("(() => { window.__errs = [];"
          " window.addEventListener('error', (e) => window.__errs.push(String(e.message)));"
          " window.addEventListener('unhandledrejection', (e) => window.__errs.push(String(e.reason?.message ?? e.reason)));"
          " document.addEventListener('securitypolicyviolation', (e) => window.__errs.push('CSP ' + e.violatedDirective));"
          " return true; })()");
  for (const char* page : {"video", "images", "audio", "tasks", "assets", "chat", "overview", "models", "workflows",
                           "settings"}) {
    ASSERT_TRUE(d_.click(std::string("[data-studio=") + page + "]")) << page;
    EXPECT_TRUE(d_.find(std::string("[data-testid=studio-page-") + page + "]")) << page;
    EXPECT_TRUE(d_.screenshot(artifacts_ / (std::string("studio-") + page + ".png")));
  }
  // The desktop has a bridge: no preview warning on the studio pages.
  EXPECT_EQ(d_.eval("document.querySelectorAll('[data-testid=studio-no-bridge]').length"), 0);
  ASSERT_TRUE(d_.click("#tab-runtime"));
  EXPECT_TRUE(d_.find("[data-engine=comfy]"));
  EXPECT_EQ(d_.eval("window.__errs"), json::Value::array());
}

// The page reaches the local studio through the bridge: the first call
// opens it under its data-directory lock.
TEST_F(DesktopE2E, ThePageCallsTheStudioThroughTheBridge) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_TRUE(d_.wait_for("document.readyState === 'complete'"));
  auto studio = [&](const std::string& action, const json::Value& args) {
    return d_.invoke("studio", {{"action", action}, {"args", args}});
  };
  EXPECT_EQ(studio("theme_get", json::Value::object()), json::Value({{"ok", "dark"}}));
  EXPECT_TRUE(fs::exists(data_ / "studio" / "state" / "studio.lock"));
  EXPECT_EQ(studio("theme", {{"theme", "light"}}), json::Value({{"ok", json::Value::object()}}));
  EXPECT_EQ(studio("theme_get", nullptr), json::Value({{"ok", "light"}}));
  EXPECT_EQ(studio("cancel", json::Value::array()), json::Value({{"err", "缺少参数 id"}}));
  EXPECT_EQ(studio("Queue", json::Value::object()), json::Value({{"err", "未知操作 Queue"}}));
  EXPECT_EQ(studio("stop_engine", {{"kind", "llama"}}), json::Value({{"ok", json::Value::object()}}));
}

// The local chat streams its answer into the page as "chat-fragment"
// events while the `studio` call is still running.
TEST_F(DesktopE2E, TheLocalChatsFragmentsReachThePage) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  fs::path program = fakes::lay_out_fake_program(tmp_ / "llama", "llama-server",
                                                 {{"tokens", {"你", "好", "，", "world"}}, {"token_interval_ms", 50}});
  testkit::write_file(tmp_ / "picked" / "m.gguf", testkit::tiny_gguf());
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_TRUE(d_.wait_for("document.readyState === 'complete'"));
  auto studio = [&](const std::string& action, const json::Value& args) {
    return d_.invoke("studio", {{"action", action}, {"args", args}});
  };
  ASSERT_TRUE(studio("runtime", {{"kind", "llama"}, {"path", program.string()}}).contains("ok"));
  json::Value model = studio("import_model", {{"path", (tmp_ / "picked" / "m.gguf").string()}, {"role", "gguf"}});
  ASSERT_TRUE(model.contains("ok")) << model.dump();
  json::Value started = studio("start_llama", {{"id", model["ok"]["id"]}, {"cpu", true}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();

  json::Value got = d_.run_async(
      "const done = arguments[0]; const fragments = []; let replied = false;"
      "window.__TESSARIX__.listen('chat-fragment', e => fragments.push([e.payload, replied]))"
      ".then(() => window.__TESSARIX__.invoke('studio', {action: 'chat', args: {text: 'hi'}}))"
      ".then(r => { replied = true; done({reply: r, fragments}); }, e => done({error: String(e)}));");
  EXPECT_EQ(got["reply"], "你好，world") << got.dump();
  // Every fragment came in order, before the call's own answer.
  EXPECT_EQ(got["fragments"], json::Value::parse(R"([["你",false],["好",false],["，",false],["world",false]])")) << got.dump();
}

// The command endpoint refuses a body over its limit without running the
// command, and a caller it refuses is refused before the body counts.
TEST_F(DesktopE2E, TheCommandEndpointLimitsTheBody) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_TRUE(d_.wait_for("document.readyState === 'complete'"));
  auto call = [&](const std::string& command, int mib) {
    return d_.run_async("const done = arguments[0]; window.__TESSARIX__.invoke(" + json::Value(command).dump() +
                        ", {pad: 'x'.repeat(" + std::to_string(mib) + " << 20)}).then(v => done({ok: v}), e => done({err: e}));");
  };
  EXPECT_EQ(call("get_claimable_workflows", 1), json::Value({{"ok", json::Value::array()}}));
  EXPECT_EQ(call("get_claimable_workflows", 17),
            json::Value({{"err", "请求内容超过 16 MiB，已拒绝：Command get_claimable_workflows refused: the request is larger than 16 MiB"}}));
  EXPECT_EQ(call("no_such_command", 17), json::Value({{"err", "Command no_such_command not allowed by ACL"}}));
}

// A body nested past the readers' limit is refused while it is read, before
// the task that would copy it runs (the copy recursed once per level and
// overflowed the stack); the program goes on answering.
TEST_F(DesktopE2E, TheCommandEndpointRefusesABodyNestedTooDeep) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_TRUE(d_.wait_for("document.readyState === 'complete'"));
  auto send = [&](const std::string& command, int levels) {
    return d_.run_async(
        "const done = arguments[0]; const n = " + std::to_string(levels) + ";"
        "fetch('ipc://localhost/" + command + "', {method: 'POST', headers: {'Content-Type': 'text/plain'},"
        " body: '{\"action\":\"snapshot\",\"args\":{\"x\":' + '['.repeat(n) + ']'.repeat(n) + '}}'})"
        ".then(async r => done({status: r.status, body: JSON.parse(await r.text())}), e => done({err: String(e)}));");
  };
  for (const char* command : {"studio", "studio_agent", "cloud_studio_models"}) {
    json::Value refused = send(command, 150000);
    EXPECT_EQ(refused.value("status", 0), 400) << refused.dump().substr(0, 300);
    EXPECT_EQ(refused["body"], "请求内容嵌套超过 127 层，命令 " + std::string(command) +
                                   " 未执行: recursion limit exceeded at line 1 column 159");
  }
  json::Value within = send("studio", 120);
  EXPECT_EQ(within.value("status", 0), 200) << within.dump().substr(0, 300);
  EXPECT_EQ(d_.run_async("const done = arguments[0]; window.__TESSARIX__.invoke('get_claimable_workflows')"
                         ".then(v => done({ok: v}), e => done({err: e}));"),
            json::Value({{"ok", json::Value::array()}}));
}

// The session's end request while start-up shows the data folder's error:
// nothing is set up yet, and the program ends at once with code 0.
TEST_F(DesktopE2E, AnEndRequestDuringStartUpEndsCleanly) {
  fs::create_directories(data_);
  std::ofstream(data_ / "someone-elses.txt") << "x";
  // What the program printed, for a failure that comes before its box.
  const fs::path err = tmp_ / "desktop.err";
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  pid_t pid = spawn({TX_DESKTOP_BIN, "--data-dir", data_.string()}, d_.env(), -1, err_fd);
  ::close(err_fd);
  ASSERT_GT(pid, 0);
  int status = 0;
  bool gone = false;
  bool shown = eventually([&] {
    gone = gone || waitpid(pid, &status, WNOHANG) == pid;
    return gone || d_.has_window_titled("Tessarin无法打开数据目录");
  });
  if (!shown || gone) {
    if (!gone) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    FAIL() << "the data folder's error never showed; the program "
           << (!gone                ? std::string("still ran")
               : WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                     : "ended with code " + std::to_string(WEXITSTATUS(status)))
           << "; it printed:\n"
           << testkit::read_file(err);
  }
  kill(pid, SIGTERM);
  bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "exit code " + std::to_string(WEXITSTATUS(status)));
  EXPECT_TRUE(fs::exists(data_ / "someone-elses.txt"));
}

// An outside assistant (the Codex stand-in, on the program's search path)
// in the middle of a turn when the desktop is told to end.
class DesktopE2EOutsideAssistant : public DesktopE2E {
 protected:
  void SetUp() override {
    DesktopE2E::SetUp();
    if (HasFatalFailure()) return;
    const std::string node = platform::find_program("node");
    if (node.empty()) GTEST_SKIP() << "needs node for the assistant stand-in";
    testkit::write_file(tmp_ / "bin" / "codex", "#!/bin/sh\nexec '" + node + "' '" TX_CLIENTS_DIR
                                                "/assistant_standin.mjs' '" + (tmp_ / "scenario.json").string() +
                                                "' \"$@\"\n");
    fs::permissions(tmp_ / "bin" / "codex", fs::perms::owner_all);
    json::Value scenario = {{"record", record_.string()},
                            {"login", {{"exit", 0}}},
                            {"turn", {{"events", json::Value::array()}, {"hang", true}, {"grandchild", true}}}};
    testkit::write_file(tmp_ / "scenario.json", scenario.dump());
  }

  json::Value record() const {
    std::error_code ec;
    if (!fs::exists(record_, ec)) return json::Value();
    return json::Value::parse(testkit::read_file(record_), nullptr, false);
  }

  // Starts a turn of the stand-in and waits until it runs; its record.
  json::Value start_turn() {
    start_session();
    if (HasFatalFailure()) return json::Value();
    json::Value created = d_.invoke("studio_agent", {{"action", "new"}});
    EXPECT_TRUE(created.contains("ok")) << created.dump();
    if (!created.contains("ok")) return json::Value();
    const std::string id = created["ok"]["id"];
    json::Value chosen = d_.invoke("studio_agent", {{"action", "select_external"}, {"args", {{"session", id}, {"assistant", "codex"}}}});
    EXPECT_TRUE(chosen.contains("ok")) << chosen.dump();
    d_.run_async("const done = arguments[0];"
                 "window.__TESSARIX__.invoke('studio_agent', {action: 'run', args: {session: " + json::Value(id).dump() +
                 ", text: '你好'}}).catch(() => {}); done(true);");
    EXPECT_TRUE(eventually([&] { return record().contains("grandchild"); }, 20s)) << "the turn never started";
    return record();
  }

  // Once the program has ended, nothing of the turn is left.
  void expect_nothing_left(const json::Value& rec) {
    ASSERT_TRUE(eventually([&] { return d_.program_exit().has_value(); }, 20s)) << "the program did not end";
    for (const char* key : {"pid", "grandchild"}) {
      const pid_t pid = rec[key].get<pid_t>();
      EXPECT_TRUE(testkit::process_gone(pid)) << key << " outlived the desktop";
      if (!testkit::process_gone(pid)) kill(pid, SIGKILL);
    }
    std::error_code ec;
    EXPECT_FALSE(fs::exists(rec["cwd"].get<std::string>(), ec)) << "the assistant's folder stayed";
  }

  fs::path record_ = tmp_ / "record.json";
};

TEST_F(DesktopE2EOutsideAssistant, ClosingTheWindowEndsTheProgramAndRemovesItsFolder) {
  json::Value rec = start_turn();
  ASSERT_TRUE(rec.contains("grandchild"));
  d_.wd("DELETE", "/window");
  expect_nothing_left(rec);
}

TEST_F(DesktopE2EOutsideAssistant, TheSessionsEndRequestEndsTheProgramAndRemovesItsFolder) {
  json::Value rec = start_turn();
  ASSERT_TRUE(rec.contains("grandchild"));
  kill(*d_.program_pid(), SIGTERM);
  expect_nothing_left(rec);
}

// A SIGKILL leaves the program running; the next start ends it with its
// child and removes its folder, and that start's clean exit leaves nothing.
TEST_F(DesktopE2EOutsideAssistant, TheNextStartEndsWhatAKilledDesktopLeftRunning) {
  json::Value rec = start_turn();
  ASSERT_TRUE(rec.contains("grandchild"));
  kill(*d_.program_pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return d_.program_exit().has_value(); }, 20s)) << "the program outlived its SIGKILL";
  d_.close_session();
  std::error_code ec;
  fs::remove(tmp_ / "driver" / "exit", ec);
  ASSERT_NO_FATAL_FAILURE(start_session());
  // The studio opens with the first command that needs it.
  EXPECT_TRUE(eventually([&] { return d_.invoke("studio_agent", {{"action", "list"}}).contains("ok"); }, 30s));
  for (const char* key : {"pid", "grandchild"})
    EXPECT_TRUE(eventually([&] { return testkit::process_gone(rec[key].get<pid_t>()); }, 20s)) << key << " outlived the next start";
  EXPECT_FALSE(fs::exists(rec["cwd"].get<std::string>(), ec)) << "the assistant's folder stayed";
  d_.end_program(30s);
  expect_nothing_left(rec);
}

class DesktopE2ESmallScreen : public DesktopE2E {
 protected:
  DesktopE2ESmallScreen() { screen_ = "1280x800x24"; }
};

// The window is fitted to the screen and centred with the size it gets,
// so none of it lies off the screen.
TEST_F(DesktopE2ESmallScreen, TheWindowIsCentredWithItsFittedSize) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_TRUE(d_.wait_for("document.readyState === 'complete'"));
  // 1280 x 800 logical pixels fit a window of 1100.8 x 720.
  const json::Value want = {{"x", 89}, {"y", 40}, {"width", 1101}, {"height", 720}};
  json::Value rect;
  EXPECT_TRUE(eventually([&] {
    rect = d_.wd("GET", "/window/rect");
    return rect == want;
  }, 10s)) << rect.dump();
}

class DesktopE2EConfigured : public DesktopE2E {
 protected:
  void SetUp() override {
    DesktopE2E::SetUp();
    fs::create_directories(data_ / "agent-state");
    std::ofstream(data_ / ".tessarin-layout-v1");
    std::ofstream(data_ / "agent-state" / "install.json") << "{}";
  }
};

// No tray host here: closing the window of a configured device is the way
// to quit it, through the exit flow, which stops the worker and exits 0.
TEST_F(DesktopE2EConfigured, WithoutATrayTheWindowQuitsTheApplication) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_TRUE(eventually([&] { return d_.program_pid().has_value(); }));
  ASSERT_TRUE(d_.wait_for("document.readyState === 'complete'"));
  d_.wd("DELETE", "/window");
  ASSERT_TRUE(eventually([&] { return d_.program_exit().has_value(); })) << "closing did not quit";
  EXPECT_EQ(*d_.program_exit(), 0);
}

TEST_F(DesktopE2EConfigured, TheSessionsEndRequestRunsTheExitFlow) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_TRUE(eventually([&] { return d_.program_pid().has_value(); }));
  ASSERT_TRUE(d_.wait_for("document.readyState === 'complete'"));
  kill(*d_.program_pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return d_.program_exit().has_value(); }));
  EXPECT_EQ(*d_.program_exit(), 0);
}

}  // namespace
}  // namespace tessarix::road
