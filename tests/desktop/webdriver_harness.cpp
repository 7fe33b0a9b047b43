/*
 * Runs a desktop program on a private X display and drives its page over the WebDriver HTTP
 * protocol. start() has to come first: it brings up Xvfb, writes the shell wrapper and starts
 * WebKitWebDriver; open() then has the driver launch the program through that wrapper and keeps
 * the session id that later page calls put in their URLs. Page calls end in wd(), which hands back
 * the reply's value for the caller to judge. The program is a descendant of the driver rather than
 * a child of the test, so its process id and exit code come back through two files in the scratch
 * directory. File dialogs and whole-screen captures lie outside the page and go through X tools
 * instead.
 */
#include "tests/desktop/webdriver_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/util/base64.h"
#include "tests/testkit/programs.h"

// POSIX leaves it to the program to declare this variable; spawn() copies it into the child's
// environment.
extern char** environ;

namespace tessarix::webdriver {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// The key WebDriver names element references by.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
}  // namespace

// Port 0 lets the kernel choose a free port, and getsockname reads the choice back. If a step
// fails the descriptor is closed and set to -1, which the destructor takes as nothing to release.
HeldPort::HeldPort(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
                   getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)) {
    close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0) port_ = ntohs(a.sin_port);
}
HeldPort::~HeldPort() {
  if (fd_ >= 0) close(fd_);
}

// Returns the child's process id, or -1 if it could not be started. Standard input is /dev/null,
// and so is an output whose descriptor is negative. The child is not waited for here: the caller
// has to reap it, as stop() and run_to_end() do.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd, int err_fd,
            std::vector<std::pair<int, int>> dup_fds) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> envp, args;
  // The pointers are taken once env is complete, because a growing vector moves its strings and
  // would leave earlier pointers dangling.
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
  // These run after the standard streams are set up, in the order given. The pair {pipefd[1], 3}
  // from start() makes the pipe's write end the child's descriptor 3.
  for (auto [from, to] : dup_fds) posix_spawn_file_actions_adddup2(&fa, from, to);
  pid_t pid = -1;
  // Looks a bare name such as "Xvfb" up in PATH. The error comes back as the return value, not
  // through errno.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Collects one stream, standard output for 1 and standard error otherwise, while the other goes to
// /dev/null. It blocks until the stream's last writer closes it. The status handed out is the raw
// wait status: an exit code of 1 reads 256, so compare it with 0 or decode it with the wait
// macros.
std::string run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int stream,
                       int* status) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t p = stream == 1 ? spawn(argv, extra_env, fds[1]) : spawn(argv, extra_env, -1, fds[1]);
  // The parent's copy of the write end has to go before reading, or the loop would wait forever
  // for an end of file. After a failed spawn it also makes the first read return at once.
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(fds[0]);
  // Stays -1 when nothing was spawned, so a caller testing for 0 sees a failure.
  int st = -1;
  if (p > 0) waitpid(p, &st, 0);
  if (status) *status = st;
  return text;
}

// Ends and reaps a child of this process: SIGTERM, then 100 polls 20 ms apart, about two seconds,
// then SIGKILL. The caller's variable becomes -1, which makes a second call do nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    // 0 means the child is still running. Anything else ends the wait, including the error for a
    // child that was already reaped.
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

bool alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  // A zombie still answers signal 0; its state letter tells.
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a ")", so the last ")" is
  // the one to count from. In "42 (a) b) S 1" the state letter S is two places after it. A stat
  // file that yields no text counts as alive.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// For a process that is not our child, where waitpid cannot tell the end; alive() is polled
// instead.
void end_foreign(pid_t pid, std::chrono::milliseconds grace) {
  if (!alive(pid)) return;
  kill(pid, SIGTERM);
  if (!eventually([&] { return !alive(pid); }, grace)) kill(pid, SIGKILL);
}

// Tests the condition at least once, even with a limit of zero, and once more after the deadline,
// so a change during the last sleep still counts. A slow condition is not interrupted and can
// overrun the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A file that cannot be opened gives an empty string, which program_pid() and program_exit() read
// as "not there yet".
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

DesktopDriver::DesktopDriver(fs::path program, fs::path scratch)
    : program_(std::move(program)), scratch_(std::move(scratch)) {}

// The order matters: the session is closed while the driver can still answer, and the display goes
// last because the program draws on it. The program gets a plain kill instead of stop(), since it
// is not our child to reap.
DesktopDriver::~DesktopDriver() {
  close_session();
  stop(driver_);
  if (auto pid = program_pid()) kill(*pid, SIGKILL);
  stop(xvfb_);
}

::testing::AssertionResult DesktopDriver::start(std::vector<std::string> extra_env, const std::string& screen) {
  extra_env_ = std::move(extra_env);
  // Cuts the colour depth off, so "1280x800x24" becomes "1280x800", the form screen_capture()
  // passes as the video size.
  screen_ = screen.substr(0, screen.rfind('x'));
  fs::create_directories(scratch_);
  int pipefd[2];
  if (pipe(pipefd) != 0) return ::testing::AssertionFailure() << "pipe failed";
  // With -displayfd Xvfb picks a free display itself and writes its number to descriptor 3, so
  // tests running side by side do not have to agree on one.
  xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"}, {}, -1, -1,
                {{pipefd[1], 3}});
  // With our write end closed, an Xvfb that dies early ends the read loop below instead of
  // blocking it.
  close(pipefd[1]);
  if (xvfb_ <= 0) {
    close(pipefd[0]);
    return ::testing::AssertionFailure() << "Xvfb did not start";
  }
  std::string num;
  char c;
  while (read(pipefd[0], &c, 1) == 1 && c != '\n') num.push_back(c);
  close(pipefd[0]);
  if (num.empty()) return ::testing::AssertionFailure() << "Xvfb reported no display";
  display_ = ":" + num;

  // The driver runs this wrapper as the browser, so the test learns the
  // program's exit code and process id. Once the last window is closed the
  // driver ends the browser it started, which can be before the program
  // has exited: the recorder is a subshell of its own, which outlives the
  // wrapper and writes the exit code whenever the program ends.
  wrapper_ = scratch_ / "run-tessarix.sh";
  // The process id is written as soon as the program is started, the exit code after it ends. A
  // program killed by a signal is recorded by the shell as 128 plus the signal number, so SIGKILL
  // reads 137. The final wait keeps the wrapper running as long as the recorder.
  std::ofstream(wrapper_) << "#!/bin/sh\n(\n  \"" << program_.string() << "\" \"$@\" &\n  child=$!\n  echo $child > \""
                          << (scratch_ / "pid").string() << "\"\n  wait $child\n  echo $? > \""
                          << (scratch_ / "exit").string() << "\"\n) &\nwait $!\n";
  fs::permissions(wrapper_, fs::perms::owner_all);

  // The free port is picked before the driver binds it, so a test running
  // beside us can take it first: then the driver exits, or another server
  // answers. Only a live driver whose /status speaks WebDriver counts.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = testkit::closed_port();
    driver_ = spawn({"WebKitWebDriver", "--port=" + std::to_string(port)}, env());
    if (driver_ <= 0) return ::testing::AssertionFailure() << "WebKitWebDriver did not start";
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    http_->set_read_timeout(30, 0);
    bool exited = false;
    bool ready = eventually([&] {
      // This call also reaps the driver, so its process id must not be signalled afterwards;
      // driver_ is set to -1 below for that reason. Returning true just stops the polling, which
      // is why success also asks for !exited.
      if (waitpid(driver_, nullptr, WNOHANG) == driver_) {
        exited = true;
        return true;
      }
      auto res = http_->Get("/status");
      return res && res->status == 200 && res->body.find("\"ready\"") != std::string::npos;
    });
    if (ready && !exited) return ::testing::AssertionSuccess();
    if (exited) driver_ = -1;
    // Does nothing for a driver that exited; one that is alive but gave no proper answer is ended
    // before the next port is tried.
    stop(driver_);
  }
  return ::testing::AssertionFailure() << "driver not answering";
}

// Shared by the driver, through it the program, and the X tools. HOME and XDG_DATA_HOME point into
// the scratch directory, which keeps a run apart from the user's own files.
std::vector<std::string> DesktopDriver::env() const {
  std::vector<std::string> e = {"DISPLAY=" + display_, "XDG_DATA_HOME=" + (scratch_ / "xdg").string(),
                                "NO_AT_BRIDGE=1", "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                "HOME=" + scratch_.string()};
  e.insert(e.end(), extra_env_.begin(), extra_env_.end());
  return e;
}

::testing::AssertionResult DesktopDriver::open(const std::vector<std::string>& program_args) {
  json::Value caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", wrapper_.string()}, {"args", program_args}}}}}}}};
  auto r = http_->Post("/session", caps.dump(), "application/json");
  if (!r) return ::testing::AssertionFailure() << "no answer to new session";
  auto v = json::Value::parse(r->body, nullptr, false);
  if (!v.is_object() || !v["value"].contains("sessionId")) return ::testing::AssertionFailure() << r->body;
  session_ = v["value"]["sessionId"];
  return ::testing::AssertionSuccess();
}

// Clearing the id makes a repeated call harmless, so the destructor can follow an explicit close.
void DesktopDriver::close_session() {
  if (!session_.empty() && http_) http_->Delete("/session/" + session_);
  session_.clear();
}

// A method other than GET or DELETE is sent as a POST. A missing answer becomes an object with an
// "error" member, and the protocol also reports its own errors as an object in the value, so
// callers check for the shape they expect: null after a click, a string for a screenshot.
json::Value DesktopDriver::wd(const std::string& method, const std::string& path, const json::Value& body) {
  std::string url = "/session/" + session_ + path;
  httplib::Result r = method == "GET"      ? http_->Get(url)
                      : method == "DELETE" ? http_->Delete(url)
                                           : http_->Post(url, body.dump(), "application/json");
  if (!r) return json::Value{{"error", "no answer"}};
  return json::Value::parse(r->body, nullptr, false)["value"];
}

// The text is wrapped in "return (...)", so it has to be one expression; several steps need the
// comma operator or a function called on the spot.
json::Value DesktopDriver::eval(const std::string& expression) {
  return wd("POST", "/execute/sync", {{"script", "return (" + expression + ");"}, {"args", json::Value::array()}});
}

// A string comes back bare and other values as JSON, so null reads "null".
std::string DesktopDriver::text(const std::string& expression) {
  json::Value v = eval(expression);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The driver appends its callback to the script's arguments. None are passed here, so the callback
// is arguments[0], and the script has to call it to finish.
json::Value DesktopDriver::run_async(const std::string& script) {
  return wd("POST", "/execute/async", {{"script", script}, {"args", json::Value::array()}});
}

// A rejected call also finishes normally, as {err: ...}, so a refusal by the program can be told
// from a driver error. Dumping the command as JSON gives a correctly quoted script string.
json::Value DesktopDriver::invoke(const std::string& command, const json::Value& args) {
  return run_async("const done = arguments[0]; window.__TESSARIX__.invoke(" + json::Value(command).dump() + ", " +
                   args.dump() + ").then(v => done({ok: v}), e => done({err: e}));");
}

::testing::AssertionResult DesktopDriver::wait_for(const std::string& expression, std::chrono::milliseconds limit) {
  json::Value last;
  bool ok = eventually(
      [&] {
        last = eval("Boolean(" + expression + ")");
        // Boolean() lets an element or a non-empty string count as true. An error object is not
        // equal to true, so a failed evaluation is tried again until the limit and then shown in
        // the message.
        return last == true;
      },
      limit);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "never true: " << expression << " (last answer " << last.dump() << ")";
}

std::optional<std::string> DesktopDriver::find(const std::string& css, std::chrono::milliseconds limit) {
  std::optional<std::string> id;
  eventually(
      [&] {
        json::Value v = wd("POST", "/element", {{"using", "css selector"}, {"value", css}});
        // While nothing matches, the driver answers with an error object that lacks this key, and
        // the polling goes on.
        if (v.is_object() && v.contains(kElementKey)) id = v[kElementKey].get<std::string>();
        return id.has_value();
      },
      limit);
  return id;
}

::testing::AssertionResult DesktopDriver::click(const std::string& css) {
  auto id = find(css);
  if (!id) return ::testing::AssertionFailure() << "no element " << css;
  json::Value v = wd("POST", "/element/" + *id + "/click");
  // WebDriver answers a successful click with null; anything else is the error and goes into the
  // message.
  if (!v.is_null()) return ::testing::AssertionFailure() << "click on " << css << ": " << v.dump();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DesktopDriver::click_text(const std::string& css, const std::string& text) {
  // CSS cannot select by text, so the first element whose trimmed text is exactly this one is
  // marked with an attribute, and click() then finds it by the mark.
  std::string pick = "[...document.querySelectorAll(" + json::Value(css).dump() + ")].find(e => e.innerText.trim() === " +
                     json::Value(text).dump() + ")";
  if (!wait_for("Boolean(" + pick + ")", std::chrono::seconds(15)))
    return ::testing::AssertionFailure() << "no " << css << " " << text;
  // The mark is taken off through the element itself: a view the click
  // leaves may be kept out of the document, and would bring it back.
  eval("(document.querySelectorAll('[data-road-pick]').forEach(e => e.removeAttribute('data-road-pick')), "
       "window.__roadPick = " + pick + ", window.__roadPick.setAttribute('data-road-pick', ''), true)");
  auto r = click("[data-road-pick]");
  eval("(window.__roadPick?.removeAttribute('data-road-pick'), window.__roadPick = null, true)");
  return r;
}

::testing::AssertionResult DesktopDriver::type(const std::string& css, const std::string& text) {
  auto id = find(css);
  if (!id) return ::testing::AssertionFailure() << "no element " << css;
  // Control+A selects what is there, the typed text replaces it; clearing
  // through the driver would bypass the page's input events.
  json::Value select = wd("POST", "/element/" + *id + "/value", {{"text", "\uE009a"}});
  if (!select.is_null()) return ::testing::AssertionFailure() << "selecting in " << css << ": " << select.dump();
  json::Value v = wd("POST", "/element/" + *id + "/value", {{"text", text}});
  if (!v.is_null()) return ::testing::AssertionFailure() << "typing into " << css << ": " << v.dump();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DesktopDriver::open_studio_page(const std::string& page) {
  if (auto r = click("[data-studio=" + page + "]"); !r) return r;
  if (!find("[data-testid=studio-page-" + page + "]")) return ::testing::AssertionFailure() << "page " << page << " never showed";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DesktopDriver::screenshot(const fs::path& file) {
  // The capture is of the last painted frame: let the page paint what its
  // DOM already says (bounded, in case frames are not being produced).
  run_async("const done = arguments[0]; setTimeout(done, 500);"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  // The window draws without compositing, and then the driver's capture
  // waits for the next painted frame, which a still page never paints. A
  // corner pixel, all but transparent, repaints until the capture is taken.
  eval("(() => { const d = document.createElement('div'); d.id = '__tx_capture_nudge';"
       "d.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;z-index:2147483647;pointer-events:none';"
       "document.documentElement.appendChild(d); let n = 0;"
       "d.__timer = setInterval(() => { d.style.background = ++n % 2 ? 'rgba(0,0,0,0.01)' : 'rgba(0,0,0,0.02)'; }, 40);"
       "return true; })()");
  json::Value shot = wd("GET", "/screenshot");
  // Removed before the result is looked at, so a failed capture does not leave the repainting
  // pixel in the page.
  eval("(() => { const d = document.getElementById('__tx_capture_nudge');"
       "if (d) { clearInterval(d.__timer); d.remove(); } return true; })()");
  if (!shot.is_string()) return ::testing::AssertionFailure() << "no screenshot: " << shot.dump();
  auto png = util::base64_decode(shot.get<std::string>());
  if (!png.ok()) return ::testing::AssertionFailure() << "screenshot is not base64";
  // A PNG begins with one non-text byte followed by the letters PNG, hence the offset of 1.
  if (png->size() < 4 || png->substr(1, 3) != "PNG") return ::testing::AssertionFailure() << "screenshot is no PNG";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << *png;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DesktopDriver::screen_capture(const fs::path& file) {
  fs::create_directories(file.parent_path());
  int status = -1;
  // Grabs the X display itself, so windows outside the page, such as file dialogs, are in the
  // picture too. Standard error is read and dropped; the status decides.
  run_to_end({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", screen_, "-i", display_,
              "-frames:v", "1", file.string()},
             env(), 2, &status);
  if (status != 0) return ::testing::AssertionFailure() << "no capture of the screen";
  return ::testing::AssertionSuccess();
}

bool DesktopDriver::has_window_titled(const std::string& title) const {
  // xwininfo prints titles in quotes. Searching with both quotes keeps "Open" from matching "Open
  // file".
  return run_to_end({"xwininfo", "-root", "-tree"}, env(), 1).find("\"" + title + "\"") != std::string::npos;
}

::testing::AssertionResult DesktopDriver::answer_file_dialog(const std::string& title, const std::string& path,
                                                            std::chrono::milliseconds limit) {
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run_to_end(args, env(), 1);
  };
  auto dialog = [&] {
    // xdotool reads the name as a regular expression: the anchors rule out longer titles, and
    // special characters in the title keep their pattern meaning. Of several matches the first
    // line is taken; no match gives an empty string.
    std::string ids = xdo({"search", "--onlyvisible", "--name", "^" + title + "$"});
    return ids.substr(0, ids.find('\n'));
  };
  std::string window;
  if (!eventually([&] { return !(window = dialog()).empty(); }, limit))
    return ::testing::AssertionFailure() << "no dialog titled " << title;
  // Without a window manager nobody else hands the dialog the keyboard.
  auto focused = [&] { return xdo({"getwindowfocus"}).find(window) != std::string::npos; };
  // A new attempt starts over from the focus, and its Control+A replaces whatever an earlier one
  // left in the field.
  for (int attempt = 0; attempt < 3; ++attempt) {
    xdo({"windowfocus", window});
    // Typing before the focus lands would go to the main window.
    if (!eventually(focused, std::chrono::seconds(5))) continue;
    // The chooser opens on its recent files, where a typed folder is not
    // taken: the home folder first (Alt+Home), as an owner would. Then
    // Control+L opens the location field of an open dialog (a save
    // dialog's name field has the focus already), Control+A selects
    // whatever it holds, and the path replaces it.
    xdo({"key", "--clearmodifiers", "alt+Home"});
    xdo({"key", "--clearmodifiers", "ctrl+l"});
    xdo({"key", "--clearmodifiers", "ctrl+a"});
    xdo({"type", "--delay", "20", path});
    // The first Return may only take the completion's trailing "/" of a
    // folder; the next one chooses it.
    for (int enter = 0; enter < 3; ++enter) {
      xdo({"key", "--clearmodifiers", "Return"});
      // The dialog's disappearance is the sign of success; what the program does with the path is
      // left for the caller to check.
      if (eventually([&] { return dialog().empty(); }, std::chrono::seconds(5)))
        return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "the dialog " << title << " did not take " << path;
}

std::optional<pid_t> DesktopDriver::program_pid() const {
  std::string s = slurp(scratch_ / "pid");
  if (s.empty()) return std::nullopt;
  return pid_t(std::stol(s));
}

std::optional<int> DesktopDriver::program_exit() const {
  std::string s = slurp(scratch_ / "exit");
  // The shell creates the file before echo fills it, so the closing newline is what shows that the
  // whole number is there.
  if (s.empty() || s.back() != '\n') return std::nullopt;
  return std::stoi(s);
}

// Signals the program and not the wrapper, so the recorder lives on to write the exit code that is
// waited for here. After the SIGKILL it returns at once, so program_exit() may still be empty for
// a moment.
void DesktopDriver::end_program(std::chrono::milliseconds grace) {
  auto pid = program_pid();
  if (!pid || program_exit()) return;
  kill(*pid, SIGTERM);
  if (!eventually([&] { return program_exit().has_value(); }, grace)) kill(*pid, SIGKILL);
}

}  // namespace tessarix::webdriver
