/*
 * Checks studio_inputs_arg from JSON text to the final message, with one wrong field per object so
 * that the named field is unambiguous.
 */
#include "studio-core/studio/arguments.h"

#include <gtest/gtest.h>

#include "core/json/reader.h"

namespace tessarix::studio {
namespace {

// The owner reads which field is wrong and what it takes, never the
// reader's own English.
TEST(StudioArguments, RunInputErrorsNameTheFieldInTheSystemsWords) {
  struct Case {
    const char* inputs;
    std::string error;
  };
  // 4294967296 is one above the largest u32, and 512.5 shows that a fraction is refused, not
  // rounded. The audio_format row expects the raw key, as it has no label. An array and null have
  // no fields to name, so they get the general text.
  const Case cases[] = {
      {R"({"prompt":"a","width":-1})", "运行参数「宽」的值无效：须是 0 到 4294967295 之间的整数"},
      {R"({"steps":4294967296})", "运行参数「步数」的值无效：须是 0 到 4294967295 之间的整数"},
      {R"({"width":512.5})", "运行参数「宽」的值无效：须是 0 到 4294967295 之间的整数"},
      {R"({"prompt":5})", "运行参数「提示词」的值无效：须是文字"},
      {R"({"ref_images":"a.png"})", "运行参数「参考图片」的值无效：须是列表"},
      {R"({"overrides":[1]})", "运行参数「工作流参数」的值无效：须是键值对象"},
      {R"({"audio_format":"FLAC"})", "运行参数「audio_format」的值无效：不是可选的值"},
      {R"({"denoise":"half"})", "运行参数「重绘强度」的值无效：须是数字"},
      {R"([1, 2])", kTextBadRunInputs},
      {R"(null)", kTextBadRunInputs},
  };
  for (const auto& c : cases) {
    json::Value args = json::Value::object();
    args["inputs"] = json::parse(c.inputs).value();
    auto read = studio_inputs_arg(args);
    ASSERT_FALSE(read.ok()) << c.inputs;
    EXPECT_EQ(read.error().text(), c.error) << c.inputs;
  }
  // Valid inputs must pass through without the field-by-field search.
  json::Value fine{{"inputs", json::Value{{"prompt", "猫"}, {"width", 512}}}};
  auto read = studio_inputs_arg(fine);
  ASSERT_TRUE(read.ok()) << read.error().chain();
  EXPECT_EQ(read->width, 512u);
}

}  // namespace
}  // namespace tessarix::studio
