// Conversations against the llama-server stand-in, which refuses a request
// that takes its whole context with the real server's 400.
#include <gtest/gtest.h>

#include "src/studio_agent/context_budget.h"
#include "src/studio_agent/run_action.h"
#include "studio-core/files/gguf.h"
#include "tests/studio_agent_doubles/turn_fixture.h"
#include "tests/testkit/gguf_file.h"

namespace tessarix::studio_agent {
namespace {

using json::Value;
using testing::TurnFixture;

Value run_args(const std::string& session, const std::string& text) {
  return Value{{"session", session}, {"text", text}};
}

// A message of about `n` characters, mixed as owners write them.
std::string message(int turn, std::size_t n) {
  std::string out = "第" + std::to_string(turn) + "轮：";
  while (out.size() < n) out += "ComfyUI 的任务卡在上传结果，日志里 heartbeat 失败，请看看。";
  return out;
}

std::vector<std::string> outcomes(TurnFixture& f, const std::string& session) {
  std::vector<std::string> out;
  for (const auto& e : f.log(session))
    if (e.value("type", "") == "turn_end") out.push_back(e.value("outcome", "") + " " + e.value("text", ""));
  return out;
}

std::vector<Value> of_type(TurnFixture& f, const std::string& session, std::string_view type) {
  std::vector<Value> out;
  for (const auto& e : f.log(session))
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

const Value kLongReply{{"tokens", Value::array({message(0, 300), message(0, 300)})}};

TEST(AgentContext, FiveTurnsAtTheDefaultContextAllComplete) {
  TurnFixture f(kLongReply, std::nullopt);
  ASSERT_EQ(f.start_error, "");
  ASSERT_EQ(studio::local_chat_endpoint(*f.studio)->context, studio::kAssistantContext);
  const std::string id = f.new_session("confirm");
  for (int turn = 1; turn <= 5; ++turn) {
    auto reply = f.call("run", run_args(id, message(turn, 500)));
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
  }
  EXPECT_EQ(outcomes(f, id), std::vector<std::string>(5, "completed "));
  for (const auto& r : f.requests()) EXPECT_FALSE(r["body"]["tools"].empty()) << "every turn keeps its tools";
}

TEST(AgentContext, AConversationThatOutgrowsTheContextCompactsItself) {
  TurnFixture f(kLongReply, 4096);
  ASSERT_EQ(f.start_error, "");
  const std::string id = f.new_session("read_only");
  for (int turn = 1; turn <= 8; ++turn) {
    auto reply = f.call("run", run_args(id, message(turn, 900)));
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
  }
  EXPECT_EQ(outcomes(f, id), std::vector<std::string>(8, "completed "));
  EXPECT_FALSE(of_type(f, id, "compaction").empty());
  // The last request still carries the latest message, after the summary.
  auto last = f.requests().back()["body"]["messages"];
  EXPECT_NE(last[0]["content"].get<std::string>().find("先前会话摘要"), std::string::npos);
  EXPECT_EQ(last.back()["content"], message(8, 900));
}

TEST(AgentContext, ASmallEngineIsToldBeforeAnyRequestFails) {
  // 1024 holds the system prompt and a reply but not the tool list: the
  // turn goes on as a plain chat and says so.
  {
    TurnFixture f(Value::object(), 1024);
    ASSERT_EQ(f.start_error, "");
    const std::string id = f.new_session("confirm");
    auto reply = f.call("run", run_args(id, "你好"));
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
    EXPECT_EQ(outcomes(f, id), std::vector<std::string>{"completed "});
    auto notices = of_type(f, id, "context_notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["reason"], "tools_left_out");
    EXPECT_NE(notices[0]["text"].get<std::string>().find("请在「模型运行」中选择 "), std::string::npos) << notices[0];
    ASSERT_EQ(f.requests().size(), 1u);
    EXPECT_FALSE(f.requests()[0]["body"].contains("tools"));
    EXPECT_EQ(of_type(f, id, "step")[0]["tool_scope"], Value::array());
  }
  // 512 holds not even that: refused with the sentence, nothing sent.
  {
    TurnFixture f(Value::object(), 512);
    ASSERT_EQ(f.start_error, "");
    const std::string id = f.new_session("confirm");
    auto refused = f.call("run", run_args(id, "你好"));
    ASSERT_FALSE(refused.ok());
    const std::string said = refused.error().text();
    EXPECT_EQ(said.rfind("当前模型的上下文只有 512 个 token，放不下系统提示、这条消息和回复", 0), 0u) << said;
    // A plain chat goes on at 2048; the tools then say what they need.
    EXPECT_NE(said.find("请在「模型运行」中选择 2048 或更大的上下文"), std::string::npos) << said;
    EXPECT_TRUE(f.log(id).empty()) << "nothing stored before the turn";
    EXPECT_TRUE(f.requests().empty());
    // 压缩上下文 cannot help, and says what would.
    auto compacted = f.call("compact", {{"session", id}});
    ASSERT_FALSE(compacted.ok());
    EXPECT_EQ(compacted.error().text().rfind("当前模型的上下文只有 512 个 token", 0), 0u) << compacted.error().text();
  }
}

// The tokens of the request the next turn will send with `text`, as the
// engine counts them: the last request, its reply and the new message.
std::uint64_t next_request_tokens(TurnFixture& f, const std::string& text) {
  const Value last = f.requests().back()["body"];
  std::vector<Value> messages(last["messages"].begin(), last["messages"].end());
  messages.push_back({{"content", message(0, 300) + message(0, 300)}, {"role", "assistant"}});
  messages.push_back({{"content", text}, {"role", "user"}});
  return RequestMeter(f.endpoint(), true).count(messages, std::vector<Value>(last["tools"].begin(), last["tools"].end()));
}

TEST(AgentContext, AnOverflowCompactsAndRetriesOnceThenSaysWhatIsNeeded) {
  TurnFixture f(kLongReply, 8192);
  ASSERT_EQ(f.start_error, "");
  const std::string id = f.new_session("read_only");
  for (int turn = 1; turn <= 3; ++turn) ASSERT_TRUE(f.call("run", run_args(id, message(turn, 900))).ok());
  EXPECT_TRUE(of_type(f, id, "compaction").empty());

  // The engine's template adds tokens the count does not see, just enough
  // to refuse the next request: it compacts by the engine's figures and
  // the retry fits.
  const std::uint64_t extra = 8192 + 50 - next_request_tokens(f, message(4, 900));
  Value settings = kLongReply;
  settings["template_extra_tokens"] = extra;
  f.settings(settings);
  std::size_t before = f.requests().size();
  ASSERT_TRUE(f.call("run", run_args(id, message(4, 900))).ok());
  EXPECT_EQ(outcomes(f, id).back(), "completed ");
  EXPECT_EQ(f.requests().size() - before, 2u);
  auto notices = of_type(f, id, "context_notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["reason"], "context_exceeded");
  EXPECT_EQ(notices[0]["text"], "请求超出了模型的上下文（请求 8242 个 token，上下文 8192 个），已自动压缩上下文后重试。");
  EXPECT_FALSE(of_type(f, id, "compaction").empty());
  EXPECT_FALSE(f.live("retry").empty()) << "the owner sees it while the turn runs";

  // Refused again after the retry: the turn ends saying what it needs.
  const std::uint64_t first = 8192 + 50 - next_request_tokens(f, message(5, 900));
  settings["template_extra_tokens"] = 0;
  settings["script"] = Value::array();
  for (std::size_t i = 0; i < f.requests().size(); ++i) settings["script"].push_back(Value::object());
  settings["script"].push_back({{"template_extra_tokens", first}});
  settings["script"].push_back({{"template_extra_tokens", 20000}});
  f.settings(settings);
  before = f.requests().size();
  ASSERT_TRUE(f.call("run", run_args(id, message(5, 900))).ok());
  const std::string last = outcomes(f, id).back();
  EXPECT_EQ(last.rfind("failed 压缩后的对话仍超出模型的上下文：这段对话约需 ", 0), 0u) << last;
  EXPECT_NE(last.find("请在「模型运行」中选择 32768 或更大的上下文"), std::string::npos) << last;
  EXPECT_EQ(f.requests().size() - before, 2u) << "the request and its one retry";
}

TEST(AgentContext, TheBudgetCountsAsTheEngine) {
  TurnFixture f(Value::object(), 4096);
  ASSERT_EQ(f.start_error, "");
  const std::vector<Value> messages{Value{{"role", "system"}, {"content", "你是助手。"}},
                                    Value{{"role", "user"}, {"content", message(1, 200)}}};
  const std::vector<Value> tools{Value{{"type", "function"}, {"function", {{"name", "engine_status"}}}}};
  RequestMeter meter(f.endpoint(), true);
  const std::uint64_t counted = meter.count(messages, tools);
  // The stand-in's own count of the same request, from its refusal at a
  // context of one token less.
  f.settings({{"template_extra_tokens", 4096 - counted}});
  CancelSignal cancel;
  std::optional<ContextOverflow> overflow;
  auto reply = stream_chat_step(f.endpoint(), messages, tools, 4096, nullptr, cancel, &overflow);
  ASSERT_FALSE(reply.ok());
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->context, 4096u);
  EXPECT_EQ(overflow->prompt_tokens, 4096u) << "the count plus what the template was made to add";

  // A remote provider is estimated at three bytes a token.
  RequestMeter remote({"https://api.example.test/v1", "m", ""}, false);
  EXPECT_EQ(remote.count(messages, tools), (json::write(Value{{"messages", messages}, {"tools", tools}}).size() + 2) / 3);
}

// A small model whose byte-level vocabulary spends three tokens on a
// Chinese character: the system prompt alone takes about two thirds of
// 2048.
const Value kByteLevel{{"byte_level", true},
                       {"tokens", Value::array({"好的，我来看看这个问题。设备在线，接单进程正常，最近一次心跳在两分钟前，",
                                                "日志里没有报错。如果还接不到单，请确认已在「允许抢单」中开启对应的工作流，",
                                                "并检查推理引擎是否已经启动。"})}};

std::string trained_for(std::uint32_t context) {
  return testkit::tiny_gguf("test-model", {{"qwen2.context_length", context}});
}

TEST(AgentContext, FiveShortTurnsOnAModelTrainedFor2048AllComplete) {
  // Asked for 4096, the engine runs at what the model was trained for.
  TurnFixture f(kByteLevel, 4096, trained_for(2048));
  ASSERT_EQ(f.start_error, "");
  ASSERT_EQ(studio::local_chat_endpoint(*f.studio)->context, 2048u);
  const std::string id = f.new_session("confirm");
  const std::vector<std::string> said{"你好，帮我看看设备状态", "为什么接不到单？", "心跳失败是什么原因",
                                      "那怎么修复呢", "好的，谢谢你"};
  for (const auto& text : said) {
    auto reply = f.call("run", run_args(id, text));
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
  }
  EXPECT_EQ(outcomes(f, id), std::vector<std::string>(5, "completed "));
  EXPECT_FALSE(of_type(f, id, "compaction").empty());
  auto last = f.requests().back()["body"]["messages"];
  EXPECT_EQ(last.back()["content"], said.back());
}

TEST(AgentContext, TheAdviceNamesOnlyAContextTheModelCanRunAt) {
  struct Case {
    const char* name;
    std::uint32_t trained;
    std::string advice;
  };
  const Case cases[] = {
      {"trained for 8192, run at 2048", 8192, "请在「模型运行」中选择 4096 或更大的上下文后再试。"},
      {"trained for 2048", 2048, "这个模型最多只能运行 2048 个 token 的上下文，放不下这段对话，需要换用上下文更大的模型。"},
  };
  for (const auto& c : cases) {
    TurnFixture f(kByteLevel, 2048, trained_for(c.trained));
    ASSERT_EQ(f.start_error, "") << c.name;
    const std::string id = f.new_session("chat");
    // Within the length a message may have, but not beside the system prompt.
    std::string text;
    while (text.size() < 2000) text += "日志里心跳失败，";
    auto refused = f.call("run", run_args(id, text));
    ASSERT_FALSE(refused.ok()) << c.name;
    const std::string said = refused.error().text();
    EXPECT_EQ(said.rfind("当前模型的上下文只有 2048 个 token，放不下系统提示、这条消息和回复", 0), 0u) << c.name << ": " << said;
    EXPECT_TRUE(said.ends_with(c.advice)) << c.name << ": " << said;
    EXPECT_TRUE(f.log(id).empty()) << c.name;
    EXPECT_TRUE(f.requests().empty()) << c.name;
  }
}

// A provider of the owner's own on this machine: a provider, not the
// studio's engine, in its requests and in the words of its failures.
TEST(AgentContext, ARemoteProvidersRefusalsUseOnlyItsOwnFigures) {
  TurnFixture f(kByteLevel, 4096);
  ASSERT_EQ(f.start_error, "");
  fakes::FakeLlamaServer remote(f.scratch / "remote", Value::object());
  ASSERT_TRUE(f.call("provider_save", {{"base_url", remote.base_url() + "/v1"},
                                       {"model", "deepseek-chat"},
                                       {"api_key", "sk-remote-key-1"},
                                       {"context", 32000}})
                  .ok());
  struct Case {
    const char* name;
    Value settings;
    std::string text;  // how the turn ends
    std::size_t requests;
  };
  const Case cases[] = {
      {"context_length_exceeded without figures",
       {{"status", 400}, {"error_code", "context_length_exceeded"}, {"error_message", "too long"}},
       "failed " + overflow_unmeasured_text(32000, "云端模型请求失败（400 Bad Request）：too long", false), 1},
      {"500 three times", {{"status", 500}}, "failed 云端模型请求失败（500 Internal Server Error）：refused", 3},
  };
  turn_timings().retry_step = std::chrono::milliseconds(1);
  for (const auto& c : cases) {
    remote.settings(c.settings);
    const std::size_t before = remote.requests().size();
    Value session = f.call("new", Value::object()).value();
    ASSERT_EQ(session["use_remote"], true) << c.name;
    const std::string id = session["id"];
    ASSERT_TRUE(f.call("run", run_args(id, "你好")).ok()) << c.name;
    EXPECT_EQ(outcomes(f, id), std::vector<std::string>{c.text}) << c.name;
    EXPECT_TRUE(of_type(f, id, "context_notice").empty()) << c.name << ": nothing was compacted";
    auto sent = remote.requests();
    ASSERT_EQ(sent.size() - before, c.requests) << c.name;
    EXPECT_EQ(sent.back()["body"]["max_tokens"], 4096) << c.name;
    EXPECT_FALSE(sent.back()["body"].contains("timings_per_token")) << c.name;
  }
}

// `n` Chinese characters: one token each to the stand-in, three bytes each.
std::string chinese(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "日";
  return out;
}

// A provider that holds the prompt and `max_tokens` together to its
// context, as strict OpenAI-style servers do, and says so with or without
// its figures. The request asks for the reply its context leaves; a
// refusal's advice names no context beyond the one the provider stated,
// and claims no compaction that did not happen.
TEST(AgentContext, AStrictProviderGetsWhatFitsAndItsRefusalsAreToldTruly) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  fakes::FakeLlamaServer remote(f.scratch / "remote", Value::object(), "127.0.0.2");
  struct Case {
    const char* name;
    std::uint64_t configured;
    Value settings;
    std::size_t message_chars;
    std::string outcome;  // "completed", or the start and the end of the failure
    std::string ends_with;
    std::uint64_t max_tokens;  // of the first request
  };
  const Case cases[] = {
      {"a prompt of about 5000 tokens at 8192", 8192,
       {{"provider_context", 8192}, {"chunks", Value::array({testing::text_chunk("好")})}}, 4000, "completed", "",
       2048},
      {"a stated limit below the configured context", 32000, {{"provider_context", 8192}}, 10000,
       "failed 当前模型的上下文只有 8192 个 token，放不下系统提示、这条消息和回复", "需要换用上下文更大的云端模型。", 4096},
      {"a refusal without figures, nothing compacted", 32000,
       {{"provider_context", 8192}, {"refusal_figures", false}}, 10000,
       "failed 云端模型以超出上下文为由拒绝了这次请求。「模型提供方」中的上下文设置为 32000 个 token",
       "（云端模型请求失败（400 Bad Request）：Input is too long for requested model.）", 4096},
  };
  for (const auto& c : cases) {
    remote.settings(c.settings);
    ASSERT_TRUE(f.call("provider_save", {{"base_url", remote.base_url() + "/v1"},
                                         {"model", "deepseek-chat"},
                                         {"api_key", "sk-remote-key-1"},
                                         {"context", c.configured}})
                    .ok());
    const std::size_t before = remote.requests().size();
    const std::string id = f.new_session("chat");
    ASSERT_TRUE(f.call("select_remote", {{"session", id}, {"enabled", true}}).ok());
    auto ran = f.call("run", run_args(id, chinese(c.message_chars)));
    ASSERT_TRUE(ran.ok()) << c.name << ": " << ran.error().chain();
    auto ends = outcomes(f, id);
    ASSERT_EQ(ends.size(), 1u) << c.name;
    EXPECT_EQ(ends[0].rfind(c.outcome, 0), 0u) << c.name << ": " << ends[0];
    EXPECT_TRUE(ends[0].ends_with(c.ends_with)) << c.name << ": " << ends[0];
    EXPECT_EQ(ends[0].find("16384"), std::string::npos) << c.name << ": " << ends[0];
    EXPECT_EQ(ends[0].find("压缩"), std::string::npos) << c.name << ": " << ends[0];
    auto sent = remote.requests();
    ASSERT_GT(sent.size(), before) << c.name;
    EXPECT_EQ(sent[before]["body"]["max_tokens"], c.max_tokens) << c.name;
  }
}

// The owner's message is measured in the model's tokens before the turn
// starts: one the byte count would let through but the context cannot
// hold is refused with nothing stored, and the text stays in the box.
TEST(AgentContext, AMessageThatCannotFitIsRefusedBeforeTheTurn) {
  TurnFixture f(kByteLevel, 4096);
  ASSERT_EQ(f.start_error, "");
  const std::string id = f.new_session("chat");
  auto refused = f.call("run", run_args(id, chinese(900)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().rfind("当前模型的上下文只有 4096 个 token，放不下系统提示、这条消息和回复", 0), 0u)
      << refused.error().text();
  EXPECT_TRUE(f.log(id).empty());
  EXPECT_TRUE(f.requests().empty());
}

}  // namespace
}  // namespace tessarix::studio_agent
