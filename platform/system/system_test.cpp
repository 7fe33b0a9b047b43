/*
 * Checks the reported build target and that raising the open-file limit moves the soft limit while
 * leaving the hard one alone.
 */
#include "platform/system/system.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tests/testkit/file_limit.h"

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
  // Fails on an architecture that has no branch in platform_identity().
  EXPECT_NE(id.arch, "unknown");
}

TEST(OpenFileLimit, IsRaisedToTheHardLimitAndTheSoftOneIsReadBack) {
  const std::size_t hard = testkit::hard_file_limit();
  if (hard < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  // Lowers the soft limit first, so that there is a gap to raise even where it already equals the
  // hard one.
  testkit::ScopedFileLimit low(256);
  ASSERT_TRUE(low.set);
  EXPECT_EQ(open_file_limit(), 256u);
  std::size_t raised = raise_open_file_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_GT(raised, 256u);
  // Compares the returned value with what the kernel itself reports.
  EXPECT_EQ(raised, static_cast<std::size_t>(now.rlim_cur));
  EXPECT_EQ(static_cast<std::size_t>(now.rlim_max), hard) << "the hard limit stays";
}

}  // namespace
}  // namespace tessarix::platform
