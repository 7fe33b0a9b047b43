// The real desktop program under Xvfb, driven through WebKitWebDriver: the
// driver starts the program in its automation mode, and the test talks to
// the page with ordinary WebDriver calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/base64.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

extern char** environ;

namespace tessarix {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd = -1,
            int err_fd = -1, std::vector<std::pair<int, int>> dup_fds = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> owned = argv;
  for (auto& a : owned) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (auto [from, to] : dup_fds) posix_spawn_file_actions_adddup2(&fa, from, to);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One Xvfb and one WebKitWebDriver per test, each on a free display / port.
class DesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {}, -1, -1,
                  {{pipefd[1], 3}});
    close(pipefd[1]);
    ASSERT_GT(xvfb_, 0) << "Xvfb did not start";
    std::string num;
    char c;
    while (read(pipefd[0], &c, 1) == 1 && c != '\n') num.push_back(c);
    close(pipefd[0]);
    ASSERT_FALSE(num.empty()) << "Xvfb reported no display";
    display_ = ":" + num;

    data_ = tmp_ / "install" / "data";
    fs::create_directories(tmp_ / "install");
    // The driver runs this wrapper as the browser, so the test learns the
    // program's exit code and process id.
    wrapper_ = tmp_ / "run-tessarix.sh";
    std::ofstream(wrapper_) << "#!/bin/sh\n\"" << TX_DESKTOP_BIN << "\" \"$@\" &\nchild=$!\necho $child > \""
                            << (tmp_ / "pid").string() << "\"\nwait $child\necho $? > \"" << (tmp_ / "exit").string()
                            << "\"\n";
    fs::permissions(wrapper_, fs::perms::owner_all);

    port_ = testkit::closed_port();
    driver_ = spawn({"WebKitWebDriver", "--port=" + std::to_string(port_)}, env());
    ASSERT_GT(driver_, 0) << "WebKitWebDriver did not start";
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    http_->set_read_timeout(30, 0);
    ASSERT_TRUE(eventually([&] { return bool(http_->Get("/status")); })) << "driver not answering";
  }

  void TearDown() override {
    if (!session_.empty()) http_->Delete("/session/" + session_);
    stop(driver_);
    if (auto pid = program_pid()) kill(*pid, SIGKILL);
    stop(xvfb_);
  }

  std::vector<std::string> env() const {
    return {"DISPLAY=" + display_, "XDG_DATA_HOME=" + (tmp_ / "xdg").string(), "NO_AT_BRIDGE=1",
            "DBUS_SESSION_BUS_ADDRESS=disabled:", "HOME=" + tmp_.path().string()};
  }

  void start_session() {
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", wrapper_.string()}, {"args", {"--automation", "--data-dir", data_.string()}}}}}}}}};
    auto r = http_->Post("/session", caps.dump(), "application/json");
    ASSERT_TRUE(r) << "no answer to new session";
    auto v = json::parse(r->body);
    ASSERT_TRUE(v["value"].contains("sessionId")) << r->body;
    session_ = v["value"]["sessionId"];
  }

  json wd(const std::string& method, const std::string& path, const json& body = json::object()) {
    std::string url = "/session/" + session_ + path;
    httplib::Result r = method == "GET"      ? http_->Get(url)
                        : method == "DELETE" ? http_->Delete(url)
                                             : http_->Post(url, body.dump(), "application/json");
    if (!r) return json{{"error", "no answer"}};
    return json::parse(r->body, nullptr, false)["value"];
  }

  // Runs an async script; its result arrives through the callback argument.
  json run_async(const std::string& script) {
    return wd("POST", "/execute/async", {{"script", script}, {"args", json::array()}});
  }

  json invoke(const std::string& command, const json& args = json::object()) {
    return run_async("const done = arguments[0]; window.__TESSARIX__.invoke(" + json(command).dump() + ", " +
                     args.dump() + ").then(v => done({ok: v}), e => done({err: e}));");
  }

  std::optional<pid_t> program_pid() const {
    std::string s = slurp(tmp_ / "pid");
    if (s.empty()) return std::nullopt;
    return pid_t(std::stol(s));
  }
  std::optional<int> program_exit() const {
    std::string s = slurp(tmp_ / "exit");
    if (s.empty() || s.back() != '\n') return std::nullopt;
    return std::stoi(s);
  }

  testkit::TempDir tmp_;
  fs::path data_, wrapper_;
  std::string display_, session_;
  int port_ = 0;
  pid_t xvfb_ = -1, driver_ = -1;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(DesktopE2E, WindowServesThePageAndTheBridge) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  EXPECT_EQ(wd("GET", "/url"), "tessarix://localhost/index.html");
  ASSERT_TRUE(eventually([&] {
    return wd("POST", "/execute/sync", {{"script", "return document.readyState"}, {"args", json::array()}}) ==
           "complete";
  }));
  EXPECT_EQ(wd("POST", "/execute/sync", {{"script", "return typeof window.__TESSARIX__.invoke"}, {"args", json::array()}}),
            "function");

  // Commands round-trip through the bridge, with the router's and the
  // authority's own refusals.
  EXPECT_EQ(invoke("get_claimable_workflows"), json({{"ok", json::array()}}));
  EXPECT_EQ(invoke("set_sharing", {{"enabled", "yes"}}),
            json({{"err", "invalid args `enabled` for command `set_sharing`: invalid type: string, expected a boolean"}}));
  EXPECT_EQ(invoke("no_such_command"), json({{"err", "Command no_such_command not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:event|emit", {{"event", "x"}}),
            json({{"err", "Command plugin:event|emit not allowed by ACL"}}));

  // An event from the backend reaches a listener in the page.
  json event = run_async(
      "const done = arguments[0];"
      "window.__TESSARIX__.listen('window://theme-changed', e => done(e.payload))"
      ".then(() => window.__TESSARIX__.invoke('plugin:window|set_theme', {theme: 'dark'}));");
  EXPECT_EQ(event, "dark");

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
    return run_async("const done = arguments[0]; const img = new Image();"
                     "img.onload = () => done(true); img.onerror = () => done(false);"
                     "img.src = window.__TESSARIX__.convertFileSrc(" +
                     json(p.string()).dump() + ");");
  };
  EXPECT_EQ(loads(inside), true);
  EXPECT_EQ(loads(outside), false);

  // The local data stays in the folder the test gave.
  EXPECT_TRUE(fs::is_regular_file(data_ / ".tessarin-layout-v1"));

  json shot = wd("GET", "/screenshot");
  ASSERT_TRUE(shot.is_string());
  auto png = util::base64_decode(shot.get<std::string>());
  ASSERT_TRUE(png.ok());
  fs::create_directories(TX_ARTIFACTS_DIR);
  std::ofstream(fs::path(TX_ARTIFACTS_DIR) / "main-window.png", std::ios::binary) << *png;
  EXPECT_EQ(png->substr(1, 3), "PNG");

  // A second start in the same installation ends at once with the notice.
  int errpipe[2];
  ASSERT_EQ(pipe(errpipe), 0);
  pid_t second = spawn({TX_DESKTOP_BIN, "--data-dir", data_.string()}, env(), -1, errpipe[1]);
  close(errpipe[1]);
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = read(errpipe[0], buf, sizeof buf)) > 0) err.append(buf, size_t(n));
  close(errpipe[0]);
  int status = 0;
  waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_NE(err.find("Tessarin已在此用户会话中运行。"), std::string::npos) << err;
  EXPECT_FALSE(program_exit()) << "the first instance must keep running";

  // Not bound and no worker: closing the window ends the application.
  wd("DELETE", "/window");
  ASSERT_TRUE(eventually([&] { return program_exit().has_value(); })) << "the program did not exit";
  EXPECT_EQ(*program_exit(), 0);
}

TEST_F(DesktopE2E, ConfiguredDeviceKeepsTheWindowOnClose) {
  fs::create_directories(data_ / "agent-state");
  std::ofstream(data_ / ".tessarin-layout-v1");
  std::ofstream(data_ / "agent-state" / "install.json") << "{}";
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_TRUE(eventually([&] { return program_pid().has_value(); }));

  wd("DELETE", "/window");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(program_exit()) << "closing must not end a configured device's application";

  // The session asks the program to end: the exit flow stops and exits 0.
  kill(*program_pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return program_exit().has_value(); }));
  EXPECT_EQ(*program_exit(), 0);
}

}  // namespace
}  // namespace tessarix
