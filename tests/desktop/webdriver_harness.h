// Drives the real desktop program under Xvfb through WebKitWebDriver: the
// driver starts the program in its automation mode (through a small wrapper
// that records the program's process id and exit code), and the test talks
// to the page with ordinary WebDriver calls.
//
//   webdriver::DesktopDriver d(TX_DESKTOP_BIN, tmp / "e2e");
//   ASSERT_TRUE(d.start());
//   ASSERT_TRUE(d.open({"--automation", "--data-dir", data.string()}));
//   ASSERT_TRUE(d.wait_for("document.readyState === 'complete'"));
//   ASSERT_TRUE(d.click("[data-testid=primary-action]"));
//   ASSERT_TRUE(d.screenshot(artifacts / "overview.png"));
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.h"

namespace httplib {
class Client;
}

namespace tessarix::webdriver {

// Starts a program with the test's environment plus `extra_env`; stdin is
// /dev/null, stdout/stderr go to the given descriptors or /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd = -1,
            int err_fd = -1, std::vector<std::pair<int, int>> dup_fds = {});
// Runs a program to its end like spawn; returns what it wrote to `stream`
// (1: stdout, 2: stderr) and sets its wait status.
std::string run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int stream,
                       int* status = nullptr);
// SIGTERM, then SIGKILL after two seconds; reaps the child.
void stop(pid_t& pid);
// Ends a process the test did not spawn itself (no reaping): SIGTERM, then
// SIGKILL once `grace` is up.
void end_foreign(pid_t pid, std::chrono::milliseconds grace);
bool alive(pid_t pid);

// Limits are generous: a loaded CI machine can take seconds to start
// WebKit; a condition that holds returns at once whatever the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
std::string slurp(const std::filesystem::path& p);

// A loopback port listened on while it lives, as another program would
// hold it; 0 takes a free one. port() is 0 when it could not be had.
class HeldPort {
 public:
  explicit HeldPort(int port = 0);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Holds ComfyUI's usual port while it lives, so the studios of tests
// running side by side each fall back to a port of their own instead of
// racing for it. Taken by someone else already, it is held all the same.
class UsualComfyPort : public HeldPort {
 public:
  UsualComfyPort() : HeldPort(8188) {}
};

class DesktopDriver {
 public:
  // `scratch` holds the wrapper and the files it writes.
  DesktopDriver(std::filesystem::path program, std::filesystem::path scratch);
  ~DesktopDriver();
  DesktopDriver(const DesktopDriver&) = delete;
  DesktopDriver& operator=(const DesktopDriver&) = delete;

  // Xvfb on a free display with a screen of `screen` (WIDTHxHEIGHTxDEPTH)
  // and the driver on a free port. `extra_env` also reaches the program,
  // which the driver starts.
  ::testing::AssertionResult start(std::vector<std::string> extra_env = {}, const std::string& screen = "1920x1080x24");
  // The environment the driver and the program run with.
  std::vector<std::string> env() const;
  // A new session: the driver launches the program with these arguments.
  ::testing::AssertionResult open(const std::vector<std::string>& program_args);
  void close_session();

  json::Value wd(const std::string& method, const std::string& path, const json::Value& body = json::Value::object());
  // Runs `return (<expression>)` in the page.
  json::Value eval(const std::string& expression);
  // The expression's value as text: a string as it is, anything else as JSON.
  std::string text(const std::string& expression);
  // Runs an async script; its result arrives through arguments[0].
  json::Value run_async(const std::string& script);
  // A bridge command: {"ok": value} or {"err": error}.
  json::Value invoke(const std::string& command, const json::Value& args = json::Value::object());
  // Polls a page expression until it is truthy.
  ::testing::AssertionResult wait_for(const std::string& expression,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Elements by CSS selector; the first match, waiting up to `limit` for it.
  std::optional<std::string> find(const std::string& css, std::chrono::milliseconds limit = std::chrono::seconds(15));
  ::testing::AssertionResult click(const std::string& css);
  // A click on the element of `css` whose text is `text`.
  ::testing::AssertionResult click_text(const std::string& css, const std::string& text);
  // Replaces the field's text the way typing does, so the page's input
  // handlers see it.
  ::testing::AssertionResult type(const std::string& css, const std::string& text);

  // A studio page opened from the sidebar, once the page shows.
  ::testing::AssertionResult open_studio_page(const std::string& page);

  ::testing::AssertionResult screenshot(const std::filesystem::path& file);
  // The whole X screen, the program's own windows included (ffmpeg's
  // x11grab), for what a page screenshot cannot show.
  ::testing::AssertionResult screen_capture(const std::filesystem::path& file);

  // A top-level window with this title is on the display (windows outside
  // the web view, such as the program's own message boxes).
  bool has_window_titled(const std::string& title) const;

  // Answers the program's own file dialog (GTK's chooser, which WebDriver
  // cannot reach) as the owner does, with xdotool: the dialog titled
  // `title` gets the keyboard, `path` is typed into its location field
  // and Return pressed, until the dialog is gone.
  ::testing::AssertionResult answer_file_dialog(const std::string& title, const std::string& path,
                                                std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::optional<pid_t> program_pid() const;
  std::optional<int> program_exit() const;
  // SIGTERM to the program and a wait for its exit; SIGKILL when `grace` is up.
  void end_program(std::chrono::milliseconds grace);

 private:
  std::filesystem::path program_, scratch_, wrapper_;
  std::vector<std::string> extra_env_;
  std::string display_, screen_, session_;
  pid_t xvfb_ = -1, driver_ = -1;
  std::unique_ptr<httplib::Client> http_;
};

}  // namespace tessarix::webdriver
