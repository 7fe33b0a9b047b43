/*
 * Drives the streaming step against fake servers on this machine and checks the request sent, the
 * reply gathered, the events raised and the wording of each failure. A fixture joins a scripted
 * server, a cancel signal and a list of received events; tests that need several servers or no
 * sink call the step directly. The waits are shared by the whole process, so tests that shorten or
 * lengthen them have to set them before the step and put back what later tests rely on. Several
 * checks measure elapsed time to prove that a pause happened or was cut short.
 */
#include "src/studio_agent/provider_stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "studio-core/testing/test_support.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/fake_http_server.h"

namespace tessarix::studio_agent {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Wraps `delta` as the single choice of a stream chunk; the members of `extra` are set beside
// "choices", not inside it.
Value chunk(const Value& delta, const Value& extra = Value::object()) {
  Value c{{"choices", Value::array({Value{{"delta", delta}}})}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}
// An empty delta with a reason, the form in which a stream tells why the reply ended.
Value finish(const char* reason) {
  return Value{{"choices", Value::array({Value{{"delta", Value::object()}, {"finish_reason", reason}}})}};
}

struct Received {
  std::vector<StreamEvent> events;
  int count(StreamEvent::Kind k) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& e : events) n += e.kind == k;
    return n;
  }
};

// `server` is built from a path inside `scratch`, so `scratch` must stay declared first: it is
// then created before the server and removed after it.
struct StreamFixture {
  studio::testing::Scratch scratch;
  fakes::FakeLlamaServer server{scratch / "model", Value::object()};
  CancelSignal cancel;
  Received got;

  // Undoes a retry step left by an earlier test. The other waits are not reset here.
  StreamFixture() { turn_timings().retry_step = 300ms; }
  // Events are appended to `got` and not cleared between calls, so counts add up when a test makes
  // several steps.
  Result<StepReply> step(const ChatEndpoint& endpoint, const std::vector<Value>& tools = {}) {
    return stream_chat_step(endpoint, {Value{{"role", "user"}, {"content", "hi"}}}, tools, 128000,
                            [this](const StreamEvent& e) { got.events.push_back(e); }, cancel);
  }
  ChatEndpoint local(std::string key = "") { return {server.base_url(), "qwen", std::move(key), /*engine=*/true}; }
};

TEST(ChatRequest, SettingsFollowTheBaseAddress) {
  EXPECT_EQ(chat_completions_url("http://127.0.0.1:8/v1/"), "http://127.0.0.1:8/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("https://api.test/x//"), "https://api.test/x/v1/chat/completions");
  EXPECT_TRUE(is_loopback_endpoint("http://localhost:1"));
  EXPECT_FALSE(is_loopback_endpoint("http://127.0.0.2:1"));
  EXPECT_FALSE(is_loopback_endpoint("http://127.0.0"));
  const std::vector<Value> messages{Value{{"role", "user"}, {"content", "x"}}};
  // The engine flag decides, not the name: this "Omni" model gets no "modalities". A quarter of
  // 4096 is 1024, so the engine's cap of 512 applies.
  Value local = chat_request_body({"http://127.0.0.1:9/", "Qwen-Omni", "", /*engine=*/true}, messages, {}, 4096);
  EXPECT_EQ(local, (Value{{"max_tokens", 512},
                          {"messages", messages},
                          {"model", "Qwen-Omni"},
                          {"stream", true},
                          {"stream_options", {{"include_usage", true}}},
                          {"temperature", 0.1},
                          {"timings_per_token", true}}));
  // Mixed case in the name still matches "omni". A quarter of 128000 is 32000, so the provider's
  // cap of 4096 applies.
  Value remote = chat_request_body({"https://api.test", "qwen-OMNI-flash", ""}, messages, {Value{{"type", "function"}}}, 128000);
  EXPECT_EQ(remote["max_tokens"], 4096);
  EXPECT_EQ(remote["temperature"], 0.3);
  EXPECT_EQ(remote["modalities"], Value::array({"text"}));
  EXPECT_EQ(remote["tool_choice"], "auto");
  EXPECT_FALSE(remote.contains("timings_per_token"));
  // A model server of the owner's own on this machine is a provider, not the studio's engine.
  Value own_server = chat_request_body({"http://127.0.0.1:9/v1", "qwen-omni", ""}, messages, {}, 128000);
  EXPECT_EQ(own_server["max_tokens"], 4096);
  EXPECT_EQ(own_server["temperature"], 0.3);
  EXPECT_FALSE(own_server.contains("timings_per_token"));
  EXPECT_FALSE(chat_request_body({"https://api.test", "deepseek", ""}, messages, {}, 128000).contains("modalities"));
  EXPECT_FALSE(chat_request_body({"https://api.test", "deepseek", ""}, messages, {}, 128000).contains("tools"));
}

TEST(ChatStream, StreamsAReplyWithToolCallsReasoningAndUsage) {
  StreamFixture f;
  // Call 0 comes in two fragments that share an index and must be joined: "list_" and "models"
  // give "list_models". Call 1 comes with neither an id nor arguments. Usage follows last, in a
  // chunk without choices.
  f.server.settings({{"chunks",
                      {chunk({{"reasoning_content", "先看"}}), chunk({{"content", "好"}}),
                       chunk({{"tool_calls", {{{"index", 0}, {"id", "c1"}, {"function", {{"name", "list_"}}}}}}}),
                       chunk({{"tool_calls", {{{"index", 0}, {"function", {{"name", "models"}, {"arguments", "{}"}}}}}}}),
                       chunk({{"tool_calls", {{{"index", 1}, {"function", {{"name", "engine_status"}}}}}}}),
                       finish("tool_calls"),
                       Value{{"choices", Value::array()}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}}}}}}});
  auto reply = f.step(f.local("k1"));
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ(reply->text, "好");
  EXPECT_EQ(reply->reasoning, "先看");
  ASSERT_EQ(reply->calls.size(), 2u);
  EXPECT_EQ(reply->calls[0], (ToolCall{"c1", "list_models", "{}"}));
  // A call that arrived without an id still gets one, and absent arguments become an empty object,
  // so later code can answer and parse it like any other.
  EXPECT_TRUE(reply->calls[1].id.starts_with("call_"));
  EXPECT_EQ(reply->calls[1].arguments, "{}");
  EXPECT_EQ(reply->finish_reason, "tool_calls");
  // The figures the server did not send stay unknown and do not turn into zero.
  EXPECT_EQ(reply->usage, (Usage{12, 3, std::nullopt, std::nullopt}));
  EXPECT_EQ(f.got.count(StreamEvent::Kind::reasoning), 1);
  EXPECT_EQ(f.got.count(StreamEvent::Kind::usage), 1);

  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["authorization"], "Bearer k1");
  EXPECT_EQ(requests[0]["body"]["timings_per_token"], true);
}

TEST(ChatStream, RetriesWhileTheServerCannotServe) {
  StreamFixture f;
  // The two scripted answers are used up by the first two attempts; the third gets the chunks.
  f.server.settings({{"script", {{{"status", 503}}, {{"status", 503}}}}, {"chunks", {chunk({{"content", "ok"}})}}});
  const auto start = std::chrono::steady_clock::now();
  auto reply = f.step(f.local());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ(reply->text, "ok");
  EXPECT_EQ(f.got.count(StreamEvent::Kind::retry), 2);
  EXPECT_GE(took, 900ms) << "300 ms after the first try, 600 ms after the second";
  EXPECT_LT(took, 3s);
  // Two refused requests and the one that was served.
  EXPECT_EQ(f.server.requests().size(), 3u);
}

// Each row sets up one server behaviour and states the exact text, the number of retry events and
// the number of requests that reached the server. The last two differ for a key unfit for a
// header: it passes through three attempts and two pauses, yet nothing is sent.
TEST(ChatStream, FailuresOfTheRequest) {
  struct Case {
    const char* name;
    Value settings;
    std::string key;
    std::string error;
    int retries;
    std::size_t requests;
  };
  // Longer than the 180 characters that may be kept, so the cut shows in the expected text.
  const std::string long_message(300, 'm');
  const Case cases[] = {
      {"401 with a provider message", {{"status", 401}, {"error_message", "bad key"}}, "", "本地模型请求失败（401 Unauthorized）：bad key", 0, 1},
      {"the provider's message is cut at 180 characters", {{"status", 400}, {"error_message", long_message}}, "",
       "本地模型请求失败（400 Bad Request）：" + long_message.substr(0, 180), 0, 1},
      {"429 three times", {{"status", 429}}, "", "本地模型请求失败（429 Too Many Requests）：refused", 2, 3},
      {"an echoed key is masked", {{"status", 403}, {"error_message", "key sk-secret-1 is blocked"}}, "sk-secret-1",
       "本地模型请求失败（403 Forbidden）：key •••• is blocked", 0, 1},
      {"a key that cannot go into a header", Value::object(), "bad\nkey", std::string(kTextBadHeader), 2, 0},
      {"the body ends before [DONE]", {{"chunks", {chunk({{"content", "半"}})}}, {"fault", "cut"}}, "",
       "本地模型的流式回复提前关闭", 0, 1},
      {"reasoning alone is no answer", {{"chunks", {chunk({{"reasoning_content", "想"}})}}}, "", "模型没有返回文本或工具调用", 0, 1},
      {"[DONE] right after data:", {{"chunks", {chunk({{"content", "a"}}), Value{{"raw", "data:[DONE]\n"}}}}, {"fault", "cut"}},
       "", "", 0, 1},
      {"[DONE] with a blank after it", {{"chunks", {chunk({{"content", "a"}}), Value{{"raw", "data: [DONE] \n"}}}}, {"fault", "cut"}},
       "", "模型流事件格式无效", 0, 1},
  };
  for (const auto& c : cases) {
    // A new server and event list for each row, so both counts start at zero.
    StreamFixture f;
    f.server.settings(c.settings);
    auto reply = f.step(f.local(c.key));
    EXPECT_EQ(reply.ok() ? "" : reply.error().text(), c.error) << c.name;
    if (!reply.ok() && !c.key.empty()) {
      // The chain includes the causes beneath the owner's text, so the key must be absent from
      // those as well.
      EXPECT_EQ(reply.error().chain().find(c.key), std::string::npos) << c.name;
    }
    EXPECT_EQ(f.got.count(StreamEvent::Kind::retry), c.retries) << c.name;
    EXPECT_EQ(f.server.requests().size(), c.requests) << c.name;
  }

  // A reply the reader refuses says so plainly, not as a failed request
  // naming its address.
  StreamFixture f;
  // The reader refuses a tool call at index 64. The whole chain is compared below, so a prefix or
  // an added cause would fail the test.
  f.server.settings({{"chunks", {chunk({{"tool_calls", {{{"index", 64}, {"id", "x"}}}}})}}});
  auto reply = f.step(f.local(""));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().chain(), "单步工具调用数量超过限制");
}

// Every failure names the side that failed, in the owner's words first:
// the studio's engine, or the provider, also one on a loopback address.
TEST(ChatStream, FailuresNameTheEngineOrTheProvider) {
  studio::testing::Scratch scratch;
  fakes::FakeLlamaServer server(scratch / "server", Value::object());
  std::string closed_base;
  {
    // Started only to obtain an address. The server is gone at the end of the block, so connecting
    // to that address is refused.
    fakes::FakeLlamaServer gone(scratch / "gone", Value::object());
    closed_base = gone.base_url();
  }
  // Host and port without the scheme, the form in which the failure texts name a provider.
  const std::string host = closed_base.substr(std::string("http://").size());
  struct Case {
    const char* name;
    bool engine;
    bool refused;  // nothing listens at the address
    Value settings;
    std::string starts;
    std::string cause;  // the technical cause, after the owner's words
  };
  // The expected texts are those of a broken reply, so the drop has to come after a 2xx answer has
  // begun; an earlier one would be worded as unreachable.
  const Value cut{{"tokens", {"半", "句"}}, {"fault", "drop"}, {"fault_after", 1}};
  const Case cases[] = {
      {"engine refuses", true, true, Value::object(), std::string(kTextEngineUnreachable) + "无法连接服务器", "could not connect"},
      {"provider refuses", false, true, Value::object(), "无法连接云端模型服务（" + host + "）：无法连接服务器",
       "could not connect"},
      {"engine cut mid-stream", true, false, cut, std::string(kTextEngineCut) + "与服务器的网络传输中断", "transfer interrupted"},
      {"provider cut mid-stream", false, false, cut, "云端模型服务在回复中途断开（", "transfer interrupted"},
      {"engine answers 500", true, false, {{"status", 500}}, "本地模型请求失败（500 Internal Server Error）：refused", ""},
      {"provider answers 500", false, false, {{"status", 500}}, "云端模型请求失败（500 Internal Server Error）：refused", ""},
      {"provider answers 401", false, false, {{"status", 401}, {"error_message", "bad key"}},
       "云端模型请求失败（401 Unauthorized）：bad key", ""},
      {"provider's stream ends early", false, false, {{"chunks", {chunk({{"content", "半"}})}}, {"fault", "cut"}},
       "云端模型的流式回复提前关闭", ""},
  };
  CancelSignal cancel;
  // Refused connections and status 500 go through all three attempts, so their pauses are cut from
  // 300 and 600 ms to 1 and 2 ms.
  turn_timings().retry_step = 1ms;
  for (const auto& c : cases) {
    server.settings(c.settings);
    // One base ends in "/v1" and the other does not; both lead to the same path.
    const ChatEndpoint endpoint{c.refused ? closed_base : server.base_url() + "/v1", "m", "", c.engine};
    // Passes no sink, which the step must accept: events are then dropped.
    auto reply = stream_chat_step(endpoint, {Value{{"role", "user"}, {"content", "hi"}}}, {}, 128000, nullptr, cancel);
    ASSERT_FALSE(reply.ok()) << c.name;
    const std::string text = reply.error().chain();
    // Only the start is compared, because the technical cause follows the owner's words in the
    // chain.
    EXPECT_TRUE(text.starts_with(c.starts)) << c.name << ": " << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << c.name << ": " << text;
  }
}

TEST(ChatStream, ARefusalForLengthIsToldApartFromOtherRefusals) {
  const Value llama{{"error",
                     {{"code", 400},
                      {"message", "request (2077 tokens) exceeds the available context size (2048 tokens), try increasing it"},
                      {"type", "exceed_context_size_error"},
                      {"n_prompt_tokens", 2077},
                      {"n_ctx", 2048}}}};
  const Value openai{{"error", {{"code", "context_length_exceeded"}, {"message", "too long"}}}};
  // Has a numeric code and an unrelated type, so it must be read without an error and matched by
  // neither form.
  const Value other{{"error", {{"code", 400}, {"message", "bad"}, {"type", "invalid_request_error"}}}};
  auto llama_overflow = read_context_overflow(400, llama);
  ASSERT_TRUE(llama_overflow);
  EXPECT_EQ(llama_overflow->prompt_tokens, 2077u);
  EXPECT_EQ(llama_overflow->context, 2048u);
  auto openai_overflow = read_context_overflow(400, openai);
  ASSERT_TRUE(openai_overflow) << "an OpenAI-style provider's code";
  // "too long" holds no figures. The refusal is still recognised, only its numbers stay unknown.
  EXPECT_FALSE(openai_overflow->prompt_tokens);
  // OpenAI-style providers give their figures in the message.
  const Value stated{{"error",
                      {{"code", "context_length_exceeded"},
                       {"message", "This model's maximum context length is 8192 tokens. However, you requested 9000 "
                                   "tokens (4904 in the messages, 4096 in the completion)."}}}};
  auto stated_overflow = read_context_overflow(400, stated);
  ASSERT_TRUE(stated_overflow);
  EXPECT_EQ(stated_overflow->context, 8192u);
  // Of the three other figures in the message, the one right before " in the messages" is taken,
  // not the 9000 that includes the room for the reply.
  EXPECT_EQ(stated_overflow->prompt_tokens, 4904u);
  EXPECT_FALSE(read_context_overflow(400, other));
  // The body is the one accepted above; the status alone rules it out.
  EXPECT_FALSE(read_context_overflow(500, llama)) << "only a refusal of the request";
  // A body that is JSON but not an object must give no result instead of throwing.
  EXPECT_FALSE(read_context_overflow(400, Value("text")));
}

TEST(ChatStream, UsageUpdatesAreThinnedUnlessTheChunkCarriesUsage) {
  StreamFixture f;
  // A chunk with llama.cpp timings and no usage object, which makes it subject to the spacing. Its
  // `predicted_n` arrives as the output tokens.
  auto timing = [](int n) { return Value{{"choices", Value::array()}, {"timings", {{"predicted_n", n}, {"predicted_ms", n * 10}}}}; };
  // The sleep of 200 ms exceeds the default spacing of 150 ms, so 2 gets through, while 3 follows
  // it at once and is dropped.
  f.server.settings({{"chunks",
                      {chunk({{"content", "a"}}), timing(1), Value{{"sleep_ms", 200}}, timing(2), timing(3),
                       Value{{"choices", Value::array()}, {"usage", {{"completion_tokens", 9}}}}}}});
  auto reply = f.step(f.local());
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  std::vector<std::optional<std::uint64_t>> outputs;
  for (const auto& e : f.got.events)
    if (e.kind == StreamEvent::Kind::usage) outputs.push_back(e.usage.output_tokens);
  // The first update goes at once, the next after 150 ms; the third comes
  // too soon, the fourth carries a usage object.
  EXPECT_EQ(outputs, (std::vector<std::optional<std::uint64_t>>{1, 2, 9}));
}

// A server that took the connection and then says nothing is named for
// what it did, after one read timeout: it is not asked twice more.
TEST(ChatStream, ASilentServerIsAskedOnceAndNamedForItsSilence) {
  studio::testing::Scratch scratch;
  testkit::FakeHttpServer silent;
  testkit::Reply never;
  // Far longer than the read timeout of 300 ms set below, so the client gives up before any answer
  // comes.
  never.delay = 5s;
  silent.route("POST", "/v1/chat/completions", never);
  // Sends one chunk and then nothing more, so the timeout falls in the middle of a reply and not
  // before it.
  fakes::FakeLlamaServer stalls(scratch / "stalls", {{"chunks", {chunk({{"content", "半"}})}}, {"fault", "stall"}});
  const std::string silent_host = silent.base_url().substr(std::string("http://").size());
  const std::string stall_host = stalls.base_url().substr(std::string("http://").size());
  struct Case {
    const char* name;
    bool engine;
    std::string base;
    std::string starts;
  };
  const Case cases[] = {
      {"provider silent", false, silent.base_url(), "云端模型服务（" + silent_host + "）已连接，但 300 毫秒内没有任何回复："},
      {"engine silent", true, silent.base_url(), "本地模型已连接，但 300 毫秒内没有任何回复"},
      {"provider stalls mid-reply", false, stalls.base_url(), "云端模型服务（" + stall_host + "）在回复中途 300 毫秒没有新内容："},
  };
  // The fixture is not used here, and it would not restore the read timeout either, so the whole
  // object is kept and put back at the end.
  const TurnTimings saved = turn_timings();
  turn_timings().read_timeout = 300ms;
  turn_timings().retry_step = 300ms;
  CancelSignal cancel;
  for (const auto& c : cases) {
    // Two rows share the silent server, so the requests of one row are counted as a difference.
    const std::size_t before = silent.requests_to("/v1/chat/completions").size();
    const auto start = std::chrono::steady_clock::now();
    auto reply = stream_chat_step({c.base, "m", "", c.engine}, {Value{{"role", "user"}, {"content", "hi"}}}, {}, 128000,
                                  nullptr, cancel);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_TRUE(reply.error().chain().starts_with(c.starts)) << c.name << ": " << reply.error().chain();
    // Three attempts and two retry pauses would take 1.8 s.
    EXPECT_LT(took, 1500ms) << c.name;
    if (c.base == silent.base_url()) {
      EXPECT_EQ(silent.requests_to("/v1/chat/completions").size() - before, 1u) << c.name;
    }
  }
  turn_timings() = saved;
}

TEST(ChatStream, AStopEndsAStalledStreamAndARetryPause) {
  StreamFixture f;
  f.server.settings({{"chunks", {chunk({{"content", "a"}})}}, {"fault", "stall"}});
  // Cancels from another thread, since the step blocks its caller until it returns.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    f.cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = f.step(f.local());
  // Joined before the assertions: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(is_cancelled(reply.error()));
  // The cancel comes after 300 ms, which leaves a second to react. The read timeout would take 180
  // s to end the same stall.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1300ms);

  StreamFixture g;
  g.server.settings({{"status", 503}});
  // Must follow the construction of `g`, which sets the step to 300 ms. With 10 s the cancel after
  // 200 ms falls into the first pause.
  turn_timings().retry_step = 10s;
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    g.cancel.cancel();
  });
  auto paused = g.step(g.local());
  later.join();
  // Put back before the assertions, so a failure here does not leave later tests with pauses of 10
  // s.
  turn_timings().retry_step = 300ms;
  ASSERT_FALSE(paused.ok());
  EXPECT_TRUE(is_cancelled(paused.error()));
}

}  // namespace
}  // namespace tessarix::studio_agent
