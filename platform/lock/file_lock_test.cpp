#include "platform/lock/file_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/testkit/temp_dir.h"

namespace tessarix::platform {
namespace {

using testkit::TempDir;

// A child process that takes the lock, reports, and holds it until killed.
class Holder {
 public:
  explicit Holder(const std::filesystem::path& path) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      LockAttempt got = try_lock_file(path);
      char c = got.ok() ? 'y' : 'n';
      (void)::write(p[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(p[1]);
    char c = 0;
    EXPECT_EQ(::read(p[0], &c, 1), 1);
    ::close(p[0]);
    acquired_ = c == 'y';
  }
  ~Holder() { end(); }
  bool acquired() const { return acquired_; }
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  bool acquired_ = false;
};

TEST(FileLock, TwoOpensInOneProcessExcludeEachOther) {
  TempDir dir;
  const auto path = dir / "agent.lock";
  LockAttempt first = try_lock_file(path);
  ASSERT_TRUE(first.ok()) << first.cause;
  EXPECT_TRUE(std::filesystem::exists(path));

  LockAttempt second = try_lock_file(path);
  EXPECT_EQ(second.outcome, LockOutcome::held);
  EXPECT_FALSE(second.lock.held());
  EXPECT_EQ(second.cause, "lock acquisition failed because the operation would block");
  EXPECT_TRUE(probe_file_lock(path).held());

  first.lock.release();
  EXPECT_EQ(probe_file_lock(path).outcome, LockOutcome::acquired);
  EXPECT_TRUE(try_lock_file(path).ok());
}

TEST(FileLock, OtherProcessesSeeTheLockUntilTheHolderDies) {
  TempDir dir;
  const auto path = dir / "desktop.lock";
  Holder holder(path);
  ASSERT_TRUE(holder.acquired());
  EXPECT_TRUE(probe_file_lock(path).held());
  EXPECT_EQ(try_lock_file(path).outcome, LockOutcome::held);

  holder.end();  // killed, not unlocked: the system frees the lock
  EXPECT_FALSE(probe_file_lock(path).held());
  LockAttempt mine = try_lock_file(path);
  ASSERT_TRUE(mine.ok());

  Holder refused(path);
  EXPECT_FALSE(refused.acquired());
}

TEST(FileLock, ProbeNeverTakesTheLock) {
  TempDir dir;
  const auto path = dir / "agent.lock";
  // Another process probes without pause; every lock request of ours must
  // still be granted at once.
  pid_t prober = ::fork();
  if (prober == 0) {
    for (;;) (void)probe_file_lock(path);
  }
  int granted = 0;
  for (int i = 0; i < 500; ++i) {
    LockAttempt got = try_lock_file(path);
    if (got.ok()) ++granted;
  }
  ::kill(prober, SIGKILL);
  ::waitpid(prober, nullptr, 0);
  EXPECT_EQ(granted, 500);
}

TEST(FileLock, ProbeOfAMissingFile) {
  TempDir dir;
  LockProbe quiet = probe_file_lock(dir / "agent.lock", /*create=*/false);
  EXPECT_EQ(quiet.outcome, LockOutcome::acquired);
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.lock"));
  EXPECT_EQ(probe_file_lock(dir / "agent.lock").outcome, LockOutcome::acquired);
  EXPECT_TRUE(std::filesystem::exists(dir / "agent.lock"));

  LockProbe nowhere = probe_file_lock(dir / "missing" / "agent.lock");
  EXPECT_EQ(nowhere.outcome, LockOutcome::open_failed);
  EXPECT_THAT(nowhere.cause, testing::HasSubstr("No such file or directory"));
}

TEST(FileLock, LockFileMapsEachOutcomeToTheCallersText) {
  TempDir dir;
  const LockTexts texts{"Tessarin已在此用户会话中运行。", "无法打开本地接单服务 锁文件。", "无法锁定本地接单服务 数据目录。"};
  auto held = lock_file(dir / "desktop.lock", texts);
  ASSERT_TRUE(held.ok());
  auto again = lock_file(dir / "desktop.lock", texts);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), texts.held);
  auto unopened = lock_file(dir / "missing" / "desktop.lock", texts);
  ASSERT_FALSE(unopened.ok());
  EXPECT_EQ(unopened.error().text(), texts.open_failed);

  // An empty text passes the cause through (the worker's own wording).
  auto plain = lock_file(dir / "desktop.lock", LockTexts{});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text(), "lock acquisition failed because the operation would block");

  FileLock moved = std::move(*held);
  EXPECT_TRUE(moved.held());
  EXPECT_TRUE(probe_file_lock(dir / "desktop.lock").held());
}

TEST(FileLock, ChildProgramsDoNotInheritTheLock) {
  TempDir dir;
  const auto path = dir / "desktop.lock";
  LockAttempt mine = try_lock_file(path);
  ASSERT_TRUE(mine.ok());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "10", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  mine.lock.release();
  EXPECT_FALSE(probe_file_lock(path).held());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace tessarix::platform
