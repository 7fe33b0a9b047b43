/*
 * Runs real shell scripts as children and judges process starting, waiting and killing by what the
 * scripts print and what the kernel reports. Cases that need only the final output go through
 * run_process; those that must look at or act on a live child hold the object from spawn_process.
 * Where a whole tree has to end, the script first prints a grandchild's pid, and the test watches
 * that pid after the call returns. Several cases depend on short sleeps and bounded polling loops,
 * so their time limits belong to what they check.
 */
#include "platform/process/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/testkit/processes.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::platform {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testkit::read_file;
using testkit::ends_within;
using testkit::process_gone;
using testkit::sh;
using testkit::TempDir;

TEST(Process, WithheldVariablesReachNoChildUnlessItSetsThemItself) {
  ::setenv("TESSARIX_WITHHELD", "ours", 1);
  withhold_from_children("TESSARIX_WITHHELD");
  // The form without a colon falls back only when the variable is missing, so a variable passed on
  // as an empty string would print nothing and fail the comparison with "unset".
  auto o = sh("printf '%s' \"${TESSARIX_WITHHELD-unset}\"");
  auto plain = run_process(o);
  o.env_set = {{"TESSARIX_WITHHELD", "its own"}};
  auto own = run_process(o);
  ::unsetenv("TESSARIX_WITHHELD");
  // The variable is removed before this line because a failed ASSERT returns from the test at once
  // and would leave it set for later tests.
  ASSERT_TRUE(plain.ok() && own.ok());
  EXPECT_EQ(plain->out, "unset");
  EXPECT_EQ(own->out, "its own");
}

TEST(Process, PassesArgumentsEnvironmentAndDirectoryAndCapturesOutput) {
  TempDir dir;
  // The space in "a b" shows that an argument arrives as one word and is not split again by a
  // shell. Exit code 3 and the line on stderr let one run check all three results.
  auto o = sh("printf '%s|%s|%s|%s' \"$1\" \"$TESSARIX_APP_VERSION\" \"$(pwd)\" \"${DROPPED-unset}\"; echo oops >&2; exit 3",
              {"a b"});
  o.env_set = {{"TESSARIX_APP_VERSION", "0.1.49"}};
  ::setenv("DROPPED", "present", 1);
  o.env_unset = {"DROPPED"};
  o.cwd = dir.path();
  auto r = run_process(o);
  ::unsetenv("DROPPED");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->out, "a b|0.1.49|" + dir.path().string() + "|unset");
  EXPECT_EQ(r->err, "oops\n");
  ASSERT_TRUE(r->status.has_value());
  EXPECT_EQ(r->status->code, 3);
  EXPECT_FALSE(r->status->success());
  EXPECT_FALSE(r->timed_out || r->canceled);
}

TEST(Process, ChildGetsOnlyItsStandardStreams) {
  // A descriptor opened without close-on-exec by careless code must not leak.
  int leaky = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 must already be taken, otherwise the leaked one would share a number with a
  // standard stream and the listing below could not tell them apart.
  ASSERT_GE(leaky, 3);
  // Inside the pipeline $$ is still the main shell's pid, so ls lists that shell's descriptors and
  // not its own. With the newlines turned into spaces, three open streams read as "0 1 2 ".
  auto r = run_process(sh("readlink /proc/$$/fd/0; ls /proc/$$/fd | tr '\\n' ' '; [ -t 0 ] || echo notty"));
  ::close(leaky);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "/dev/null\n0 1 2 notty\n");
}

TEST(Process, StartsInItsOwnSessionAndAppendsToLogFiles) {
  TempDir dir;
  // Two runs share one log: the first line survives the second run only if the file is appended to
  // and not truncated.
  for (int i = 0; i < 2; ++i) {
    auto o = sh("echo \"run $1 $$ $(ps -o sid= -p $$ | tr -d ' ')\"", {std::to_string(i)});
    o.out = Stdio::append_to(dir / "engine.log");
    // With both streams in one file, an error message from the script would also land there and
    // upset the word-by-word reading below.
    o.err = Stdio::append_to(dir / "engine.log");
    auto child = spawn_process(o);
    ASSERT_TRUE(child.ok()) << child.error().chain();
    EXPECT_EQ(child->stdout_fd(), -1);
    auto st = child->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->success());
  }
  std::istringstream log(read_file(dir / "engine.log"));
  std::string word, pid, sid;
  for (int i = 0; i < 2; ++i) {
    // Each line reads "run", index, pid, session id. The first read into word takes "run" and the
    // second replaces it with the index.
    log >> word >> word >> pid >> sid;
    EXPECT_EQ(word, std::to_string(i));
    EXPECT_EQ(pid, sid);  // session leader: its own group and session
  }
}

TEST(Process, ReportsHowAChildEnded) {
  // The 0.2 second sleep leaves time for try_wait to find the child still running.
  auto child = spawn_process(sh("sleep 0.2; exit 7"));
  ASSERT_TRUE(child.ok());
  auto early = child->try_wait();
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value());
  auto later = child->wait_for(5s);
  ASSERT_TRUE(later.ok() && later->has_value());
  EXPECT_EQ((*later)->code, 7);
  EXPECT_TRUE((*later)->exited());
  // Reads the status kept by wait_for, which has already reaped the child.
  EXPECT_EQ(child->exit_status()->code, 7);

  auto killed = spawn_process(sh("sleep 30"));
  ASSERT_TRUE(killed.ok());
  ASSERT_TRUE(killed->kill().ok());
  auto st = killed->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->code, 128 + SIGKILL);
  EXPECT_TRUE(killed->kill().ok());  // already ended: still success
}

TEST(Process, StartFailuresNameTheStep) {
  TempDir dir;
  struct Case {
    ProcessOptions options;
    const char* expected;
  } cases[] = {
      {[] {
         ProcessOptions o;
         o.program = "/nonexistent/tessarix-agent";
         return o;
       }(),
       "exec: No such file or directory"},
      {[&] {
         // The command itself would succeed, so the failure can come only from the working
         // directory.
         auto o = sh("true");
         o.cwd = dir / "missing";
         return o;
       }(),
       "working directory: No such file or directory"},
      {[&] {
         auto o = sh("true");
         // The missing parent folder is what fails here, since a missing log file alone would be
         // created.
         o.out = Stdio::append_to(dir / "missing" / "log");
         return o;
       }(),
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto child = spawn_process(c.options);
    ASSERT_FALSE(child.ok()) << c.expected;
    EXPECT_THAT(child.error().text(), HasSubstr(c.expected));
    // A detached program must report the same start failures to the caller, although it is not the
    // caller's child.
    auto detached = spawn_detached(c.options);
    ASSERT_FALSE(detached.ok()) << c.expected;
    EXPECT_THAT(detached.error().text(), HasSubstr(c.expected));
  }
}

// A tree deaf to SIGTERM (the grandchild inherits the ignored signal); the
// grandchild's pid is the first line of output.
constexpr const char* kTree = "trap '' TERM; sleep 30 & echo $!; wait";

// Parsing stops at the first character that is not a digit, so the newline and later output are
// ignored. Text without a leading number makes stol throw, so callers first check that there is
// output.
pid_t first_pid(const std::string& out) { return static_cast<pid_t>(std::stol(out)); }

TEST(Process, TimeoutEndsTheWholeTreeEvenWhenTheChildIgnoresTerm) {
  RunLimits limits;
  limits.timeout = 300ms;
  limits.kill_grace = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(sh(kTree), limits);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->status.has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);  // the time limit, then the whole grace before SIGKILL
  EXPECT_LT(took, 5s);
  // Output captured before the time limit is kept even though the run has no status.
  ASSERT_FALSE(r->out.empty());
  EXPECT_TRUE(ends_within(first_pid(r->out), 2s));
}

TEST(Process, CancelFlagEndsTheWholeTree) {
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  RunLimits limits;
  limits.cancel = &stop;
  limits.kill_grace = 100ms;
  auto r = run_process(sh(kTree), limits);
  // Joined before any ASSERT can return, because destroying a thread that is still joinable
  // terminates the program.
  canceller.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->canceled);
  ASSERT_FALSE(r->out.empty());
  EXPECT_TRUE(ends_within(first_pid(r->out), 2s));

  int checks = 0;
  RunLimits probe;
  // Answers false three times and true on the fourth call, so the run has to keep asking. No time
  // limit is set, so nothing else cuts the 30 second sleep short.
  probe.should_stop = [&] { return ++checks > 3; };
  auto r2 = run_process(sh("sleep 30"), probe);
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2->canceled);
}

TEST(Process, KillTreeAndDropBothEndGrandchildren) {
  // A grandchild in the child's group, and one that started a session of
  // its own (as a custom node's helper server may).
  for (const char* script : {"sleep 30 & echo $!; wait", "setsid sleep 30 & echo $!; wait"}) {
    for (int how : {0, 1, 2}) {  // drop, kill_tree with a grace, kill_tree at once
      SCOPED_TRACE(std::string(script) + " / " + std::to_string(how));
      auto o = sh(script);
      o.out = Stdio::pipe();
      auto child = spawn_process(o);
      ASSERT_TRUE(child.ok());
      char buf[32] = {};
      // Blocks until the script has printed the pid. One byte of the zeroed buffer is left unread
      // so that the text stays terminated.
      ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf - 1);
      ASSERT_GT(n, 0);
      pid_t grandchild = first_pid(buf);
      // The grandchild has become the sleep (setsid execs it).
      for (int i = 0; i < 200; ++i) {
        // Until setsid has run, the grandchild may still be in the child's group, and the kill
        // would not test a separate session. The wait lasts about one second at most (200 times 5
        // ms).
        std::ifstream cmd("/proc/" + std::to_string(grandchild) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (text.starts_with("sleep")) break;
        std::this_thread::sleep_for(5ms);
      }
      // Assigning an empty object over a live child takes the same path as dropping it, so there
      // is no status to check afterwards.
      if (how == 0) {
        *child = ChildProcess();
      } else {
        ASSERT_TRUE(child->kill_tree(how == 1 ? 500ms : 0ms).ok());
        EXPECT_TRUE(child->exit_status().has_value());
        EXPECT_TRUE(child->kill_tree().ok());  // again: nothing left, success
      }
      EXPECT_TRUE(ends_within(grandchild, 2s));
      // Reached even when the expectation above fails, so a surviving sleep does not outlive the
      // test.
      if (!process_gone(grandchild)) ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(Process, DetachedProgramsOutliveUsAndAreNotOurChildren) {
  TempDir dir;
  // The final sleep keeps the program alive for the session check at the end of the test.
  auto o = sh("echo \"$$ $PPID\" > \"$1\"; sleep 0.2", {(dir / "who").string()});
  auto pid = spawn_detached(o);
  ASSERT_TRUE(pid.ok()) << pid.error().chain();
  // Waits for content and not for the file, because the shell creates it empty before echo writes.
  // Gives up after about two seconds.
  for (int i = 0; i < 200 && read_file(dir / "who").empty(); ++i) std::this_thread::sleep_for(10ms);
  std::istringstream who(read_file(dir / "who"));
  pid_t self = 0, parent = 0;
  who >> self >> parent;
  EXPECT_EQ(self, *pid);
  EXPECT_NE(parent, ::getpid());
  // With WNOHANG a running child of ours would give 0; -1 with ECHILD means the kernel does not
  // count it as our child.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::getsid(*pid), ::getsid(0));
}

// A loopback listener of this process; 0 when none could be made.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port is left at 0 so that the kernel picks a free one, and getsockname then reads the
    // choice back into the same address.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

// Who listens on a port: a grandchild in the child's group counts as the
// child's, a socket of another process does not, and nobody listening
// cannot be told. Run as root and as an unprivileged user, who cannot read
// other users' descriptors.
TEST(Process, TellsWhetherAChildsTreeListensOnAPort) {
  testkit::run_also_unprivileged([] {
    TempDir dir;
    Listener ours;
    ASSERT_NE(ours.port, 0);
    const std::string port_file = (dir.path() / "port").string();
    // Python runs in the background, so the listener is a grandchild. It listens before writing
    // the port and renames the finished file into place, so a reader never sees half a number or a
    // port not yet open.
    auto child = spawn_process(sh("/usr/bin/python3 -c 'import socket, time\n"
                                  "s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen()\n"
                                  "open(\"" + port_file + ".part\", \"w\").write(str(s.getsockname()[1]))\n"
                                  "import os; os.rename(\"" + port_file + ".part\", \"" + port_file + "\")\n"
                                  "time.sleep(30)' & wait"));
    ASSERT_TRUE(child.ok()) << child.error().chain();
    std::string text;
    for (int i = 0; i < 500 && (text = read_file(port_file)).empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(text.empty()) << "the child never listened";
    const auto theirs = static_cast<std::uint16_t>(std::stoi(text));
    EXPECT_EQ(group_listens_on(child->pid(), theirs), std::optional<bool>(true));
    EXPECT_EQ(group_listens_on(child->pid(), ours.port), std::optional<bool>(false));
    // Takes a port from the kernel and closes it again, which gives a number that nobody is
    // listening on.
    Listener gone;
    const std::uint16_t free_port = gone.port;
    close(gone.fd);
    // Keeps the destructor from closing this descriptor number a second time, when something else
    // may already be using it.
    gone.fd = -1;
    EXPECT_EQ(group_listens_on(child->pid(), free_port), std::nullopt);
    EXPECT_TRUE(child->kill_tree().ok());
  });
}

}  // namespace
}  // namespace tessarix::platform
