// What fitting a step to the engine's context costs: the count of the
// step's request (its chat template rendered, then tokenized, on the
// llama-server stand-in; later steps of a turn bound from it) against the
// step's own streamed request, and the context read once per engine start
// (/props), interleaved in one run. The request is a confirm session's:
// the fixed prompt, every tool, and three earlier turns.
//   context_budget_bench [turns]     (default 30)
#include <cstdio>
#include <cstdlib>

#include "bench/agent_bench_support.h"
#include "bench/stats.h"
#include "core/http/client.h"
#include "src/studio_agent/context_budget.h"
#include "src/studio_agent/harness.h"
#include "src/studio_agent/tools.h"

using namespace tessarix;
using namespace tessarix::studio;
using namespace tessarix::studio::bench;
using tessarix::bench::min_median_max;
using tessarix::bench::spread;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  AgentBench bench;
  if (auto e = bench.start({{"tokens", {"好的，", "已经查看。"}}}, 8192); !e.empty()) return bench_fail(e);
  auto local = local_chat_endpoint(*bench.studio);
  const studio_agent::ChatEndpoint endpoint{local->base, local->model_id, local->api_key};

  std::vector<json::Value> tools;
  for (const auto* row : studio_agent::turn_tool_list(studio_agent::SessionPermission::confirm,
                                                      {"inspector", "mcp", "team", "terminal"}, false, false))
    tools.push_back(studio_agent::tool_definition_json(row->spec));
  std::vector<json::Value> messages{json::Value{{"role", "system"}, {"content", std::string(studio_agent::kSystemPrompt)}}};
  for (int t = 1; t <= 3; ++t) {
    messages.push_back({{"role", "user"}, {"content", "第" + std::to_string(t) + "轮：接单任务卡在上传结果，帮我看看日志。"}});
    messages.push_back({{"role", "assistant"}, {"content", "我先查看设备状态和最近的运行日志，再给出结论。"}});
  }

  const http::Client client;
  studio_agent::CancelSignal cancel;
  std::vector<double> first_counts, later_counts, steps, props;
  std::uint64_t tokens = 0;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // Each round is a turn of four steps; each step adds a tool call and its
  // result to the request of the step before.
  for (int r = 0; r < rounds; ++r) {
    const studio_agent::RequestMeter meter(endpoint, true);
    std::vector<json::Value> request = messages;
    for (int step = 0; step < 4; ++step) {
      auto t0 = Clock::now();
      // What the turn asks before each step: a bound from the last count
      // when the step only adds to it, else the engine's count.
      auto bound = meter.bound(request, tools);
      const std::uint64_t n = bound ? *bound : meter.count(request, tools);
      if (step == 0) tokens = n;
      auto t1 = Clock::now();
      auto reply = studio_agent::stream_chat_step(endpoint, request, tools, 8192, nullptr, cancel);
      auto t2 = Clock::now();
      if (!reply.ok()) return bench_fail("step: " + reply.error().chain());
      (step == 0 ? first_counts : later_counts).push_back(ms(t1 - t0));
      steps.push_back(ms(t2 - t1));
      const std::string id = "call_" + std::to_string(step);
      request.push_back({{"role", "assistant"},
                         {"content", ""},
                         {"tool_calls", {{{"id", id}, {"type", "function"},
                                          {"function", {{"name", "runtime_logs"}, {"arguments", "{}"}}}}}}});
      request.push_back({{"role", "tool"}, {"tool_call_id", id},
                         {"content", std::string(400, 'l') + " 心跳正常，结果上传等待验收。"}});
    }
    http::Request req;
    req.url = endpoint.base_url + "/props";
    req.headers.add("Authorization", "Bearer " + endpoint.api_key);
    auto t3 = Clock::now();
    auto got = client.send(req);
    props.push_back(ms(Clock::now() - t3));
    if (!got.ok() || got->status != 200) return bench_fail("props");
  }
  std::vector<double> all_counts = first_counts;
  all_counts.insert(all_counts.end(), later_counts.begin(), later_counts.end());
  std::printf("%d turns of 4 steps, a first request of %llu tokens (%zu tools), %s\n", rounds,
              static_cast<unsigned long long>(tokens), tools.size(), tessarix::bench::machine_load().c_str());
  std::printf("  fitting before each step, all steps:            min/median/max %s ms (aim: median under 5 ms)\n",
              min_median_max(spread(all_counts), "%.2f").c_str());
  std::printf("    a turn's first step (apply-template + tokenize): min/median/max %s ms\n",
              min_median_max(spread(first_counts), "%.2f").c_str());
  std::printf("    later steps (bound from the last count):         min/median/max %s ms\n",
              min_median_max(spread(later_counts), "%.3f").c_str());
  std::printf("  baseline, the step's own streamed request:       min/median/max %s ms\n",
              min_median_max(spread(steps), "%.2f").c_str());
  std::printf("  /props, read once per engine start:              min/median/max %s ms\n",
              min_median_max(spread(props), "%.2f").c_str());
  return 0;
}
