#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/json/reader.h"
#include "src/cloud_studio/connection.h"
#include "src/studio_agent/run_action.h"
#include "src/studio_agent/turn.h"
#include "studio-core/engines/comfy_launch.h"
#include "tests/fakes/fake_cloud.h"
#include "tests/studio_agent_doubles/turn_fixture.h"

namespace tessarix::studio_agent {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::call_chunk;
using testing::text_chunk;
using testing::TurnFixture;
using testing::usage_chunk;

Value run_args(const std::string& session, const std::string& text) {
  return Value{{"session", session}, {"text", text}};
}

TEST(AgentRun, AChatTurnSendsNoToolsAndTheLocalSettings) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  f.settings({{"chunks", {text_chunk("你"), text_chunk("好"), usage_chunk(11, 2)}}});
  const std::string id = f.new_session("confirm");
  Value args = run_args(id, "  hello\nworld  ");
  args["tools"] = false;
  args["plugins"] = Value::array({"terminal", "mcp", "bogus"});
  args["mcpServer"] = "not a url";
  auto reply = f.call("run", args);
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ(*reply, (Value{{"outcome", "completed"}}));

  auto requests = f.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& body = requests[0]["body"];
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["temperature"], 0.1);
  EXPECT_EQ(body["timings_per_token"], true);
  EXPECT_EQ(body["stream_options"], (Value{{"include_usage", true}}));
  EXPECT_EQ(requests[0]["authorization"].get<std::string>().rfind("Bearer ", 0), 0u) << "the engine's key";
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1], (Value{{"role", "user"}, {"content", "hello\nworld"}}));

  EXPECT_EQ(f.types(id), (std::vector<std::string>{"turn_start", "user", "step", "assistant", "step_end", "turn_end"}));
  auto log = f.log(id);
  EXPECT_EQ(log[0]["permission"], "chat");
  EXPECT_EQ(log[0]["plugins"], Value::array({"mcp", "terminal"}));
  EXPECT_EQ(log[2]["tool_scope"], Value::array());
  EXPECT_EQ(log[2]["number"], 1);
  EXPECT_EQ(log[3]["text"], "你好");
  EXPECT_EQ(log[3]["reasoning"], nullptr);
  EXPECT_EQ(log[3]["model_usage"]["input_tokens"], 11);
  EXPECT_EQ(log[5]["outcome"], "completed");
  EXPECT_EQ(log[5]["text"], "");
  EXPECT_EQ(log[5]["usage"]["output_tokens"], 2);
  std::vector<std::string> deltas;
  for (const auto& d : f.live("delta")) deltas.push_back(d["text"].get<std::string>());
  EXPECT_EQ(deltas, (std::vector<std::string>{"你", "好"}));
  EXPECT_FALSE(f.live("usage").empty());
  EXPECT_EQ(f.call("open", {{"session", id}}).value()["session"]["title"], "hello");
}

TEST(AgentRun, AToolCallRoundTripsIntoTheNextRequest) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  const Value plan{{"steps", Value::array({Value{{"title", "查看引擎"}, {"state", "active"}}})}};
  f.settings({{"script", {{{"chunks", {call_chunk("call_a", "update_plan", plan), usage_chunk(5, 1)}}}}},
              {"chunks", {text_chunk("计划已记下"), usage_chunk(9, 3)}}});
  const std::string id = f.new_session("read_only");
  auto reply = f.call("run", run_args(id, "安排一下"));
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ((*reply)["outcome"], "completed");

  auto requests = f.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"]["tool_choice"], "auto");
  EXPECT_EQ(requests[0]["body"]["tools"].size(), 11u) << "read-only offers the tools that change nothing";
  const auto& messages = requests[1]["body"]["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2], (Value{{"role", "assistant"},
                                {"content", ""},
                                {"tool_calls", Value::array({Value{{"id", "call_a"},
                                                                   {"type", "function"},
                                                                   {"function", {{"name", "update_plan"},
                                                                                 {"arguments", json::write(plan)}}}}})}}));
  EXPECT_EQ(messages[3], (Value{{"role", "tool"},
                                {"tool_call_id", "call_a"},
                                {"content", json::write(Value{{"ok", true}, {"value", plan}})}}));

  EXPECT_EQ(f.types(id), (std::vector<std::string>{"turn_start", "user", "step", "assistant", "tool_call", "tool_result",
                                                   "step_end", "step", "assistant", "step_end", "turn_end"}));
  auto log = f.log(id);
  EXPECT_EQ(log[3]["calls"], Value::array({Value{{"id", "call_a"}, {"name", "update_plan"}, {"arguments", json::write(plan)}}}));
  EXPECT_EQ(log[3]["finish_reason"], "tool_calls");
  EXPECT_EQ(log[7]["number"], 2);
  EXPECT_EQ(log.back()["usage"], (Value{{"input_tokens", 14}, {"output_tokens", 4}, {"tokens_per_second", nullptr}}));
}

// Without a configured server the MCP tools reach the application's own
// endpoint, and ask nobody.
TEST(AgentRun, TheMcpToolsReachTheApplicationsOwnEndpoint) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  Value script = Value::array();
  script.push_back({{"chunks", Value::array({call_chunk("c1", "mcp_list", Value::object())})}});
  script.push_back({{"chunks", Value::array({call_chunk("c2", "mcp_call", {{"name", "studio_workflows"}, {"arguments", Value::object()}})})}});
  f.settings({{"script", script}, {"chunks", Value::array({text_chunk("好")})}});
  const std::string id = f.new_session("confirm");
  Value args = run_args(id, "列出工作流");
  args["plugins"] = Value::array({"mcp"});
  auto reply = f.call("run", args);
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ((*reply)["outcome"], "completed");
  EXPECT_TRUE(f.live("approval").empty());
  std::vector<Value> results;
  for (const auto& e : f.log(id))
    if (e["type"] == "tool_result") results.push_back(e["result"]);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["ok"], true) << json::write(results[0]);
  EXPECT_EQ(results[0]["value"][0]["name"], "studio_workflows") << json::write(results[0]);
  EXPECT_EQ(results[1]["ok"], true) << json::write(results[1]);
}

TEST(AgentRun, TheTurnsUsageAddsUpItsSteps) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  auto timings = [](int prompt, int predicted, double ms) {
    return Value{{"choices", Value::array()},
                 {"timings", {{"prompt_n", prompt}, {"predicted_n", predicted}, {"predicted_ms", ms}}}};
  };
  Value script = Value::array();
  script.push_back({{"chunks", Value::array({call_chunk("c1", "list_models", Value::object()), timings(10, 100, 1000)})}});
  f.settings({{"script", script}, {"chunks", Value::array({text_chunk("好"), timings(20, 50, 500)})}});
  const std::string id = f.new_session("confirm");
  ASSERT_TRUE(f.call("run", run_args(id, "查")).ok());
  EXPECT_EQ(f.log(id).back()["usage"], (Value{{"input_tokens", 30}, {"output_tokens", 150}, {"tokens_per_second", 100.0}}));
  auto live = f.live("usage");
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back()["usage"]["output_tokens"], 150) << "the live total counts the earlier step";
}

TEST(AgentRun, EngineControlAsksTheOwnerInConfirmAndEvenInAutoStudio) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  Value script = Value::array();
  for (int i = 0; i < 2; ++i) {
    script.push_back({{"chunks", Value::array({call_chunk("c1", "control_engine", {{"kind", "comfy"}, {"action", "stop"}})})}});
    script.push_back({{"chunks", Value::array({text_chunk("已取消")})}});
  }
  f.settings({{"script", script}});
  for (const char* permission : {"confirm", "auto_studio"}) {
    {
      std::lock_guard l(f.mu);
      f.emitted.clear();
    }
    const std::string id = f.new_session(permission);
    auto running = std::async(std::launch::async, [&] { return f.call("run", run_args(id, "停掉 ComfyUI")); });
    auto asked = f.wait_for("approval");
    ASSERT_TRUE(asked) << "control_engine asks the owner in " << permission;
    EXPECT_EQ((*asked)["name"], "control_engine");
    EXPECT_EQ((*asked)["arguments"], (Value{{"action", "stop"}, {"kind", "comfy"}}));
    const std::string request = (*asked)["request"].get<std::string>();
    EXPECT_EQ(request.size(), 36u);
    EXPECT_EQ(f.call("approve", {{"session", id}, {"request", request}, {"allow", "no"}}).error().text(), "缺少确认结果");
    EXPECT_EQ(f.call("approve", {{"session", id}, {"request", "other"}, {"allow", false}}).error().text(),
              "该确认请求已经结束");
    ASSERT_TRUE(f.call("approve", {{"session", id}, {"request", request}, {"allow", false}}).ok());
    EXPECT_EQ(f.call("approve", {{"session", id}, {"request", request}, {"allow", true}}).error().text(),
              "该确认请求已经结束");
    auto reply = running.get();
    ASSERT_TRUE(reply.ok()) << reply.error().chain();

    std::vector<Value> results;
    for (const auto& e : f.log(id))
      if (e["type"] == "tool_result" || e["type"] == "approval_result") results.push_back(e);
    ASSERT_EQ(results.size(), 2u) << permission;
    EXPECT_EQ(results[0]["allowed"], false);
    EXPECT_EQ(results[1]["result"], (Value{{"ok", false}, {"error", "机主未允许执行推理引擎操作"}})) << permission;
  }
}

TEST(AgentRun, AnAllowedEngineStopRunsAndAStopDuringTheQuestionCancels) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  Value script = Value::array();
  script.push_back({{"chunks", Value::array({call_chunk("c1", "control_engine", {{"kind", "tela"}, {"action", "stop"}})})}});
  script.push_back({{"chunks", Value::array({text_chunk("好了")})}});
  script.push_back(
      {{"chunks", Value::array({call_chunk("c2", "control_engine", {{"kind", "comfy"}, {"action", "restart"}})})}});
  f.settings({{"script", script}});
  const std::string id = f.new_session("confirm");
  auto running = std::async(std::launch::async, [&] { return f.call("run", run_args(id, "停掉 Tela")); });
  auto asked = f.wait_for("approval");
  ASSERT_TRUE(asked);
  ASSERT_TRUE(f.call("approve", {{"session", id}, {"request", (*asked)["request"]}, {"allow", true}}).ok());
  ASSERT_TRUE(running.get().ok());
  auto log = f.log(id);
  auto result = std::find_if(log.begin(), log.end(), [](const Value& e) { return e["type"] == "tool_result"; });
  ASSERT_NE(result, log.end());
  EXPECT_EQ((*result)["result"], (Value{{"ok", true}, {"value", {{"kind", "tela"}, {"stopped", true}}}}));

  // The owner stops the turn while it waits for an answer.
  {
    std::lock_guard l(f.mu);
    f.emitted.clear();
  }
  auto second = std::async(std::launch::async, [&] { return f.call("run", run_args(id, "重启 ComfyUI")); });
  ASSERT_TRUE(f.wait_for("approval"));
  ASSERT_TRUE(f.call("stop", {{"session", id}}).ok());
  auto stopped = second.get();
  ASSERT_TRUE(stopped.ok()) << stopped.error().chain();
  EXPECT_EQ((*stopped)["outcome"], "cancelled");
  log = f.log(id);
  EXPECT_EQ(log[log.size() - 2]["type"], "approval_result");
  EXPECT_EQ(log[log.size() - 2]["allowed"], false);
  EXPECT_EQ(log.back()["text"], "已停止当前执行。");
}

TEST(AgentRun, TwoRetriesThenTheAnswer) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  turn_timings().retry_step = 300ms;
  f.settings({{"script", {{{"status", 503}}, {{"status", 503}}}}, {"chunks", {text_chunk("到了")}}});
  const std::string id = f.new_session("chat");
  const auto start = std::chrono::steady_clock::now();
  auto reply = f.call("run", run_args(id, "在吗"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ((*reply)["outcome"], "completed");
  auto retries = f.live("retry");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["text"], "模型暂不可用，正在重试");
  EXPECT_GE(took, 900ms);
  EXPECT_EQ(f.types(id).size(), 6u) << "retries are live only";
}

TEST(AgentRun, AStalledStreamEndsCancelledSoonAfterStop) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  f.settings({{"chunks", {text_chunk("半句")}}, {"fault", "stall"}});
  const std::string id = f.new_session("chat");
  auto running = std::async(std::launch::async, [&] { return f.call("run", run_args(id, "说点什么")); });
  ASSERT_TRUE(f.wait_for("delta"));
  const auto stop_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.call("stop", {{"session", id}}).ok());
  ASSERT_EQ(running.wait_for(1s), std::future_status::ready) << "within 1 s of stop";
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 1s);
  auto reply = running.get();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["outcome"], "cancelled");
  auto log = f.log(id);
  EXPECT_EQ(log[log.size() - 2]["type"], "assistant_attempt");
  EXPECT_EQ(log[log.size() - 2]["text"], "半句");
  EXPECT_EQ(log.back()["outcome"], "cancelled");
}

TEST(AgentRun, TwelveStepsAtMost) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  f.settings({{"chunks", {call_chunk("", "list_models", Value::object())}}});
  const std::string id = f.new_session("confirm");
  auto reply = f.call("run", run_args(id, "一直查"));
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ((*reply)["outcome"], "failed");
  auto types = f.types(id);
  EXPECT_EQ(std::count(types.begin(), types.end(), "step"), 12);
  EXPECT_EQ(std::count(types.begin(), types.end(), "step_end"), 12);
  EXPECT_EQ(f.log(id).back()["text"], "本轮已达到 12 步上限。可以根据记录继续。");
  EXPECT_EQ(f.requests().size(), 12u);
}

TEST(AgentRun, OutputLimitAndToolFailuresAreRecorded) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  Value length_end{{"choices", Value::array({Value{{"delta", Value::object()}, {"finish_reason", "length"}}})}};
  f.settings({{"script",
               {{{"chunks", {call_chunk("c1", "control_agent", {{"action", "stop"}})}}},
                {{"chunks", {call_chunk("c2", "control_engine", {{"kind", "llama"}, {"action", "x"}})}}},
                {{"chunks", {call_chunk("c3", "check_workflow_deps", {{"workflow_id", "   "}})}}},
                {{"chunks", {text_chunk("写到一半"), length_end}}}}}});
  const std::string id = f.new_session("read_only");
  auto reply = f.call("run", run_args(id, "试试"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["outcome"], "failed");
  std::vector<std::string> errors;
  for (const auto& e : f.log(id))
    if (e["type"] == "tool_result") errors.push_back(e["result"]["error"].get<std::string>());
  EXPECT_EQ(errors, (std::vector<std::string>{"工具不在本轮允许的范围内", "工具不在本轮允许的范围内", "缺少 workflow_id"}));
  EXPECT_EQ(f.log(id).back()["text"], "回复达到了本轮输出上限。可以继续。");
}

// Nine calls in one reply: the first eight run, the ninth is answered as
// not run, and the turn goes on to the model's next reply.
TEST(AgentRun, ACallPastTheEighthOfAStepIsToldItDidNotRun) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  const Value plan{{"steps", Value::array({Value{{"title", "看看"}, {"state", "active"}}})}};
  Value chunks = Value::array();
  for (int i = 0; i < 9; ++i)
    chunks.push_back(Value{{"choices", Value::array({Value{
                                           {"delta", {{"tool_calls", {{{"index", i},
                                                                       {"id", "c" + std::to_string(i)},
                                                                       {"function", {{"name", "update_plan"},
                                                                                     {"arguments", json::write(plan)}}}}}}}},
                                           {"finish_reason", i == 8 ? Value("tool_calls") : Value()}}})}});
  f.settings({{"script", {{{"chunks", chunks}}}}, {"chunks", {text_chunk("分两步做")}}});
  const std::string id = f.new_session("read_only");
  auto reply = f.call("run", run_args(id, "一次做九件事"));
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ((*reply)["outcome"], "completed");
  std::vector<bool> ran;
  for (const auto& e : f.log(id))
    if (e["type"] == "tool_result") ran.push_back(e["result"]["ok"] == true);
  EXPECT_EQ(ran, (std::vector<bool>{true, true, true, true, true, true, true, true, false}));
  EXPECT_EQ(f.log(id).back()["outcome"], "completed");
  auto requests = f.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Value& last = requests[1]["body"]["messages"].back();
  EXPECT_EQ(last["tool_call_id"], "c8");
  EXPECT_NE(last["content"].get<std::string>().find("没有执行"), std::string::npos) << last;
}

TEST(AgentRun, RefusalsBeforeTheTurnStarts) {
  TurnFixture f(Value::object(), 4096);
  ASSERT_EQ(f.start_error, "");
  const std::string id = f.new_session();
  EXPECT_EQ(f.call("run", run_args(id, "   ")).error().text(), "缺少 text");
  EXPECT_EQ(f.call("run", run_args(id, std::string(32001, 'x'))).error().text(),
            "消息超过长度上限（最多 32000 字节）。请缩短消息。");
  Value bad_mcp = run_args(id, "hi");
  bad_mcp["plugins"] = Value::array({"mcp"});
  bad_mcp["mcpServer"] = "http://127.0.0.1:9/other";
  EXPECT_EQ(f.call("run", bad_mcp).error().text(), "MCP 地址须为 http://127.0.0.1:端口/mcp");
  EXPECT_TRUE(f.log(id).empty()) << "nothing stored before the turn starts";
  {
    auto other = f.agent.claim_session_run("b4f3c2d1-0000-4000-8000-000000000000");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(f.call("run", run_args(id, "hi")).error().text(), "另一轮会话还在执行");
    EXPECT_EQ(f.call("stop", {{"session", id}}).error().text(), "当前会话没有正在执行的任务");
  }
  ASSERT_TRUE(studio::stop_engine(*f.studio, "llama").ok());
  EXPECT_EQ(f.call("run", run_args(id, "hi")).error().text(),
            "本地模型没有运行。请先在「模型运行」中启动模型，或在输入框右下角改用远程模型。");
  EXPECT_TRUE(f.requests().empty());
}

TEST(AgentRun, ALocalTurnStopsWhenTheEngineMoved) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  auto run = f.agent.claim_session_run("s");
  ASSERT_TRUE(run.ok());
  TurnContext turn = f.turn_context(run->run(), {"http://127.0.0.1:1", "qwen", "k"}, {Value{{"type", "user"}, {"text", "x"}}});
  auto status = run_internal_turn(turn, SessionPermission::confirm, false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "本地模型已更换或停止。请重新发起对话。");
  EXPECT_TRUE(f.requests().empty());
}

TEST(AgentRun, ARemoteProviderGetsItsOwnSettingsAndNeverSeesItsKeyStored) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  // Another address of the loopback range: not the loopback prefix, so the
  // request carries a remote provider's settings.
  fakes::FakeLlamaServer remote(f.scratch / "remote", Value::object(), "127.0.0.2");
  const std::string key = "sk-remote-0123456789";
  Value script = Value::array({Value{{"status", 401}, {"error_message", "key " + key + " is not allowed"}}});
  remote.settings({{"script", script}, {"chunks", Value::array({text_chunk("远端")})}});
  Value provider{{"base_url", remote.base_url() + "/v1/"}, {"model", "Qwen-Omni-Flash"}, {"api_key", key}};
  ASSERT_TRUE(f.call("provider_save", provider).ok());
  const std::string id = f.new_session("chat");
  ASSERT_TRUE(f.call("select_remote", {{"session", id}, {"enabled", true}}).ok());

  auto failed = f.call("run", run_args(id, "第一问"));
  ASSERT_TRUE(failed.ok()) << failed.error().chain();
  EXPECT_EQ((*failed)["outcome"], "failed");
  const std::string text = f.log(id).back()["text"].get<std::string>();
  EXPECT_EQ(text.rfind("云端模型请求失败（401 Unauthorized）：key ", 0), 0u) << text;
  EXPECT_EQ(text.find(key), std::string::npos);
  for (const auto& e : f.log(id)) EXPECT_EQ(json::write(e).find(key), std::string::npos);

  auto ok = f.call("run", run_args(id, "第二问"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["outcome"], "completed");
  auto requests = remote.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[1]["authorization"], "Bearer " + key);
  EXPECT_EQ(requests[1]["body"]["max_tokens"], 4096);
  EXPECT_EQ(requests[1]["body"]["temperature"], 0.3);
  EXPECT_EQ(requests[1]["body"]["modalities"], Value::array({"text"}));
  EXPECT_FALSE(requests[1]["body"].contains("timings_per_token"));
  EXPECT_TRUE(f.requests().empty()) << "the local engine is not asked";

  // Without a key the remote session is refused before anything is stored.
  ASSERT_TRUE(f.call("provider_save", {{"clear_api_key", true}}).ok());
  const std::size_t before = f.log(id).size();
  EXPECT_EQ(f.call("run", run_args(id, "第三问")).error().text(), "请先在「模型提供方」中配置 API Key");
  EXPECT_EQ(f.log(id).size(), before);
}

// How many requests of a stand-in carried each bearer key.
std::map<std::string, int> keys_received(const fakes::FakeLlamaServer& server) {
  std::map<std::string, int> out;
  for (const auto& r : server.requests())
    if (r["path"] == "/v1/chat/completions") ++out[r["authorization"].is_string() ? r["authorization"].get<std::string>() : ""];
  return out;
}

// Two providers of the owner's: the key saved for the first never reaches
// the second, which gets only a key given for it.
TEST(AgentRun, AKeySavedForOneHostIsNeverSentToAnother) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  fakes::FakeLlamaServer a(f.scratch / "host-a", {{"chunks", Value::array({text_chunk("甲")})}}, "127.0.0.2");
  fakes::FakeLlamaServer b(f.scratch / "host-b", {{"chunks", Value::array({text_chunk("乙")})}}, "127.0.0.3");
  ASSERT_TRUE(f.call("provider_save", {{"base_url", a.base_url() + "/v1"}, {"api_key", "sk-host-a-key"}, {"model", "m"}})
                  .ok());
  const std::string id = f.new_session("chat");
  ASSERT_TRUE(f.call("select_remote", {{"session", id}, {"enabled", true}}).ok());
  ASSERT_EQ(f.call("run", run_args(id, "问甲")).value()["outcome"], "completed");
  EXPECT_EQ(keys_received(a), (std::map<std::string, int>{{"Bearer sk-host-a-key", 1}}));

  // Only the address changes, as the dialog sends it with an empty key field.
  Value moved = f.call("provider_save", {{"base_url", b.base_url() + "/v1"}, {"api_key", nullptr}, {"model", "m"}}).value();
  EXPECT_EQ(moved["has_api_key"], false);
  auto refused = f.call("run", run_args(id, "问乙"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kTextRemoteNeedsKey);
  EXPECT_TRUE(keys_received(b).empty());

  ASSERT_TRUE(f.call("provider_save", {{"base_url", b.base_url() + "/v1"}, {"api_key", "sk-host-b-key"}}).ok());
  ASSERT_EQ(f.call("run", run_args(id, "再问乙")).value()["outcome"], "completed");
  EXPECT_EQ(keys_received(b), (std::map<std::string, int>{{"Bearer sk-host-b-key", 1}}));
  EXPECT_EQ(keys_received(a), (std::map<std::string, int>{{"Bearer sk-host-a-key", 1}}));
}

// 使用云端模型 saves the cloud's chat base the provider reply names; the
// cloud's chat then gets the developer key, and an address of the cloud's
// other than that base never does.
TEST(AgentRun, TheCloudsChatBaseGetsTheDeveloperKey) {
  TurnFixture f;
  ASSERT_EQ(f.start_error, "");
  fakes::FakeCloud cloud;
  cloud.accept_key("dk-cloud-developer-1", 10);
  std::filesystem::create_directories(f.desk.provider.cloud_dir);
  ASSERT_TRUE(cloud_studio::save_developer_key(f.desk.provider.cloud_dir, cloud.base_url(), "dk-cloud-developer-1").ok());
  const std::string base = f.call("provider_get", Value::object()).value()["cloud_base_url"];
  EXPECT_EQ(base, cloud.base_url() + "/api/v1");
  EXPECT_EQ(f.call("provider_save", {{"base_url", cloud.base_url() + "/v1"}}).value()["using_cloud_key"], false);
  Value chosen = f.call("provider_save", {{"base_url", base}, {"model", "Qwen3.8-Omni-Flash"}}).value();
  EXPECT_EQ(chosen["using_cloud_key"], true);
  const std::string id = f.new_session("chat");
  ASSERT_TRUE(f.call("select_remote", {{"session", id}, {"enabled", true}}).ok());
  ASSERT_EQ(f.call("run", run_args(id, "你好")).value()["outcome"], "completed");
  auto asked = cloud.requests_to("/api/v1/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer dk-cloud-developer-1");
  EXPECT_EQ(f.log(id).back()["outcome"], "completed");
}

}  // namespace
}  // namespace tessarix::studio_agent
