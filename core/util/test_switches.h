// Switches only tests use: environment variables that loosen a check so a
// fake can stand in for a real peer. They count only in a program started
// for automation (--automation), which turns them on once at start; the
// program started normally ignores them whatever the environment says.
//
//   util::enable_test_switches();                 // main(), under --automation
//   if (auto v = util::test_switch("TESSARIX_X")) use(*v);
#pragma once

#include <optional>
#include <string>

namespace tessarix::util {

void enable_test_switches();
bool test_switches_enabled();
// The variable's value: none while test switches are off or it is unset.
std::optional<std::string> test_switch(const char* name);

}  // namespace tessarix::util
