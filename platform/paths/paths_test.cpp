/*
 * Checks the path lookups against the real process, a changed environment and overrides. Overrides
 * last for the whole process, so a test that sets one clears it before it ends, or later tests in
 * the same run would see it.
 */
#include "platform/paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/testkit/scoped_env.h"

namespace tessarix::platform {
namespace {

using testkit::ScopedEnv;

TEST(Paths, InstallationDirIsTheRunningProgramsFolder) {
  auto exe = executable_path();
  ASSERT_TRUE(exe.ok());
  // Ties the test to the name of its own binary, so renaming the test program means changing this
  // string.
  EXPECT_EQ(exe->filename(), "platform_paths_tests");
  auto dir = installation_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, exe->parent_path());

  // Only the executable is overridden; the folder follows as its parent.
  set_executable_path_override("/opt/tessarix/tessarix");
  EXPECT_EQ(*installation_dir(), "/opt/tessarix");
  set_executable_path_override(std::nullopt);
  EXPECT_EQ(*installation_dir(), exe->parent_path());
}

TEST(Paths, XdgFoldersFollowTheEnvironment) {
  // The one xdg value goes into both variables, which is why the first row expects /x/data for
  // data and config alike. The other rows, null, relative and empty, must fall back to the home
  // folder.
  struct Case {
    const char* xdg;
    const char* home;
    const char* data;
    const char* config;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data", "/x/data"},
      {nullptr, "/home/u", "/home/u/.local/share", "/home/u/.config"},
      {"relative/ignored", "/home/u", "/home/u/.local/share", "/home/u/.config"},
      {"", "/home/u", "/home/u/.local/share", "/home/u/.config"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv data("XDG_DATA_HOME", c.xdg);
    ScopedEnv config("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(local_app_data_dir().value(), c.data) << (c.xdg ? c.xdg : "(unset)");
    EXPECT_EQ(user_config_dir().value(), c.config) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(Paths, OverridesWinUntilCleared) {
  ScopedEnv data("XDG_DATA_HOME", "/env/data");
  set_local_app_data_dir_override("/test/appdata");
  set_user_config_dir_override("/test/config");
  EXPECT_EQ(local_app_data_dir().value(), "/test/appdata");
  EXPECT_EQ(user_config_dir().value(), "/test/config");
  set_local_app_data_dir_override(std::nullopt);
  set_user_config_dir_override(std::nullopt);
  EXPECT_EQ(local_app_data_dir().value(), "/env/data");
}

}  // namespace
}  // namespace tessarix::platform
