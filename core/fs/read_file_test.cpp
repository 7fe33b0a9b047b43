/*
 * Checks the bounded, whole-file and positioned reads against real files, folders, FIFOs and a
 * device. The main distinction is between three outcomes of read_file_prefix: content, an ok
 * result without a value for a missing file, and an error. read_whole_file folds the last two into
 * nullopt. Permission checks run through run_also_unprivileged, since root can read a file of mode
 * 0.
 */
#include "core/fs/read_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::fs {
namespace {

using testkit::TempDir;

TEST(ReadFilePrefix, ReadsUpToTheLimitAndTellsAMissingFileApart) {
  TempDir dir;
  testkit::write_file(dir / "f", "0123456789");
  auto whole = read_file_prefix(dir / "f", 100);
  ASSERT_TRUE(whole.ok());
  // The fallback "?" turns a missing value into a plain mismatch instead of dereferencing an empty
  // optional.
  EXPECT_EQ(whole->value_or("?"), "0123456789");
  auto head = read_file_prefix(dir / "f", 4);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->value_or("?"), "0123");
  auto missing = read_file_prefix(dir / "none", 10);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(ReadWholeFile, ReadsEveryByteAndHasNothingForAMissingFile) {
  TempDir dir;
  // The length is given because the constructor without it would stop at the NUL after "a". The
  // other bytes would reveal newline translation or text decoding.
  const std::string bytes("a\0b\r\n\xff", 6);
  testkit::write_file(dir / "f", bytes);
  EXPECT_EQ(read_whole_file(dir / "f").value_or("?"), bytes);
  EXPECT_FALSE(read_whole_file(dir / "none").has_value());
}

// A folder would read as an empty file and a FIFO would block the open.
TEST(ReadWholeFile, HasNothingForWhatIsNotARegularFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"folder", "fifo"}) ASSERT_FALSE(read_whole_file(dir / name).has_value()) << name;
  testkit::run_also_unprivileged([] {
    // Created inside the lambda, so the user who runs it owns the folder and can set the mode.
    TempDir locked;
    testkit::write_file(locked / "secret", "k");
    ::chmod((locked / "secret").c_str(), 0);
    if (testkit::running_as_root()) return;  // root reads it anyway; the child checks
    EXPECT_FALSE(read_whole_file(locked / "secret").has_value());
  });
}

TEST(ReadFilePrefix, FilesOfEverySizeReadWhole) {
  TempDir dir;
  // Within one buffer, at its size and over several of them.
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(65536), std::size_t(3 * 65536 + 7)}) {
    std::string bytes;
    // The letters repeat every 26 bytes, which does not divide the 65536-byte buffer: the second
    // buffer starts at 'q' (65536 % 26 = 16), so repeated or swapped buffers would show.
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    testkit::write_file(dir / "f", bytes);
    // One more than the size, so the read ends at the end of the file and not at the limit.
    auto whole = read_file_prefix(dir / "f", size + 1);
    ASSERT_TRUE(whole.ok() && *whole) << size;
    EXPECT_EQ(**whole, bytes) << size;
    // For sizes 0 and 1 the limit is 0, and the result must be an empty string that is present,
    // not nullopt. For 196615 bytes it is 98307, which ends inside the second buffer.
    auto head = read_file_prefix(dir / "f", size / 2);
    ASSERT_TRUE(head.ok() && *head) << size;
    EXPECT_EQ(**head, bytes.substr(0, size / 2)) << size;
  }
}

TEST(ReadFilePrefix, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  // Nothing opens this FIFO for writing, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"folder", "fifo"}) {
    auto read = read_file_prefix(dir / name, 10);
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.error().text().rfind("open ", 0), 0u) << read.error().text();
  }
  // The device opens without trouble and never ends; it is the file type that gets it refused,
  // even with a small limit.
  EXPECT_FALSE(read_file_prefix("/dev/zero", 10).ok());
}

TEST(ReadFilePrefix, AnUnreadableFileIsAnError) {
  testkit::run_also_unprivileged([] {
    TempDir dir;
    testkit::write_file(dir / "secret", "k");
    ::chmod((dir / "secret").c_str(), 0);
    if (testkit::running_as_root()) return;  // root reads it anyway; the child checks
    auto read = read_file_prefix(dir / "secret", 10);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().text().find("Permission denied"), std::string::npos) << read.error().text();
  });
}

// Reads at an offset stop only at the end of the file, and a failed read
// says its error number.
TEST(ReadFullyAt, ReadsToTheEndOfTheFileAndTellsAFailedRead) {
  TempDir t;
  testkit::write_file(t / "f", "0123456789");
  int fd = ::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string out(6, '.');
  ReadAt r = read_fully_at(fd, out.data(), out.size(), 2);
  EXPECT_EQ(r.got, 6u);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(out, "234567");
  r = read_fully_at(fd, out.data(), out.size(), 7);
  EXPECT_EQ(r.got, 3u) << "the file ends three bytes on";
  // Only the first three bytes are new: the buffer now holds "789567", its tail left from the read
  // before.
  EXPECT_EQ(out.substr(0, 3), "789");
  // Starting past the end is no failure: zero bytes and no error number, the same as reaching the
  // end.
  r = read_fully_at(fd, out.data(), out.size(), 20);
  EXPECT_EQ(r.got, 0u);
  EXPECT_EQ(r.err, 0);
  ::close(fd);

  // A directory can be opened for reading, but pread on it fails, which gives a real read error on
  // a valid descriptor.
  fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  r = read_fully_at(fd, out.data(), out.size(), 0);
  EXPECT_EQ(r.got, 0u);
  EXPECT_EQ(r.err, EISDIR);
  ::close(fd);
}

}  // namespace
}  // namespace tessarix::fs
