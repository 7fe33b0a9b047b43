#include "studio-core/files/file_io.h"

#include <gtest/gtest.h>

#include "studio-core/testing/test_support.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::studio {
namespace {

using testing::Scratch;

// A folder that may be written but not read: a rename into it works, but
// the folder cannot be opened to flush it. Only an unprivileged user sees
// that; root opens anything.
TEST(FileLayer, AFolderThatCannotBeFlushedFailsTheCommit) {
  auto body = [] {
    Scratch s;
    fs::path dir = s / "wx";
    ASSERT_TRUE(create_dirs(dir).ok());
    testing::write_file(s / "temp", "bytes");
    fs::permissions(dir, fs::perms::owner_write | fs::perms::owner_exec);
    Status st = commit_file(s / "temp", dir / "target");
    EXPECT_FALSE(st.ok()) << "a folder that was not flushed counts as committed";
    // A new folder's parent is flushed as well.
    EXPECT_FALSE(create_dirs(dir / "new").ok());
    // Flushed later, once for both, the folder fails the same way, and is
    // kept for the next try.
    FolderFlush later;
    testing::write_file(s / "temp2", "bytes");
    ASSERT_TRUE(later.rename(s / "temp2", dir / "target2").ok());
    ASSERT_TRUE(later.create_dirs(dir / "new2/sub").ok());
    EXPECT_FALSE(later.flush().ok()) << "a folder that was not flushed counts as flushed";
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_TRUE(later.flush().ok());
    EXPECT_TRUE(later.empty());
  };
  if (testkit::running_as_root()) {
    testkit::run_as_nobody(body);
  } else {
    body();
  }
}

TEST(FileLayer, CreateDirsMakesOwnerOnlyFolders) {
  Scratch s;
  ASSERT_TRUE(create_dirs(s / "a/b/c/").ok());
  for (const char* sub : {"a", "a/b", "a/b/c"})
    EXPECT_EQ(fs::status(s / sub).permissions() & fs::perms::all, fs::perms::owner_all) << sub;
  EXPECT_TRUE(create_dirs(s / "a/b").ok());  // present already
  FolderFlush later;
  ASSERT_TRUE(later.create_dirs(s / "d/e").ok());
  EXPECT_EQ(fs::status(s / "d/e").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(later.empty());
  EXPECT_TRUE(later.flush().ok());
  testing::write_file(s / "file", "x");
  EXPECT_EQ(create_dirs(s / "file/sub").error().text(), "Not a directory");
}

// The copy runs on two threads passing blocks: sizes around the block edges
// and the ring's length must come out byte for byte, hashed as written, with
// the source's mode, also for a user whom a read-only source binds.
TEST(FileLayer, CopyHashingCopiesEveryByteOnce) {
  testkit::run_also_unprivileged([] {
    Scratch s;
    constexpr std::size_t kBlock = 4 << 20;
    const std::size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 9 * kBlock + 12345};
    for (std::size_t size : sizes) {
      std::string bytes(size, '\0');
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
      fs::path src = s / ("src-" + std::to_string(size));
      testing::write_file(src, bytes);
      fs::permissions(src, fs::perms::owner_read | fs::perms::group_read);
      fs::path temp = s / ("copy-" + std::to_string(size));
      auto d = copy_hashing(src, temp);
      ASSERT_TRUE(d.ok()) << size << ": " << d.error().chain();
      EXPECT_EQ(d->size, size);
      EXPECT_EQ(d->hex, util::sha256_hex(bytes)) << size;
      EXPECT_TRUE(testing::read_file(temp) == bytes) << size;
      EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read);
    }
    // A temp that exists is never written over, and a failed copy leaves
    // nothing behind.
    testing::write_file(s / "taken", "mine");
    EXPECT_FALSE(copy_hashing(s / "src-1", s / "taken").ok());
    EXPECT_EQ(testing::read_file(s / "taken"), "mine");
    EXPECT_FALSE(copy_hashing(s / "missing", s / "never").ok());
    EXPECT_FALSE(fs::exists(s / "never"));
    // A source that cannot be read to its end (a folder) fails the copy.
    fs::create_directory(s / "dir");
    EXPECT_FALSE(copy_hashing(s / "dir", s / "from-dir").ok());
    EXPECT_FALSE(fs::exists(s / "from-dir"));
  });
}

}  // namespace
}  // namespace tessarix::studio
