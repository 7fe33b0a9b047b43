/*
 * Runs real shell commands in temporary directories against the real clock, and checks the log
 * readers on files of known content. Most runner tests compare the full error text, so wording and
 * choice of output are checked together. Two tests have the shell write a background process's pid
 * to a file, then check that this process ends too and not just the shell.
 */
#include "studio-core/processes/command_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/testkit/processes.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::read_file;
using testkit::TempDir;
using testkit::ends_within;
using testkit::sh;
using testkit::write_file;

const CancelProbe kNever = [] { return false; };

// Fills CommandWatch by position, so the arguments must follow its field order. The default
// nullptr becomes an empty on_output, which the runner skips.
CommandWatch watch(std::chrono::nanoseconds timeout, std::string label,
                   std::function<Status(std::string_view)> on_output = nullptr) {
  return CommandWatch{timeout, std::move(label), std::move(on_output)};
}

TEST(CommandRunner, StopBeforeTheStartRunsNothingAndWritesNoLog) {
  TempDir dir;
  auto s = run_command_with_timeout(sh("touch '" + (dir / "ran").string() + "'"), dir / "run.log",
                                    [] { return true; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "已暂停");
  EXPECT_FALSE(fs::exists(dir / "run.log"));
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(CommandRunner, ExitCodeDecidesAndTheMessageShowsOnlyThisRunsOutput) {
  TempDir dir;
  write_file(dir / "run.log", "an earlier run\n");
  struct Case {
    std::string script;
    std::optional<CommandWatch> watch;
    std::optional<std::string> error;
  };
  std::string thirteen;
  // One line more than the message keeps, so n1 must drop out and n2 to n13 remain.
  for (int i = 1; i <= 13; ++i) thirteen += "echo n" + std::to_string(i) + "; ";
  const std::string triton = "Triton CUDA 编译检查";
  // The cases append to one log, so each also shows that output of those before it stays out of
  // its message. In the last two, text ahead of the traceback decides the form: none gives the
  // plain message, while "nvcc missing" is put first, trimmed, and appears again untrimmed in the
  // tail.
  for (const auto& c : {
           Case{"echo warning >&2; exit 0", std::nullopt, std::nullopt},
           Case{"echo first; echo second >&2; exit 1", std::nullopt, "本地命令失败（exit code: 1）。first\nsecond"},
           Case{thirteen + "exit 4", watch(60s, "pip"),
                "pip失败（exit code: 4）。n2\nn3\nn4\nn5\nn6\nn7\nn8\nn9\nn10\nn11\nn12\nn13"},
           Case{"echo 'Traceback (most recent call last):'; echo boom; exit 1", watch(60s, triton),
                triton + "失败（exit code: 1）。Traceback (most recent call last):\nboom"},
           Case{"echo '  nvcc missing  '; echo 'Traceback (most recent call last):'; echo boom; exit 1",
                watch(60s, triton),
                triton + "失败（exit code: 1）。\nnvcc missing\n  nvcc missing  \nTraceback (most recent call last):\nboom"},
       }) {
    auto s = run_command_with_timeout(sh(c.script), dir / "run.log", kNever, c.watch);
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << s.error().chain();
    } else {
      ASSERT_FALSE(s.ok()) << c.script;
      EXPECT_EQ(s.error().text(), *c.error);
    }
  }
  EXPECT_THAT(read_file(dir / "run.log"), StartsWith("an earlier run\nwarning\n"));
}

TEST(CommandRunner, MissingProgramFailsWithTheSystemError) {
  TempDir dir;
  platform::ProcessOptions o;
  o.program = dir / "no-such-pip";
  auto s = run_command_with_timeout(o, dir / "run.log", kNever);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), HasSubstr("no-such-pip"));
}

TEST(CommandRunner, TimeLimitEndsTheWholeTreeWithTheLastLine) {
  TempDir dir;
  auto pidfile = dir / "grandchild";
  // The bare echo leaves a blank line last, which the timeout message must pass over to reach
  // "compiling". wait keeps the shell alive past the limit.
  auto s = run_command_with_timeout(
      sh("sleep 1000 & echo $! > '" + pidfile.string() + "'; echo compiling; echo; wait"), dir / "run.log",
      kNever, watch(1s, "Triton CUDA 编译检查"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "等待 Triton CUDA 编译检查 超时（1 秒）。compiling");
  pid_t grandchild = std::stoi(read_file(pidfile));
  EXPECT_TRUE(ends_within(grandchild, 3s));
}

TEST(CommandRunner, StopWhileRunningEndsTheTree) {
  TempDir dir;
  auto pidfile = dir / "grandchild";
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    stop = true;
  });
  auto s = run_command_with_timeout(sh("sleep 1000 & echo $! > '" + pidfile.string() + "'; wait"),
                                    dir / "run.log", [&] { return stop.load(); });
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "已暂停");
  pid_t grandchild = std::stoi(read_file(pidfile));
  EXPECT_TRUE(ends_within(grandchild, 3s));
}

TEST(CommandRunner, WatcherSeesNewOutputAndItsErrorStopsTheRun) {
  TempDir dir;
  std::string seen;
  // The watcher gets "step one" after about a second and "step two" in a later call; the exact sum
  // in seen shows that nothing is delivered twice. The final sleep keeps the command running, so
  // the watcher's error is what ends it.
  auto s = run_command_with_timeout(sh("echo step one; sleep 1.5; echo step two; sleep 30"), dir / "run.log",
                                    kNever, watch(60s, "节点依赖安装", [&](std::string_view text) -> Status {
                                      seen += text;
                                      if (seen.find("step two") != std::string::npos) return Error("watcher quit");
                                      return {};
                                    }));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "watcher quit");
  EXPECT_EQ(seen, "step one\nstep two\n");
}

TEST(CommandRunner, SlowWatcherDoesNotEatIntoTheLimit) {
  TempDir dir;
  int calls = 0;
  // The command takes 3 s against a limit of 2 s. With polls of 350 ms the first call comes at
  // about 1.05 s and returns at 2.05 s; on the next pass 2.4 s have gone by but only 1.4 s count.
  auto s = run_command_with_timeout(sh("sleep 3"), dir / "run.log", kNever,
                                    watch(2s, "slow", [&](std::string_view) -> Status {
                                      ++calls;
                                      std::this_thread::sleep_for(1s);
                                      return {};
                                    }));
  EXPECT_TRUE(s.ok()) << s.error().chain();
  EXPECT_GE(calls, 2);
}

TEST(LogReading, ReadsOnlyTheNewestBytesSinceTheOffset) {
  TempDir dir;
  std::string earlier = "earlier\n";
  std::string big(9000, 'x');
  big.replace(8990 - 8192 + 808, 3, "\xE4\xB8\xAD");  // a character cut by the window
  write_file(dir / "log", earlier + big);
  // The file holds 8 + 9000 = 9008 bytes, so the window starts at byte 816, while the reported
  // length is still 9008.
  auto slice = read_log_since(dir / "log", earlier.size());
  ASSERT_TRUE(slice.ok());
  EXPECT_EQ(slice->length, earlier.size() + big.size());
  EXPECT_LE(slice->text.size(), 8192u + 4);
  auto from = read_log_from(dir / "log", earlier.size());
  ASSERT_TRUE(from.ok());
  EXPECT_EQ(*from, big);
  auto none = read_log_since(dir / "log", earlier.size() + big.size());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->text, "");
  EXPECT_FALSE(read_log_since(dir / "missing", 0).ok());
}

TEST(LogReading, LastNonBlankLine) {
  // Blank lines at the end are passed over and the carriage return is stripped; text of blanks
  // alone gives no value.
  EXPECT_EQ(next_nonempty_line("a\nlast one\r\n  \n\n"), "last one");
  EXPECT_EQ(next_nonempty_line(" \n\t\n"), std::nullopt);
}

}  // namespace
}  // namespace tessarix::studio
