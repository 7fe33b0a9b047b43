#include "core/json/json.h"

#include <gtest/gtest.h>

namespace tessarix::json {
namespace {

enum class Engine { comfyui, tela };
inline constexpr std::array<std::string_view, 2> kEngineNames{"comfyui", "tela"};
struct Spec {
  std::string id;
  Engine engine = Engine::comfyui;
  std::optional<std::uint32_t> frames;
  std::vector<std::string> tags;
};

}  // namespace

template <>
struct Codec<Engine> : EnumCodec<Engine, kEngineNames> {};

namespace {
const Record<Spec>& spec_record() {
  static const auto r = Record<Spec>("Spec")
                            .required("id", &Spec::id)
                            .defaulted("engine", &Spec::engine)
                            .optional("frames", &Spec::frames)
                            .omit_when_default()
                            .defaulted("tags", &Spec::tags);
  return r;
}
}  // namespace

template <>
struct Codec<Spec> : RecordCodec<Spec, &spec_record> {};

namespace {

TEST(JsonParse, ReadsADocument) {
  auto v = parse(R"({"a":[1,-2,1.5,"x",true,null]})");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(write(*v), R"({"a":[1,-2,1.5,"x",true,null]})");
}

TEST(JsonRecord, Example) {
  auto s = read_text<Spec>(R"({"id":"a","frames":null})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(write_text(*s), R"({"id":"a","engine":"comfyui","tags":[]})");
  auto p = read_text<Spec>(R"(["a","tela"])");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->engine, Engine::tela);
  Value view = to_value(*p);
  put(view, "extra", std::uint32_t{7});
  EXPECT_EQ(write(view), R"({"engine":"tela","extra":7,"id":"a","tags":[]})");
  EXPECT_EQ(read_text<Spec>(R"({"frames":1})").error().text(), "missing field `id` at line 1 column 12");
}

}  // namespace
}  // namespace tessarix::json
