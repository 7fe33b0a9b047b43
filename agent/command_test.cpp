/*
 * Runs argument lists through the command line parser and compares the parsed fields or the exact
 * error text. It also pins the default state directory, which the cases without a directory flag
 * rely on.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/main.h"

namespace tessarix::agent {
namespace {

struct ParseCase {
  std::vector<std::string> args;
  std::string subcommand;
  std::string state_dir;  // "" means the default
  std::string config;
  bool tray;
};

// Covers both dash forms and both ways of giving a value. An empty expected directory is replaced
// by default_root(), so the table does not depend on the machine.
TEST(CommandLine, PicksSubcommandAndFlags) {
  const ParseCase cases[] = {
      {{}, "run", "", "", false},
      {{"--state-dir", "/d"}, "run", "/d", "", false},
      {{"-state-dir=/d"}, "run", "/d", "", false},
      {{"status", "--state-dir", "/d"}, "status", "/d", "", false},
      {{"run", "--config=/c.json", "--tray"}, "run", "", "/c.json", true},
      {{"run", "-tray=false"}, "run", "", "", false},
      {{"hardware", "--state-dir=/x"}, "hardware", "/x", "", false},
      {{"version"}, "version", "", "", false},
      // A switch takes its value only after "=": "true" here is left over.
  };
  for (const auto& c : cases) {
    std::string usage;
    auto got = parse_command_line(c.args, &usage);
    ASSERT_TRUE(got.ok()) << testing::PrintToString(c.args) << ": " << got.error().chain();
    EXPECT_EQ(got->subcommand, c.subcommand);
    EXPECT_EQ(got->state_dir, c.state_dir.empty() ? default_root() : c.state_dir);
    EXPECT_EQ(got->config, c.config);
    EXPECT_EQ(got->tray, c.tray);
  }
}

// "--tray true" is refused because the switch leaves "true" behind as an extra argument. An
// unknown subcommand such as "start" ends the same way.
TEST(CommandLine, RefusesBadArguments) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"start"}, kUsageError},
      {{"run", "extra"}, kUsageError},
      {{"--tray", "true"}, kUsageError},
      {{"--state-dir"}, "flag needs an argument: -state-dir"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-h"}, "flag: help requested"},
      {{"--tray=maybe"}, "invalid boolean value \"maybe\" for -tray: parse error"},
  };
  for (const auto& [args, text] : cases) {
    std::string usage;
    auto got = parse_command_line(args, &usage);
    ASSERT_FALSE(got.ok()) << testing::PrintToString(args);
    EXPECT_EQ(got.error().text(), text);
    // The help text must be there even when parsing fails, since that is when it is shown.
    EXPECT_NE(usage.find("existing installation state directory"), std::string::npos);
  }
}

TEST(CommandLine, DefaultRootIsUnderTheUsersDataFolder) {
  ::setenv("XDG_DATA_HOME", "/home/u/data", 1);
  // The expected path is the variable's folder with the fixed tail Norvell/Agent/state.
  EXPECT_EQ(default_root(), "/home/u/data/Norvell/Agent/state");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace tessarix::agent
