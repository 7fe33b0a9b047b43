// Permissions, outside-assistant kinds and token usage in their JSON forms.
#include <gtest/gtest.h>

#include <limits>

#include "src/studio_agent/values.h"

namespace tessarix::studio_agent {
namespace {
using json::Value;

TEST(AgentValues, EnumerationsReadFromTheNameOrAOneKeyObject) {
  EXPECT_EQ(session_permission_arg("auto_studio").value(), SessionPermission::auto_studio);
  EXPECT_EQ(session_permission_arg(Value{{"chat", nullptr}}).value(), SessionPermission::chat);
  // Refused in turn: wrong letter case, a payload other than null, no key, two keys, a number and
  // null.
  for (Value bad : {Value("Auto_studio"), Value{{"chat", 1}}, Value::object(), Value{{"chat", nullptr}, {"confirm", nullptr}},
                    Value(2), Value()})
    EXPECT_FALSE(session_permission_arg(bad).ok()) << bad;
  EXPECT_NE(session_permission_arg("x").error().text().find("expected one of `chat`"), std::string::npos);
  EXPECT_EQ(parse_external_kind("work_buddy").value(), ExternalKind::work_buddy);
  EXPECT_EQ(external_kind_to_json(ExternalKind::trae), "trae");
  EXPECT_EQ(permission_to_json(SessionPermission::risk_based), "risk_based");
  // The keys come out sorted, so is_default stands before name although the serializer lists it
  // last.
  EXPECT_EQ(json::write(serialize_external_model({"m", "M", true})), R"({"id":"m","is_default":true,"name":"M"})");
}

TEST(AgentValues, UsageOfAnEvent) {
  // Absent keys stay unknown, and the whole number 2 is read as the double 2.0.
  EXPECT_EQ(deserialize_usage(Value{{"model_usage", {{"input_tokens", 3}, {"generation_ms", 2}}}}),
            (Usage{3, std::nullopt, std::nullopt, 2.0}));
  // A single malformed field, such as -1 or 1.5 tokens or a time given as text, leaves no usage at
  // all.
  for (Value bad : {Value{{"model_usage", nullptr}}, Value{{"model_usage", "x"}}, Value{{"model_usage", {{"input_tokens", -1}}}},
                    Value{{"model_usage", {{"output_tokens", 1.5}}}}, Value{{"model_usage", {{"generation_ms", "1"}}}},
                    Value{{"type", "assistant"}}, Value("x")})
    EXPECT_EQ(deserialize_usage(bad), std::nullopt) << bad;
  // Infinity cannot be written in JSON and comes out as null, like the missing count.
  EXPECT_EQ(json::write(usage_to_json(Usage{1, std::nullopt, 2, std::numeric_limits<double>::infinity()})),
            R"({"generation_ms":null,"input_tokens":1,"output_tokens":null,"timed_tokens":2})");
}

Value reply(Value usage) { return Value{{"type", "assistant"}, {"model_usage", std::move(usage)}}; }

TEST(AgentValues, TheTurnSummary) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::vector<Value> events;
    std::optional<TurnUsageSummary> summary;
  };
  // Rates come from the totals: 100 + 50 tokens in 1000 + 500 ms give 100 per second. In "only
  // this turn counts" the 100 lies before turn_start, and the null and the -3 are skipped, which
  // leaves 4. In "saturating" max + 5 stays at max. "zero time" gives a summary with every field
  // empty instead of none, because its token count was known.
  for (const Case& c : std::vector<Case>{
           {"no usage", {Value{{"type", "turn_start"}}, Value{{"type", "user"}}}, std::nullopt},
           {"counts without timing",
            {reply({{"input_tokens", 10}, {"output_tokens", 5}}), reply({{"input_tokens", 1}, {"output_tokens", 2}})},
            TurnUsageSummary{11, 7, std::nullopt}},
           {"120 tokens in 2 s", {reply({{"timed_tokens", 120}, {"generation_ms", 2000}})}, TurnUsageSummary{std::nullopt, std::nullopt, 60.0}},
           {"two timed replies",
            {reply({{"input_tokens", 1}, {"timed_tokens", 100}, {"generation_ms", 1000}}),
             reply({{"timed_tokens", 50}, {"generation_ms", 500}})},
            TurnUsageSummary{std::nullopt, std::nullopt, 100.0}},
           {"the newer reply without timing",
            {reply({{"timed_tokens", 100}, {"generation_ms", 1000}}), reply({{"output_tokens", 3}})}, std::nullopt},
           {"only this turn counts",
            {reply({{"input_tokens", 100}}), Value{{"type", "turn_start"}}, reply({{"input_tokens", 4}}),
             reply({{"input_tokens", nullptr}}), reply({{"input_tokens", -3}})},
            TurnUsageSummary{4, std::nullopt, std::nullopt}},
           {"saturating", {reply({{"input_tokens", max}}), reply({{"input_tokens", 5}})}, TurnUsageSummary{max, std::nullopt, std::nullopt}},
           {"zero time", {reply({{"timed_tokens", 5}, {"generation_ms", 0}})}, TurnUsageSummary{}},
       }) {
    auto got = summarize_turn_usage(c.events);
    // The newer reply lacks output_tokens and timing: both unknown for the turn.
    if (std::string(c.what) == "the newer reply without timing") {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->tokens_per_second, std::nullopt);
      EXPECT_EQ(got->output_tokens, std::nullopt);
      continue;
    }
    // Comparing optionals also tells no summary apart from one whose fields are all empty.
    EXPECT_EQ(got, c.summary) << c.what;
  }
  EXPECT_EQ(json::write(serialize_usage({7, std::nullopt, 60.0})),
            R"({"input_tokens":7,"output_tokens":null,"tokens_per_second":60.0})");
}

}  // namespace
}  // namespace tessarix::studio_agent
