/*
 * Exercises the atomic writers by running them in a fresh TempDir and then checking two things:
 * what the target holds and which names the directory lists. A stray temporary file shows up in
 * that listing, so most checks end with names_in. The before_rename hook opens the moment between
 * a finished temporary file and its rename, and temp_suffix decides the names drawn. Crash tests
 * fork a child and kill it, while the parent keeps the directory and inspects what is left.
 */
#include "core/fs/atomic_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::fs {
namespace {

namespace fsys = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Hidden names are listed too, since directory_iterator skips only "." and "..", so ".tmp…" and
// ".agent-…" files are seen. Iteration order is unspecified; the sort lets callers use ElementsAre
// and fixed indexes.
std::vector<std::string> names_in(const fsys::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `body` in a forked child and returns its wait status.
template <class F>
int in_child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // A body that returns must not fall back into the test runner: _exit ends the child without
    // destructors or exit handlers, so the parent's TempDir is not removed from here.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(AtomicWrite, CreatesAndReplacesWholeFilesLeavingNoTemporaryFile) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no target yet
    std::string content;
  } cases[] = {
      {"empty marker, new", nullptr, ""},
      {"empty over content", "old content", ""},
      {"new file", nullptr, "{\"slugs\":[]}"},
      {"replace", "old", std::string(1 << 20, 'x')},
  };
  for (const auto& c : cases) {
    // Four cases times two variants give eight writes, and a new TempDir for each keeps one result
    // from becoming the next one's old file.
    for (bool agent : {false, true}) {
      TempDir dir;
      const auto target = dir / "file.json";
      if (c.before) write_file(target, c.before);
      Status s = agent ? write_file_atomic_agent(target, c.content) : write_file_atomic(target, c.content);
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().chain();
      EXPECT_EQ(read_file(target), c.content) << c.name;
      EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("file.json")) << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      // The mask drops the file-type bits; what remains must be owner read and write only, also
      // when an existing file was replaced.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
  }
}

TEST(AtomicWrite, RelativeTargetResolvesAgainstTheWorkingDirectory) {
  TempDir dir;
  const auto old_cwd = fsys::current_path();
  fsys::current_path(dir.path());
  // A bare name has an empty parent_path, so the writer has to take the working directory as its
  // folder. Only a path that also lacks a file name is refused, as the death test at the end
  // shows.
  Status bare = write_file_atomic("bare.json", "1");
  fsys::create_directory(dir / "sub");
  Status nested = write_file_atomic_agent("sub/nested.json", "2");
  // The working directory belongs to the whole process. It is restored before the first ASSERT,
  // because a failing ASSERT returns at once and would leave later tests in this folder.
  fsys::current_path(old_cwd);
  ASSERT_TRUE(bare.ok());
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(read_file(dir / "bare.json"), "1");
  EXPECT_EQ(read_file(dir / "sub" / "nested.json"), "2");
}

TEST(AtomicWrite, TemporaryNamesFollowEachVariant) {
  TempDir dir;
  std::vector<std::string> seen;
  for (auto [options, pattern] : {std::pair{desktop_write_options(), std::regex("\\.tmp[A-Za-z0-9]{6}")},
                                  std::pair{agent_write_options(), std::regex("\\.agent-[0-9]+")}}) {
    // The temporary name exists only until the rename, so it is recorded from the hook. On the
    // second pass the target from the first is already there, hence the filter on "target".
    options.before_rename = [&] {
      for (const auto& n : names_in(dir.path())) {
        if (n != "target") seen.push_back(n);
      }
    };
    ASSERT_TRUE(write_atomic(dir / "target", "x", options).ok());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(std::regex_match(seen[0], pattern)) << seen[0];
    // Without this the agent pass would count the desktop's name as well and fail the size check.
    seen.clear();
  }
}

TEST(AtomicWrite, TakenTemporaryNamesAreSkippedUntilNoneIsFree) {
  TempDir dir;
  write_file(dir / ".tmpAAAAAA", "someone else's");
  // The first two draws hit the existing file and the third is free, so the write must draw
  // exactly three times. A fourth call would read the front of an empty deque.
  std::deque<std::string> draws = {"AAAAAA", "AAAAAA", "BBBBBB"};
  auto options = desktop_write_options();
  options.temp_suffix = [&] {
    auto s = draws.front();
    draws.pop_front();
    return s;
  };
  ASSERT_TRUE(write_file_atomic(dir / "target", "new", options).ok());
  EXPECT_EQ(read_file(dir / "target"), "new");
  // The file that held the name is neither overwritten nor removed as if it were the writer's own
  // leftover.
  EXPECT_EQ(read_file(dir / ".tmpAAAAAA"), "someone else's");
  EXPECT_THAT(names_in(dir.path()), testing::ElementsAre(".tmpAAAAAA", "target"));

  // Now no draw can succeed, so the attempt limit is what ends the loop. The failure comes before
  // the rename, and the target keeps "new" from the first write.
  options.temp_suffix = [] { return std::string("AAAAAA"); };
  options.max_name_attempts = 5;
  Status s = write_file_atomic(dir / "target", "newer", options);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), kDesktopWriteFailedText);
  EXPECT_EQ(read_file(dir / "target"), "new");
}

TEST(AtomicWrite, FailuresLeaveNothingBehind) {
  TempDir dir;
  // Missing directory: the desktop's one text; the worker's file-system text.
  Status desktop = write_file_atomic(dir / "missing" / "install.json", "{}");
  ASSERT_FALSE(desktop.ok());
  EXPECT_EQ(desktop.error().text(), "无法保存本地接单服务 配置。");
  Status agent = write_file_atomic_agent(dir / "missing" / "state.json", "{}");
  ASSERT_FALSE(agent.ok());
  EXPECT_THAT(agent.error().text(), testing::HasSubstr("No such file or directory"));
  // The writer does not make missing parents; a caller needs the folder in place first.
  EXPECT_FALSE(fsys::exists(dir / "missing"));

  // Target is a directory: the rename fails after the temporary file was made.
  fsys::create_directory(dir / "occupied");
  write_file(dir / "occupied" / "inside", "x");
  EXPECT_FALSE(write_file_atomic(dir / "occupied", "data").ok());
  // The listing is not recursive, so "occupied" alone means the temporary file made beside it was
  // removed after the failed rename.
  EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("occupied"));
}

TEST(AtomicWrite, ReadOnlyDirectoryFailsWithoutATemporaryFile) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // reachable by the unprivileged writer below
  const auto ro = dir / "ro";
  fsys::create_directory(ro);
  // Written while the folder still has its normal mode; after the change to 0555 no entry could be
  // added by an ordinary user.
  write_file(ro / "paused", "old");
  // Owned by the writer, so only the mode stops it.
  if (::geteuid() == 0) (void)::chown(ro.c_str(), testkit::nobody().uid, testkit::nobody().gid);
  ::chmod(ro.c_str(), 0555);
  ::chmod((ro / "paused").c_str(), 0644);
  // Root ignores directory modes, so the write runs as an unprivileged user.
  int code = testkit::exit_code_as(testkit::nobody(), [&] {
    Status s = write_file_atomic(ro / "paused", "new");
    // The verdict leaves the lambda as a number: 0 for a failure with the desktop text, 1 for a
    // success or another text.
    return !s.ok() && s.error().text() == kDesktopWriteFailedText ? 0 : 1;
  });
  ::chmod(ro.c_str(), 0755);
  // The folder is writable again by now, so a failing check still lets the content be deleted by
  // an ordinary user.
  EXPECT_EQ(code, 0);
  EXPECT_THAT(names_in(ro), testing::ElementsAre("paused"));
  EXPECT_EQ(read_file(ro / "paused"), "old");
}

TEST(AtomicWrite, CrashBeforeTheRenameKeepsTheOldFileWhole) {
  TempDir dir;
  const auto target = dir / "state.json";
  write_file(target, "old state");
  const std::string fresh(4 << 20, 'n');
  int status = in_child([&] {
    auto options = agent_write_options();
    // SIGKILL cannot be caught, so no cleanup code of the writer runs after this point, just as in
    // a power cut of the process alone.
    options.before_rename = [] { ::kill(::getpid(), SIGKILL); };
    (void)write_atomic(target, fresh, options);
  });
  // This also proves the hook was reached: had the write failed earlier, the child would have
  // ended normally through _exit(0).
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(target), "old state");
  // The leftover temporary file is whole too; nothing cleans it up here.
  auto names = names_in(dir.path());
  // Exactly the temporary file and the target. "." sorts before "s", so names[0] is the temporary
  // one.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_THAT(names[0], testing::StartsWith(".agent-"));
  EXPECT_EQ(read_file(dir / names[0]), fresh);
}

TEST(AtomicWrite, KilledAtAnyMomentTheTargetIsOldOrNewNeverPartial) {
  TempDir dir;
  const auto target = dir / "big.json";
  const std::string old_content(1 << 20, 'o');
  // The two contents differ in letter and in size, so a cut-off or mixed file equals neither of
  // them.
  const std::string new_content(16 << 20, 'n');
  for (int delay_ms : {0, 1, 3, 7, 15, 40}) {
    // Each round starts from the old content again. Killed writers may leave temporary files, so
    // this test does not check the listing.
    write_file(target, old_content);
    pid_t pid = ::fork();
    if (pid == 0) {
      // The loop never ends by itself, so the child is still writing when the signal comes and
      // cannot return into the test runner. After the first rename it replaces new content with
      // the same new content, which the check below accepts.
      for (;;) (void)write_file_atomic(target, new_content);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string now = read_file(target);
    EXPECT_TRUE(now == old_content || now == new_content) << "size " << now.size() << " after " << delay_ms << " ms";
  }
}

TEST(AtomicWrite, ConcurrentWritersNeverMixAndReadersSeeWholeFiles) {
  TempDir dir;
  const auto target = dir / "claimable-workflows.json";
  // 64 KiB of one letter and 96 KiB of another: a prefix, a mixture or an empty read matches
  // neither string and counts as torn.
  const std::string a(64 << 10, 'a'), b(96 << 10, 'b');
  // The target must exist before the reader starts, or its first reads could find no file.
  write_file(target, a);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string s = read_file(target);
      if (s != a && s != b) ++torn;
    }
  });
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(write_file_atomic(target, content).ok());
  };
  // The threads refer to a and b without copying them, which works because both are joined before
  // the strings go out of scope.
  std::thread wa(writer, std::cref(a)), wb(writer, std::cref(b));
  wa.join();
  wb.join();
  // Set only after both writers have finished, so the reader overlaps all 200 writes.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("claimable-workflows.json"));
}

TEST(AtomicWrite, CreateNeverReplaces) {
  TempDir dir;
  fs::AtomicWriteOptions options;
  auto first = create_file_atomic(dir / "secret.key", "first", options);
  ASSERT_TRUE(first.ok());
  // The Result tells two things apart: ok says nothing went wrong, and the bool says whether this
  // call made the file. A taken name is therefore ok with false, not an error.
  EXPECT_TRUE(*first);
  auto second = create_file_atomic(dir / "secret.key", "second", options);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(dir / "secret.key"), "first");
  EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("secret.key"));
}

// GoogleTest runs suites whose names end in DeathTest before the others, so these forks happen
// before the tests above start threads.
TEST(AtomicWriteDeathTest, PathWithoutADirectoryIsAProgrammingError) {
  EXPECT_DEATH((void)write_file_atomic("", "x"), "private file has a directory");
  EXPECT_DEATH((void)write_file_atomic("/", "x"), "private file has a directory");
}

}  // namespace
}  // namespace tessarix::fs
