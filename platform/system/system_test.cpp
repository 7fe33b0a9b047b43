#include "platform/system/system.h"

#include <gtest/gtest.h>

namespace tessarix::platform {
namespace {

TEST(PlatformIdentity, NamesThisBuildInThePlatformsTerms) {
  auto id = platform_identity();
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(id.os, "linux");
  EXPECT_EQ(id.arch, "amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(id.os, "linux");
  EXPECT_EQ(id.arch, "arm64");
#endif
  EXPECT_NE(id.arch, "unknown");
}

}  // namespace
}  // namespace tessarix::platform
