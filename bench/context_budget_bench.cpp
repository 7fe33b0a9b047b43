// What fitting a step to the engine's context costs: the count of the
// step's request (its chat template rendered, then tokenized, on the
// llama-server stand-in) against the step's own streamed request, and the
// context read once per engine start (/props), in interleaved rounds of
// one run. The request is a confirm session's: the fixed prompt, every
// tool, and three earlier turns.
//   context_budget_bench [rounds]     (default 60)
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
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 60;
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

  const studio_agent::RequestMeter meter(endpoint, true);
  const http::Client client;
  studio_agent::CancelSignal cancel;
  std::vector<double> counts, steps, props;
  std::uint64_t tokens = 0;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    tokens = meter.count(messages, tools);
    auto t1 = Clock::now();
    auto reply = studio_agent::stream_chat_step(endpoint, messages, tools, nullptr, cancel);
    auto t2 = Clock::now();
    if (!reply.ok()) return bench_fail("step: " + reply.error().chain());
    http::Request req;
    req.url = endpoint.base_url + "/props";
    req.headers.add("Authorization", "Bearer " + endpoint.api_key);
    auto got = client.send(req);
    auto t3 = Clock::now();
    if (!got.ok() || got->status != 200) return bench_fail("props");
    counts.push_back(ms(t1 - t0));
    steps.push_back(ms(t2 - t1));
    props.push_back(ms(t3 - t2));
  }
  std::printf("%d rounds, a request of %llu tokens (%zu tools), %s\n", rounds, static_cast<unsigned long long>(tokens),
              tools.size(), tessarix::bench::machine_load().c_str());
  std::printf("  count before each step (apply-template + tokenize): min/median/max %s ms (aim: median under 5 ms)\n",
              min_median_max(spread(counts), "%.2f").c_str());
  std::printf("  baseline, the step's own streamed request:          min/median/max %s ms\n",
              min_median_max(spread(steps), "%.2f").c_str());
  std::printf("  /props, read once per engine start:                 min/median/max %s ms\n",
              min_median_max(spread(props), "%.2f").c_str());
  return 0;
}
