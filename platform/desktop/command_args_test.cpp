/*
 * Feeds read_file_dialog_args hand-built JSON and checks both outcomes: a table of inputs that are
 * read or refused, then one full set of arguments compared member by member.
 */
#include "platform/desktop/command_args.h"

#include <gtest/gtest.h>

namespace tessarix::platform::desktop {
namespace {
// Refusals are compared as whole strings, so a change to kInvalidArgsText, to the type names or to
// the wording around them fails here.
TEST(FileDialogArgs, WrongTypesAreRefusedNotThrown) {
  struct Case {
    json::Value args;
    std::string error;  // empty: read
  } cases[] = {
      {json::Value::object(), ""},
      {nullptr, ""},
      {{{"directory", true}, {"multiple", nullptr}, {"title", "选"}}, ""},
      {{{"directory", "yes"}}, "命令参数无效：invalid args `directory` for command `plugin:dialog|open`: invalid type: string, expected a boolean"},
      {{{"multiple", 1}}, "命令参数无效：invalid args `multiple` for command `plugin:dialog|open`: invalid type: integer, expected a boolean"},
      {{{"filters", {{{"name", 5}}}}}, "命令参数无效：invalid args `name` for command `plugin:dialog|open`: invalid type: integer, expected a string"},
      {{{"filters", "images"}}, "命令参数无效：invalid args `filters` for command `plugin:dialog|open`: invalid type: string, expected a sequence"},
      {{{"filters", {7}}}, "命令参数无效：invalid args `filters` for command `plugin:dialog|open`: invalid type: integer, expected struct DialogFilter"},
      {{{"filters", {{{"extensions", {"png", -1}}}}}}, "命令参数无效：invalid args `extensions` for command `plugin:dialog|open`: invalid type: negative integer, expected a string"},
      {{{"defaultPath", {{"a", 1}}}}, "命令参数无效：invalid args `defaultPath` for command `plugin:dialog|open`: invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = read_file_dialog_args(c.args, "plugin:dialog|open");
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(read.ok()) << c.args.dump() << ": " << read.error().text();
    } else {
      // ASSERT ends the test here, because the next line reads an error that a successful result
      // would not have.
      ASSERT_FALSE(read.ok()) << c.args.dump();
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
}

TEST(FileDialogArgs, ReadsEveryMember) {
  auto read = read_file_dialog_args(
      {{"title", "t"}, {"defaultPath", "/d"}, {"multiple", true},
       {"filters", {{{"name", "图片"}, {"extensions", {"png", "jpg"}}}, {{"name", "全部"}}}}},
      "plugin:dialog|open");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->title, "t");
  EXPECT_EQ(read->default_path, "/d");
  EXPECT_TRUE(read->multiple);
  // "directory" was not sent, so it keeps the default.
  EXPECT_FALSE(read->directory);
  ASSERT_EQ(read->filters.size(), 2u);
  EXPECT_EQ(read->filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  // The second filter carries only a name and must still arrive, with no extensions.
  EXPECT_TRUE(read->filters[1].extensions.empty());
}

}  // namespace
}  // namespace tessarix::platform::desktop
