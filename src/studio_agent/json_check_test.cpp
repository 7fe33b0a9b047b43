// The quick object check agrees with the strict reader on what it takes.
#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "src/studio_agent/json_check.h"

namespace tessarix::studio_agent {
namespace {

TEST(AgentJsonCheck, AgreesWithTheStrictReader) {
  // With the outer object, 126 arrays make 127 open containers, and too_deep has 128. If kMaxDepth
  // is 128, the checker takes the first and refuses the second, so the pair sits on both sides of
  // its limit.
  std::string deep_ok(126, '[');
  deep_ok = "{\"a\":" + deep_ok + std::string(126, ']') + "}";
  std::string too_deep = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  for (std::string text : std::vector<std::string>{
           R"({})", R"( {"a":1} )", R"({"a":[1,-2.5e+3,0,true,false,null,"x\u00e9\n"],"b":{"c":{}}})",
           "{\"t\":\"字\"}", R"({"a":[]})", R"({"a":[{}, []]})", deep_ok, too_deep,
           R"([])", R"("x")", R"({"a":1,})", R"({"a" 1})", R"({"a":01})", R"({"a":1.})", R"({"a":.5})",
           R"({"a":-})", R"({"a":1e})", R"({"a":tru})", R"({"a":"\x"})", R"({"a":"\u12"})", "{\"a\":\"\x01\"}",
           "{\"a\":\"\xff\"}", "{\"a\":\"\xe5\xad\"}", R"({"a":1}})", R"({"a":1} x)", R"({"a":[1,]})", R"({1:2})",
           R"({"a":1)", R"({"a":"x)", "", R"({"a":[1 2]})", R"({,})",
       }) {
    auto strict = json::parse(text);
    // The expected answer is computed, not written down, so a change in either parser shows as a
    // mismatch. The is_object() test makes [] and "x" expected refusals.
    bool expected = strict.ok() && strict->is_object();
    EXPECT_EQ(is_json_object_text(text), expected) << text;
  }
}

}  // namespace
}  // namespace tessarix::studio_agent
