/*
 * Feeds hand-made event-stream bytes to ChatStreamReader and checks what comes out: sink
 * callbacks, the gathered answer and reasoning, the assembled tool calls and the final Status. A
 * Fed record receives the callbacks through sink_into, and feed_all pushes the chunks and then
 * finishes the reader, so fragments and the first error end up side by side. Two option sets tell
 * apart the chat that fails on the server's error events and the one that reads on. Error texts
 * are compared whole, so rewording one in the reader breaks these tables.
 */
#include "studio-core/local_chat/chat_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/json/reader.h"

namespace tessarix::studio {
namespace {

using json::Value;

// With server_errors an `error:` line or an `error` member in a chunk ends the stream as a
// failure; kAssistant leaves it off, and the first test ends with such input passing as data.
const ChatStreamOptions kLocalChat{.server_errors = true};
const ChatStreamOptions kAssistant{.bad_chunk_text = "模型流事件格式无效"};

std::string data(const Value& chunk) { return "data: " + json::write(chunk) + "\n\n"; }
Value delta(const Value& d) { return Value{{"choices", Value::array({Value{{"delta", d}}})}}; }
Value call_delta(const Value& element) { return delta(Value{{"tool_calls", Value::array({element})}}); }

struct Fed {
  std::vector<std::string> text, reasoning;
  // The bool is the sink's second argument: false when the numbers came from timings, true when a
  // usage object gave them.
  std::vector<std::pair<ChatUsage, bool>> usage;
  Status status;
};

// `fed` must be the record that the reader's sink writes to, or the status and the fragments part
// ways. finish runs only after every chunk was accepted, so it cannot replace the error of a
// failed feed.
Fed feed_all(ChatStreamReader& reader, const std::vector<std::string>& chunks, Fed& fed) {
  for (const auto& c : chunks) {
    fed.status = reader.feed(c);
    if (!fed.status.ok()) break;
  }
  if (fed.status.ok()) fed.status = reader.finish();
  return fed;
}

// The callbacks refer to the caller's record, which must therefore outlive the reader; the tests
// declare it first.
ChatStreamSink sink_into(Fed& fed) {
  return {.text = [&](const std::string& f) { fed.text.push_back(f); },
          .reasoning = [&](const std::string& f) { fed.reasoning.push_back(f); },
          .usage = [&](const ChatUsage& u, bool object) { fed.usage.emplace_back(u, object); }};
}

// The event stream as the server sends it, line by line.
TEST(ChatStreamReader, ReadsDataLinesAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> fragments;
    bool finished;
    std::string error;  // empty: no error
  };
  const std::string hel = R"(data: {"choices":[{"delta":{"content":"Hel"}}]})";
  const std::string lo = R"(data: {"choices":[{"delta":{"content":"lo"}}]})";
  // The split case cuts `hel` after 9 bytes, inside `data: {"c`, then `lo` after `dat` and the end
  // marker after `[DO`, so a line has to be joined across feeds. The last case exceeds the line
  // limit by the six bytes of `data: ` and must be refused although no line feed ever comes.
  const Case cases[] = {
      {"two fragments", {hel + "\n\n" + lo + "\n\ndata: [DONE]\n\n"}, {"Hel", "lo"}, true, ""},
      {"split anywhere",
       {hel.substr(0, 9), hel.substr(9) + "\r\n" + lo.substr(0, 3), lo.substr(3) + "\r\ndata: [DO", "NE]\r\n"},
       {"Hel", "lo"}, true, ""},
      {"comments, events, blanks, data without space",
       {": ping\nevent: message\n\n" R"(data:{"choices":[{"delta":{"content":"x"}}]})" "\n" + hel + "\ndata:[DONE]\n"},
       {"x", "Hel"}, true, ""},
      {"no delta, null content, empty choices",
       {R"(data: {"choices":[{"finish_reason":"stop"}]})" "\n" R"(data: {"choices":[{"delta":{"content":null}}]})"
        "\n" R"(data: {"choices":[]})" "\n" R"(data: {"object":"x"})" "\n"},
       {}, false, ""},
      {"nothing after the end marker", {"data: [DONE]\n" + hel + "\n"}, {}, true, ""},
      {"malformed JSON", {hel + "\ndata: {\"choices\":\n"}, {"Hel"}, false, "本地模型返回的数据无效"},
      {"the end marker with a blank after it is no end marker", {"data: [DONE] \n"}, {}, false, "本地模型返回的数据无效"},
      {"the server's error event", {hel + "\nerror: {\"code\":500,\"message\":\"the context is full\"}\n"}, {"Hel"},
       false, "本地模型出错：the context is full"},
      {"an error object as data", {R"(data: {"error":{"message":"bad request"}})" "\n"}, {}, false,
       "本地模型出错：bad request"},
      {"bad UTF-8", {"data: \xff\n"}, {}, false, "本地模型返回的文本不是有效的 UTF-8"},
      {"an unterminated line past the limit", {"data: " + std::string(kMaxStreamLineBytes, 'x')}, {}, false,
       "模型流事件超过限制"},
  };
  // An error takes nothing back: the malformed line still leaves `Hel`, which the sink had
  // received before it.
  for (const auto& c : cases) {
    Fed fed;
    ChatStreamReader reader(sink_into(fed), kLocalChat);
    feed_all(reader, c.chunks, fed);
    EXPECT_EQ(fed.text, c.fragments) << c.name;
    EXPECT_EQ(reader.finished(), c.finished) << c.name;
    EXPECT_EQ(fed.status.ok() ? "" : fed.status.error().text(), c.error) << c.name;
  }
  // The end of the body ends a last line without its line feed.
  ChatStreamReader last({});
  ASSERT_TRUE(last.feed(hel + "\ndata: [DONE]").ok());
  // feed cannot decide yet, because a blank after `[DONE]` would make the line something else, as
  // the table shows.
  EXPECT_FALSE(last.finished());
  ASSERT_TRUE(last.finish().ok());
  EXPECT_TRUE(last.finished());
  EXPECT_EQ(last.answer(), "Hel");
  // A stop is seen before the next line.
  ChatStreamReader stopped({});
  int lines = 0;
  // The callback says no at its first call and yes from the second, so `hel` is read and `lo` is
  // not. feed still returns ok; stopped() is what tells the caller.
  ASSERT_TRUE(stopped.feed(hel + "\n" + lo + "\n", [&] { return ++lines > 1; }).ok());
  EXPECT_TRUE(stopped.stopped());
  EXPECT_EQ(stopped.answer(), "Hel");
  // Without server errors, error lines and members are data like any other.
  Fed fed;
  ChatStreamReader plain(sink_into(fed), kAssistant);
  feed_all(plain, {"error: boom\n" R"(data: {"error":{"message":"x"},"choices":[{"delta":{"content":"a"}}]})" "\n"}, fed);
  EXPECT_TRUE(fed.status.ok());
  EXPECT_EQ(fed.text, std::vector<std::string>{"a"});
}

TEST(ChatStreamReader, AssemblesToolCallsByIndex) {
  Fed fed;
  ChatStreamReader reader(sink_into(fed), kAssistant);
  // Elements with the same index are appended to one call: `update_` and `plan` make the name,
  // `{"st` and `eps":[]}` make the arguments. Index 2 comes without an index 1, so calls are
  // looked up by index and not by position.
  feed_all(reader,
           {data(call_delta({{"index", 0}, {"id", "call_1"}})),
            data(call_delta({{"index", 0}, {"function", {{"name", "update_"}, {"arguments", "{\"st"}}}})),
            data(call_delta({{"index", 0}, {"function", {{"name", "plan"}, {"arguments", "eps\":[]}"}}}})),
            data(call_delta({{"index", 2}, {"function", {{"name", "list_models"}}}})),
            data(Value{{"choices", Value::array({Value{{"delta", Value::object()}, {"finish_reason", "tool_calls"}}})}})},
           fed);
  ASSERT_TRUE(fed.status.ok()) << fed.status.error().chain();
  ASSERT_EQ(reader.calls().size(), 2u);
  const auto& first = reader.calls().at(0);
  EXPECT_EQ(first.id, "call_1");
  EXPECT_EQ(first.name, "update_plan");
  EXPECT_EQ(first.arguments, R"({"steps":[]})");
  EXPECT_EQ(reader.calls().at(2).name, "list_models");
  EXPECT_EQ(reader.finish_reason(), "tool_calls");

  struct Bad {
    const char* name;
    Value element;
    std::string error;
  };
  // The limit applies to the index itself and not to the number of calls seen. A fraction is
  // refused, not rounded, and the arguments case is a single byte too long.
  const Bad bad[] = {
      {"no index", {{"id", "x"}}, "工具调用缺少序号"},
      {"a negative index", {{"index", -1}}, "工具调用缺少序号"},
      {"a fractional index", {{"index", 1.5}}, "工具调用缺少序号"},
      {"index 64, even alone", {{"index", 64}}, "单步工具调用数量超过限制"},
      {"arguments past 32 KiB",
       {{"index", 0}, {"function", {{"arguments", std::string(kMaxCallArgumentBytes + 1, 'a')}}}},
       "工具参数超过限制"},
  };
  for (const auto& b : bad) {
    Fed f;
    ChatStreamReader r(sink_into(f), kAssistant);
    feed_all(r, {data(call_delta(b.element))}, f);
    EXPECT_EQ(f.status.ok() ? "" : f.status.error().text(), b.error) << b.name;
  }
}

TEST(ChatStreamReader, ForwardsReasoningAndEmptyContent) {
  Fed fed;
  ChatStreamReader reader(sink_into(fed), kAssistant);
  // An empty reasoning fragment is dropped while an empty content fragment reaches the sink, so a
  // text callback must cope with empty strings; run_local_chat filters them itself.
  feed_all(reader,
           {data(delta({{"reasoning_content", "想"}})), data(delta({{"reasoning_content", ""}, {"content", ""}})),
            data(delta({{"content", "答"}}))},
           fed);
  EXPECT_EQ(fed.reasoning, std::vector<std::string>{"想"});
  EXPECT_EQ(fed.text, (std::vector<std::string>{"", "答"}));
  EXPECT_EQ(reader.reasoning(), "想");
  EXPECT_EQ(reader.answer(), "答");
}

TEST(ChatStreamReader, ReadsUsageFromTimingsAndUsageObjects) {
  Fed fed;
  ChatStreamReader reader(sink_into(fed), kAssistant);
  // Timings count the cached part of the prompt as well: 10 + 90 gives 100. The usage object then
  // replaces the prompt count with 120 and the completion count with 7, while the timed 5 tokens
  // in 250 ms stay from before.
  feed_all(reader,
           {data({{"timings", {{"prompt_n", 10}, {"cache_n", 90}, {"predicted_n", 5}, {"predicted_ms", 250}}}}),
            data({{"timings", {{"prompt_n", 10}, {"cache_n", 90}, {"predicted_n", 5}, {"predicted_ms", 250}}}}),
            data({{"usage", {{"prompt_tokens", 120}, {"completion_tokens", 7}}}})},
           fed);
  ASSERT_EQ(fed.usage.size(), 2u) << "an unchanged usage is not reported again";
  EXPECT_EQ(fed.usage[0].first, (ChatUsage{100, 5, 5, 250.0}));
  EXPECT_FALSE(fed.usage[0].second);
  EXPECT_EQ(fed.usage[1].first, (ChatUsage{120, 7, 5, 250.0}));
  EXPECT_TRUE(fed.usage[1].second);

  struct Case {
    const char* name;
    Value chunk;
    ChatUsage want;
  };
  // The last two fields are set together or not at all: 0 tokens in 0 ms fills both, but 3 tokens
  // in 0 ms leaves only the plain count. An unusable usage does not hide the timings beside it, so
  // `prompt_tokens` -1 gives way to `prompt_n` 2.
  const Case cases[] = {
      {"prompt without cache", {{"timings", {{"prompt_n", 4}}}}, {4, std::nullopt, std::nullopt, std::nullopt}},
      {"time without tokens is no timing", {{"timings", {{"predicted_ms", 9.5}}}}, {}},
      {"zero tokens in zero time", {{"timings", {{"predicted_n", 0}, {"predicted_ms", 0}}}}, {std::nullopt, 0, 0, 0.0}},
      {"tokens in zero time", {{"timings", {{"predicted_n", 3}, {"predicted_ms", 0}}}}, {std::nullopt, 3, std::nullopt, std::nullopt}},
      {"negative counts do not count", {{"usage", {{"prompt_tokens", -1}}}, {"timings", {{"prompt_n", 2}}}},
       {2, std::nullopt, std::nullopt, std::nullopt}},
      {"a usage that is no object", {{"usage", 5}, {"timings", {{"predicted_n", 1}}}}, {std::nullopt, 1, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    ChatUsage u;
    parse_llama_timings(u, c.chunk);
    EXPECT_EQ(u, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessarix::studio
