// The history a turn sends, and the owner's compaction of it.
#include <gtest/gtest.h>

#include "src/studio_agent/compaction.h"
#include "src/studio_agent/events.h"
#include "src/studio_agent/history.h"
#include "tests/studio_agent_doubles/agent_fixture.h"

namespace tessarix::studio_agent {
namespace {
using testing::AgentFixture;
using json::Value;

Value user(const std::string& t) { return {{"type", "user"}, {"text", t}}; }
// An empty calls array is the default, which must produce a message without a tool_calls key.
Value assistant(const std::string& t, Value calls = Value::array()) {
  return {{"type", "assistant"}, {"text", t}, {"calls", std::move(calls)}};
}
Value call(const std::string& id) { return {{"id", id}, {"name", "list_models"}, {"arguments", "{}"}}; }
Value result(const std::string& id, Value r = {{"ok", true}, {"value", 1}}) {
  return {{"type", "tool_result"}, {"call_id", id}, {"name", "list_models"}, {"result", std::move(r)}};
}
// keep is a Value and not a number so that tests can pass negative, fractional, string and null
// windows.
Value compaction(Value keep, const std::string& text = "digest") {
  return {{"type", "compaction"}, {"keep", std::move(keep)}, {"text", text}};
}

// One letter per message: u(ser), a(ssistant), t(ool), s(ystem).
std::string shape(const std::vector<Value>& messages) {
  // The first letters of the four roles differ, so a short string is enough to check the order of
  // a whole history.
  std::string out;
  for (const auto& m : messages) out += m["role"].get<std::string>()[0];
  return out;
}

TEST(AgentHistory, ToolCallsArePairedWithTheirResults) {
  auto m = build_history_messages({user("u"), assistant("a", {call("A"), call("B")}), result("A"), user("v")});
  // Call B never gets a result, so its placeholder must stand before the next user message: the
  // second t comes ahead of the last u.
  ASSERT_EQ(shape(m), "uattu");
  EXPECT_EQ(m[1]["tool_calls"][0],
            (Value{{"id", "A"}, {"type", "function"}, {"function", {{"name", "list_models"}, {"arguments", "{}"}}}}));
  EXPECT_EQ(m[2], (Value{{"role", "tool"}, {"tool_call_id", "A"}, {"content", R"({"ok":true,"value":1})"}}));
  EXPECT_EQ(m[3]["tool_call_id"], "B");
  EXPECT_EQ(m[3]["content"], std::string(kMissingToolResult));

  // The repeated A and the unknown Z leave no trace; only the first result for A is paired.
  EXPECT_EQ(shape(build_history_messages({assistant("a", {call("A")}), result("A"), result("A"), result("Z")})), "at");
  EXPECT_EQ(build_history_messages({assistant("a", {call("A")}), result("A", "text \"q\"")})[1]["content"],
            R"("text \"q\"")");
  // A numeric id drops the call but not the reply, and the empty tool_calls array remains.
  EXPECT_EQ(build_history_messages({assistant("a", Value::array({Value{{"id", 3}}}))})[0]["tool_calls"], Value::array());
  EXPECT_FALSE(build_history_messages({assistant("a")})[0].contains("tool_calls"));
  // A user event without text still yields a message, with null content.
  EXPECT_TRUE(build_history_messages({Value{{"type", "user"}}})[0]["content"].is_null());
}

TEST(AgentHistory, InstallationTurnsStayOut) {
  Value install{{"type", "turn_start"}, {"task", "install"}};
  Value start{{"type", "turn_start"}};
  Value end{{"type", "turn_end"}};
  // Everything from the installation start to its turn_end disappears, including the user message
  // b.
  EXPECT_EQ(shape(build_history_messages({user("a"), install, user("b"), end, user("c")})), "uu");
  // No turn_end here: the ordinary start closes the installation turn, so b is hidden and c is
  // kept.
  EXPECT_EQ(shape(build_history_messages({install, user("b"), start, user("c")})), "u");
}

TEST(AgentHistory, CompactionWindows) {
  std::vector<Value> five{user("1"), user("2"), user("3"), user("4"), user("5")};
  auto with = [&](Value keep) {
    auto e = five;
    e.push_back(compaction(std::move(keep)));
    return build_history_messages(e);
  };
  // The summary comes first, followed by the last two of the five messages.
  EXPECT_EQ(shape(with(2)), "suu");
  EXPECT_EQ(with(2)[0]["content"], "先前会话摘要，仅作参考：digest");
  // A window larger than the history keeps all five and still adds the summary in front.
  EXPECT_EQ(shape(with(10)), "suuuuu");
  // An unusable keep makes the whole compaction event ignored, so no summary appears and no
  // history is lost.
  for (Value ignored : {Value(-1), Value(2.5), Value("2"), Value()}) EXPECT_EQ(shape(with(ignored)), "uuuuu") << ignored;

  auto twice = five;
  twice.push_back(compaction(2, "first"));
  twice.push_back(compaction(3, "second"));
  auto m = build_history_messages(twice);
  // The first compaction leaves its summary plus messages 4 and 5. The second keeps three, which
  // is exactly that list, so the older summary survives behind the new one.
  EXPECT_EQ(shape(m), "ssuu");
  EXPECT_EQ(m[1]["content"], "先前会话摘要，仅作参考：first");

  // A window that would open on tool results takes in the call they answer.
  auto split = build_history_messages(
      {user("u"), assistant("a", {call("A"), call("B")}), result("A"), result("B"), compaction(2)});
  // keep 2 would open on the result for A, so the window grows to 3 and takes in the assistant
  // reply; only the user message gives way to the summary.
  EXPECT_EQ(shape(split), "satt");
  EXPECT_EQ(split[1]["tool_calls"].size(), 2u);
}

TEST(AgentCompaction, TheOwnersDigest) {
  AgentFixture f;
  const std::string s = "0b6c2d1e-8f1a-4c3b-9d2e-1f2a3b4c5d6e";
  auto compact = [&](const std::vector<Value>& events) { return compact_session(f.store(), s, events, f.clock); };

  // Two messages are no more than the window keeps, so nothing is left to digest and the call is
  // refused.
  EXPECT_EQ(compact({user("a"), user("b")}).error().text(), "当前会话消息较少，暂无需压缩上下文");
  auto three = compact({user("a"), user("b"), user("c")});
  ASSERT_TRUE(three.ok());
  // Of three messages, the last two stay and only the first goes into the digest.
  EXPECT_EQ((*three)["compressed_count"], 1);
  EXPECT_EQ((*three)["keep"], 2);
  EXPECT_EQ((*three)["text"], "a");
  EXPECT_EQ((*three)["id"].get<std::string>().size(), 36u) << "stored as an event";

  // The older messages have no text of their own, and the tool result's JSON is not used as a
  // substitute, so a fixed sentence stands in.
  EXPECT_EQ((*compact({user(""), assistant("", {call("A")}), result("A"), user("x"), user("y")}))["text"],
            "已压缩较早对话上下文");

  std::vector<Value> long_talk;
  std::string line(130, 'x');
  // Each message is one digit plus 130 letters, 131 characters in all, which is over the 120 an
  // entry may hold.
  for (int i = 0; i < 12; ++i) long_talk.push_back(user(std::to_string(i % 10) + line));
  std::string expected;
  // The digest is expected to hold the first six of the twelve messages, each cut to 120
  // characters and joined by " / ".
  for (int i = 0; i < 6; ++i) expected += (i ? " / " : "") + (std::to_string(i) + line).substr(0, 120);
  EXPECT_EQ((*compact(long_talk))["text"], expected);
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "字";
  // The character takes 3 bytes in UTF-8, so 120 of them make 360 bytes out of the 600 passed in.
  EXPECT_EQ((*compact({user(chinese), user("b"), user("c")}))["text"].get<std::string>().size(), 360u)
      << "120 characters, not bytes";

  // The two kept messages would be bare tool results: the call stays too.
  auto split = compact({user("u"), assistant("a", {call("A"), call("B")}), result("A"), result("B")});
  ASSERT_TRUE(split.ok());
  // The window grows from 2 to 3 to reach the assistant reply, which leaves just the user message
  // to digest.
  EXPECT_EQ((*split)["keep"], 3);
  EXPECT_EQ((*split)["compressed_count"], 1);
  // Without the leading user message the widened window covers all three messages, so the answer
  // is the same refusal as for a short session.
  EXPECT_EQ(compact({assistant("a", {call("A"), call("B")}), result("A"), result("B")}).error().text(),
            "当前会话消息较少，暂无需压缩上下文")
      << "nothing left to digest without splitting";
}

}  // namespace
}  // namespace tessarix::studio_agent
