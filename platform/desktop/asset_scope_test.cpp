/*
 * Checks on a real directory tree which files AssetScope opens and which it refuses. The fixture
 * builds an allowed folder, a folder outside it and links between them; serve() then opens a path
 * through the scope and reads the bytes back, so a test can tell a refusal from a wrong file by
 * content. Files inside hold "inside" and the one outside holds "secret", which is what the racing
 * test relies on to notice a leak.
 */
#include "platform/desktop/asset_scope.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace tessarix::platform::desktop {
namespace {
namespace fs = std::filesystem;

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test runs in parallel processes out of each other's
    // tree; remove_all clears what an aborted run with the same name may have left.
    root = fs::temp_directory_path() / ("scope-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "allowed" / "deep");
    fs::create_directories(root / "outside");
    std::ofstream(root / "allowed" / "deep" / "a.png") << "inside";
    std::ofstream(root / "outside" / "secret.txt") << "secret";
    fs::create_symlink(root / "outside" / "secret.txt", root / "allowed" / "link.txt");
    fs::create_symlink(root / "outside", root / "allowed" / "linked-dir");
    fs::create_symlink(root / "allowed" / "deep" / "a.png", root / "allowed" / "inner-link.png");
  }
  void TearDown() override { fs::remove_all(root); }

  // The bytes served for `file`, or none when it is refused.
  std::optional<std::string> serve(const AssetScope& scope, const fs::path& file) {
    auto opened = scope.open(file);
    if (!opened.ok()) return std::nullopt;
    // The buffer takes the size the scope recorded at open time, and resize cuts it to what was
    // read. A failed read gives an empty string, not a refusal, so it still shows up as wrong
    // content.
    std::string out(opened->size(), '\0');
    ssize_t n = ::pread(opened->fd(), out.data(), out.size(), 0);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }
  fs::path root;
};

TEST_F(AssetScopeTest, ServesOnlyRegularFilesBelowAnAllowedFolder) {
  AssetScope scope;
  EXPECT_FALSE(serve(scope, root / "allowed" / "deep" / "a.png"));  // nothing allowed at start
  ASSERT_TRUE(scope.allow_directory(root / "allowed").ok());
  EXPECT_EQ(serve(scope, root / "allowed" / "deep" / "a.png"), "inside");
  // The ".." is folded away before the path is compared with the folder, so a detour that stays
  // inside is served.
  EXPECT_EQ(serve(scope, root / "allowed" / "deep" / ".." / "deep" / "a.png"), "inside");
  // These fail at different stages. The outside and relative paths are refused before any file is
  // opened, and so is the allowed folder itself, whose path relative to itself is ".". The links
  // and the missing name fail while the path is walked, and "deep" opens but is not a regular
  // file.
  const fs::path refused[] = {
      root / "outside" / "secret.txt",
      root / "allowed" / ".." / "outside" / "secret.txt",
      root / "allowed" / "link.txt",                  // a link out of the folder
      root / "allowed" / "linked-dir" / "secret.txt",  // a folder link on the way
      root / "allowed" / "inner-link.png",             // links are never followed
      root / "allowed" / "deep",                       // a folder is no file
      root / "allowed",
      root / "allowed" / "missing.png",
      "allowed/deep/a.png",                            // relative paths never
  };
  for (const auto& p : refused) EXPECT_FALSE(serve(scope, p)) << p;
}

TEST_F(AssetScopeTest, AFolderNamedThroughALinkIsServedByItsRealPath) {
  fs::create_symlink(root / "allowed", root / "alias");
  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(root / "alias").ok());
  // The scope keeps both the path as given and the resolved one, and a request may match either.
  // In both cases the walk starts from the resolved folder, so the alias is not itself met as a
  // link.
  EXPECT_EQ(serve(scope, root / "alias" / "deep" / "a.png"), "inside");
  EXPECT_EQ(serve(scope, root / "allowed" / "deep" / "a.png"), "inside");
  EXPECT_FALSE(serve(scope, root / "alias" / "link.txt"));
}

// A plain read-only open of a FIFO waits for a writer, and none exists here. If the scope lost its
// non-blocking open, this test would hang rather than fail.
TEST_F(AssetScopeTest, AFifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((root / "allowed" / "pipe").c_str(), 0600), 0);
  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(root / "allowed").ok());
  EXPECT_FALSE(serve(scope, root / "allowed" / "pipe"));
}

// A swapper replaces a served name, over and over, by a link to a file
// outside (and a folder on the way by a link to a folder outside); no load
// may ever serve the outside file.
TEST_F(AssetScopeTest, ARacingLinkSwapNeverServesAFileOutside) {
  // The file in real-sub has the same name as the one outside, so sub/secret.txt exists whether
  // sub is the folder or the link, and only the content shows which was reached.
  fs::create_directories(root / "allowed" / "real-sub");
  std::ofstream(root / "allowed" / "real-sub" / "secret.txt") << "inside";
  std::ofstream(root / "allowed" / "file-copy") << "inside";
  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(root / "allowed").ok());
  const fs::path name = root / "allowed" / "swap.txt", sub = root / "allowed" / "sub";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path file_tmp = root / "allowed" / "file-tmp", link_tmp = root / "allowed" / "link-tmp";
    const fs::path dir_tmp = root / "allowed" / "dir-tmp", dlink_tmp = root / "allowed" / "dlink-tmp";
    std::error_code ec;
    while (!stop) {
      // The copy is finished under a temporary name and then renamed over the served one, so a
      // reader sees a complete file or the link, not a half-written file.
      fs::copy_file(root / "allowed" / "file-copy", file_tmp, fs::copy_options::overwrite_existing, ec);
      fs::rename(file_tmp, name, ec);
      fs::create_symlink(root / "outside" / "secret.txt", link_tmp, ec);
      fs::rename(link_tmp, name, ec);
      fs::rename(root / "allowed" / "real-sub", dir_tmp, ec);
      // A folder can't be renamed onto a link, so the link left by the previous pass is removed
      // first. This removes the link alone, not the folder it points to.
      fs::remove(sub, ec);
      fs::rename(dir_tmp, sub, ec);
      // The real folder goes back to its own name, which frees sub for the link and lets the next
      // pass start from the same state.
      fs::rename(sub, root / "allowed" / "real-sub", ec);
      fs::create_symlink(root / "outside", dlink_tmp, ec);
      fs::rename(dlink_tmp, sub, ec);
    }
  });
  int served = 0, leaked = 0;
  for (int i = 0; i < 3000; ++i) {
    for (const fs::path& p : {name, sub / "secret.txt"}) {
      auto got = serve(scope, p);
      // A refusal is a correct outcome during the race, since the name may be a link or absent at
      // that moment.
      if (!got) continue;
      ++served;
      if (*got != "inside") ++leaked;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0) << "of " << served << " loads";
  // Without this check the test would also pass if each load were refused.
  EXPECT_GT(served, 0) << "the swap left nothing to serve: the race was not exercised";
}

}  // namespace
}  // namespace tessarix::platform::desktop
