// The event log: closing what an interrupted turn or install left open,
// the turn's pushes, and compaction through the command.
#include <gtest/gtest.h>

#include "src/studio_agent/events.h"
#include "tests/studio_agent_doubles/agent_fixture.h"

namespace tessarix::studio_agent {
namespace {
using testing::AgentFixture;
using json::Value;

// Reduces events to their types so that a whole log can be compared as a list of strings. An event
// without a type shows as an empty string, not as a gap.
std::vector<std::string> types(const std::vector<Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("type", ""));
  return out;
}

// Each row stores a log, closes it and checks the additions twice: in the caller's list and in the
// store.
TEST(AgentEvents, ClosingInterruptedMarkers) {
  struct Case {
    std::vector<std::string> log;
    std::vector<std::string> added;
  };
  // With both an install and a turn open, install_end is expected before turn_end. A start that
  // already has its end gets nothing more, so the fifth row, whose log ends on a closed turn, adds
  // nothing.
  for (const Case& c : std::vector<Case>{
           {{}, {}},
           {{"turn_start", "user", "assistant"}, {"turn_end"}},
           {{"turn_start", "turn_end"}, {}},
           {{"install_start", "turn_start"}, {"install_end", "turn_end"}},
           {{"install_start", "install_progress", "turn_start", "turn_end"}, {}},
           {{"turn_start", "turn_end", "install_start"}, {"install_end"}},
           {{"turn_start", "install_start", "install_end"}, {"turn_end"}},
       }) {
    AgentFixture f;
    std::string s = f.new_session();
    std::vector<Value> events;
    for (const auto& t : c.log) events.push_back(new_session_event(f.store(), s, {{"type", t}}, f.clock).value());
    // This one goes into the list but not into the store, so from here on the two differ in length
    // by one.
    events.push_back(Value{{"no", "type"}});  // skipped, whatever it is
    ASSERT_TRUE(close_interrupted_markers(f.store(), s, events, f.clock).ok());
    // The extra 1 steps over the untyped event. With three stored events the list holds four
    // before closing, and the additions begin at index 4.
    auto added = std::vector<Value>(events.begin() + static_cast<std::ptrdiff_t>(c.log.size()) + 1, events.end());
    EXPECT_EQ(types(added), c.added) << ::testing::PrintToString(c.log);
    EXPECT_EQ(list_session_events(f.store(), s)->size(), c.log.size() + c.added.size()) << "stored too";
    for (const auto& e : added) {
      if (e["type"] == "install_end") {
        EXPECT_EQ(e["text"], "上次安装中断，可以重新检查。");
      }
    }
  }
}

// A turn cut off while the owner was asked leaves no approval open: each
// request still waiting in that turn is settled as refused before it ends.
TEST(AgentEvents, AnInterruptedTurnSettlesItsOpenApprovals) {
  // The request id ties an answer to its question. Answers here say allowed, so a refusal found
  // later can only come from the closing.
  auto approval = [](const char* r) { return Value{{"type", "approval"}, {"request", r}, {"name", "workspace_write"}}; };
  auto result = [](const char* r) { return Value{{"type", "approval_result"}, {"request", r}, {"allowed", true}}; };
  struct Case {
    std::vector<Value> log;
    std::vector<std::string> settled;  // requests refused, in order; then the turn's end
  };
  for (const Case& c : std::vector<Case>{
           {{{{"type", "turn_start"}}, approval("a")}, {"a"}},
           {{{{"type", "turn_start"}}, approval("a"), result("a"), approval("b")}, {"b"}},
           // An earlier turn's request is not this turn's to settle.
           {{{{"type", "turn_start"}}, approval("old"), {{"type", "turn_start"}}}, {}},
       }) {
    // Both overloads get the same log, one as values and one as stored texts, and must add the
    // same events.
    for (bool as_text : {false, true}) {
      AgentFixture f;
      std::string s = f.new_session();
      std::vector<Value> events;
      for (const auto& e : c.log) events.push_back(new_session_event(f.store(), s, e, f.clock).value());
      if (as_text) {
        auto log = list_session_event_texts(f.store(), s);
        ASSERT_TRUE(log.ok());
        ASSERT_TRUE(close_interrupted_markers(f.store(), s, *log, f.clock, std::nullopt).ok());
      } else {
        ASSERT_TRUE(close_interrupted_markers(f.store(), s, events, f.clock).ok());
      }
      // Read back from the store, because only there can the two variants be compared alike.
      auto stored = list_session_events(f.store(), s).value();
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < c.settled.size(); ++i) expected.push_back("approval_result");
      expected.push_back("turn_end");
      // No extra 1 here: all of the events before the additions were stored.
      auto added = std::vector<Value>(stored.begin() + static_cast<std::ptrdiff_t>(c.log.size()), stored.end());
      ASSERT_EQ(types(added), expected) << ::testing::PrintToString(c.log) << (as_text ? " (text)" : "");
      for (std::size_t i = 0; i < c.settled.size(); ++i) {
        EXPECT_EQ(added[i]["request"], c.settled[i]);
        EXPECT_EQ(added[i]["allowed"], false);
      }
    }
  }
}

TEST(AgentEvents, PushesStoreSendAndAppendInOrder) {
  AgentFixture f;
  std::string s = f.new_session();
  // TurnEvents refers to the store and the clock instead of owning them, so the fixture must
  // outlive it.
  TurnEvents turn{f.store(), s, f.desk.emit, f.clock, {}};
  auto pushed = turn_push_event(turn, {{"type", "user"}, {"text", "hi"}, {"id", "mine"}, {"time", 1}});
  ASSERT_TRUE(pushed.ok());
  EXPECT_NE((*pushed)["id"], "mine") << "ids and times are the log's";
  // A UUID in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ((*pushed)["id"].get<std::string>().size(), 36u);
  EXPECT_NE((*pushed)["time"], 1);
  // Goes straight to the window, past the store and the turn's own list. That is why two events
  // were sent below while turn.events holds one.
  emit_turn_event_live(f.desk.emit, s, {{"type", "delta"}, {"text", "片"}});
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].first, "studio-agent-event");
  EXPECT_EQ(f.events[0].second, (Value{{"session", s}, {"event", *pushed}}));
  EXPECT_EQ(turn.events, std::vector<Value>{*pushed});
  ASSERT_TRUE(emit_tool_progress(turn, "下载 50%").ok());
  EXPECT_EQ(turn.events.back()["text"], "下载 50%");
  EXPECT_EQ(types(f.log(s)), (std::vector<std::string>{"user", "install_progress"})) << "live deltas are never stored";
}

TEST(AgentEvents, CompactThroughTheCommand) {
  AgentFixture f;
  std::string s = f.new_session();
  // An empty log is refused, with the text the owner sees.
  EXPECT_EQ(f.fails("compact", {{"session", s}}), "当前会话消息较少，暂无需压缩上下文");
  for (const char* t : {"one", "two"}) ASSERT_TRUE(new_session_event(f.store(), s, {{"type", "user"}, {"text", t}}, f.clock).ok());
  ASSERT_TRUE(new_session_event(f.store(), s, {{"type", "turn_start"}}, f.clock).ok());
  ASSERT_TRUE(new_session_event(f.store(), s, {{"type", "user"}, {"text", "three"}}, f.clock).ok());
  Value event = f.ok("compact", {{"session", s}});
  EXPECT_EQ(event["type"], "compaction");
  // Of the three user messages "one", "two" and "three" the last two are kept, which leaves 3 - 2
  // = 1 to compress.
  EXPECT_EQ(event["keep"], 2);
  EXPECT_EQ(event["compressed_count"], 1);
  EXPECT_EQ(event["text"], "one");
  EXPECT_EQ(types(f.log(s)), (std::vector<std::string>{"user", "user", "turn_start", "user", "turn_end", "compaction"}))
      << "the cut-off turn is closed first";
  ASSERT_FALSE(f.events.empty());
  EXPECT_EQ(f.events.back().second, (Value{{"session", s}, {"event", event}}));
  // No message came in between, so the new text is only the prefix and the earlier summary.
  Value again = f.ok("compact", {{"session", s}});
  EXPECT_EQ(again["text"], "先前会话摘要，仅作参考：one") << "the second digest starts with the first summary";
}

}  // namespace
}  // namespace tessarix::studio_agent
