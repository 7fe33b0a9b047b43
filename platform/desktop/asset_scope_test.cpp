#include "platform/desktop/asset_scope.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace tessarix::platform::desktop {
namespace {
namespace fs = std::filesystem;

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("scope-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root / "allowed" / "deep");
    fs::create_directories(root / "outside");
    std::ofstream(root / "allowed" / "deep" / "a.png") << "x";
    std::ofstream(root / "outside" / "secret.txt") << "x";
    fs::create_symlink(root / "outside" / "secret.txt", root / "allowed" / "link.txt");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(AssetScopeTest, AllowsOnlyFilesBelowAnAllowedFolder) {
  AssetScope scope;
  EXPECT_FALSE(scope.is_allowed(root / "allowed" / "deep" / "a.png"));  // nothing allowed at start
  ASSERT_TRUE(scope.allow_directory(root / "allowed").ok());
  EXPECT_TRUE(scope.is_allowed(root / "allowed" / "deep" / "a.png"));
  EXPECT_FALSE(scope.is_allowed(root / "outside" / "secret.txt"));
  EXPECT_FALSE(scope.is_allowed(root / "allowed" / ".." / "outside" / "secret.txt"));
  EXPECT_FALSE(scope.is_allowed(root / "allowed" / "link.txt"));  // a link out of the folder
  EXPECT_FALSE(scope.is_allowed("allowed/deep/a.png"));           // relative paths never
}

}  // namespace
}  // namespace tessarix::platform::desktop
