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
    fs::permissions(dir, fs::perms::owner_all);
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
  testing::write_file(s / "file", "x");
  EXPECT_EQ(create_dirs(s / "file/sub").error().text(), "Not a directory");
}

}  // namespace
}  // namespace tessarix::studio
