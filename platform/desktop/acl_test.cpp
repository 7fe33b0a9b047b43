/*
 * Checks command decisions against a small authority built in memory, and the permissions
 * generated for an app's commands. The shared helper allows two commands to local pages in one
 * window, and the tests vary one condition at a time or add a denial on top.
 */
#include "platform/desktop/acl.h"

#include <gtest/gtest.h>

namespace tessarix::platform::desktop {
namespace {

// Returned by value, so a test can add denials to its own copy.
CommandAuthority two_commands() {
  CommandAuthority a;
  Grant main{ExecutionContext::kLocal, "", {"main"}, {}};
  a.allowed["get_agent_status"] = {main};
  a.allowed["plugin:event|listen"] = {main};
  return a;
}

// Each refused row departs from an allowed one in a single respect: the window, its letter case,
// the origin or the command name.
TEST(CommandAuthority, RefusesByNameWindowAndOrigin) {
  auto a = two_commands();
  struct Case {
    const char* command;
    const char* window;
    ExecutionContext origin;
    bool allowed;
  } cases[] = {
      {"get_agent_status", "main", ExecutionContext::kLocal, true},
      {"get_agent_status", "other", ExecutionContext::kLocal, false},
      {"get_agent_status", "main", ExecutionContext::kRemote, false},
      {"get_agent_status", "Main", ExecutionContext::kLocal, false},
      {"plugin:event|listen", "main", ExecutionContext::kLocal, true},
      {"plugin:event|emit", "main", ExecutionContext::kLocal, false},
      {"unknown", "main", ExecutionContext::kLocal, false},
  };
  for (const auto& c : cases) {
    Status s = a.check(c.command, c.window, c.origin);
    EXPECT_EQ(s.ok(), c.allowed) << c.command << " from " << c.window;
    if (!s.ok()) {
      EXPECT_EQ(s.error().text(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(CommandAuthority, DeniedEntryWinsOverAllowed) {
  auto a = two_commands();
  // The denial matches through "*" while the allowed grant names "main" exactly; being more
  // specific does not help it.
  a.denied["get_agent_status"] = {Grant{ExecutionContext::kLocal, "", {"*"}, {}}};
  EXPECT_FALSE(a.check("get_agent_status", "main", ExecutionContext::kLocal).ok());
}

TEST(AppManifest, AllowAndDenyPerCommandWithDashedNames) {
  auto m = app_manifest({"bind_device", "studio_agent"});
  // Two commands, each with an allow and a deny entry, make four.
  ASSERT_EQ(m.permissions.size(), 4u);
  // Only the key is dashed; the list keeps the command's own underscore, the spelling calls are
  // matched by.
  EXPECT_EQ(m.permissions.at("allow-bind-device").allow, std::vector<std::string>{"bind_device"});
  EXPECT_TRUE(m.permissions.at("allow-bind-device").deny.empty());
  EXPECT_EQ(m.permissions.at("deny-studio-agent").deny, std::vector<std::string>{"studio_agent"});
  EXPECT_FALSE(m.default_set.has_value());
}

}  // namespace
}  // namespace tessarix::platform::desktop
