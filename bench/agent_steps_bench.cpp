// A twelve-step tool turn of the assistant on a session that already holds
// many events: each step rebuilds the conversation from every stored event,
// so the time from one step's end to the next request is what a long
// session costs. The llama-server stand-in, as the remote provider (whose
// context holds the whole session, so no step compacts it away), answers
// each request with one tool call and notes when each request arrived.
//   agent_steps_bench [events] [turns]     (default 5000 5)
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bench/agent_bench_support.h"
#include "src/studio_agent/events.h"

using namespace tessarix;
using namespace tessarix::studio;
using namespace tessarix::studio::bench;

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int turns = argc > 2 ? std::atoi(argv[2]) : 5;
  AgentBench bench;
  json::Value call = {
      {"choices",
       {{{"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"name", "list_models"}, {"arguments", "{}"}}}}}}}},
         {"finish_reason", "tool_calls"}}}}};
  if (auto e = bench.start({}, 0); !e.empty()) return bench_fail(e);
  // A context as large as the provider's: the stand-in refuses what does not fit its own.
  fakes::FakeLlamaServer remote(bench.scratch / "remote", {{"chunks", {call}}}, "127.0.0.2", {"--ctx-size", "256000"});
  auto saved = studio_agent::studio_agent_dispatch(
      bench.agent, bench.desk, "provider_save",
      {{"base_url", remote.base_url()}, {"model", "bench-model"}, {"api_key", "sk-bench"}, {"context", 256000}});
  if (!saved.ok()) return bench_fail("provider: " + saved.error().chain());

  std::vector<double> gaps, rebuilds;
  for (int t = 0; t < turns; ++t) {
    auto session = bench.new_session("confirm");
    if (!session.ok()) return bench_fail("new: " + session.error().chain());
    auto remote_on = studio_agent::studio_agent_dispatch(bench.agent, bench.desk, "select_remote",
                                                         {{"session", *session}, {"enabled", true}});
    if (!remote_on.ok()) return bench_fail("select_remote: " + remote_on.error().chain());
    // Earlier turns of the session: questions, answers with a tool call and its result.
    for (int i = 0; i < events; i += 5) {
      const std::string n = std::to_string(i);
      const std::string call_id = "call_" + n;
      for (json::Value e :
           {json::Value{{"type", "user"}, {"text", "第 " + n + " 个问题：查看本机模型"}},
            json::Value{{"type", "assistant"},
                        {"text", ""},
                        {"calls", {{{"id", call_id}, {"name", "list_models"}, {"arguments", "{}"}}}}},
            json::Value{{"type", "tool_call"}, {"call_id", call_id}, {"name", "list_models"}},
            json::Value{{"type", "tool_result"},
                        {"call_id", call_id},
                        {"name", "list_models"},
                        {"result", {{"ok", true}, {"value", json::Value::array()}}}},
            json::Value{{"type", "assistant"}, {"text", "本机还没有导入模型，第 " + n + " 次回答。"}}}) {
        auto stored = studio_agent::new_session_event(bench.studio->store(), *session, std::move(e), util::real_clock());
        if (!stored.ok()) return bench_fail("seed: " + stored.error().chain());
      }
    }
    std::mutex lock;
    std::vector<double> step_ends, step_starts;  // ms since the epoch
    auto epoch_ms = [] {
      return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    bench.on_event = [&](const json::Value& e) {
      const std::string type = e.value("type", "");
      std::lock_guard l(lock);
      if (type == "step_end") step_ends.push_back(epoch_ms());
      if (type == "step") step_starts.push_back(epoch_ms());
    };
    const std::size_t seen = remote.requests().size();
    auto reply = studio_agent::studio_agent_dispatch(bench.agent, bench.desk, "run",
                                                     {{"session", *session}, {"text", "再查一次"}});
    if (!reply.ok()) return bench_fail("run: " + reply.error().chain());
    auto requests = remote.requests();
    std::vector<double> arrived;
    for (std::size_t i = seen; i < requests.size(); ++i)
      if (requests[i]["path"] == "/v1/chat/completions") arrived.push_back(requests[i]["received_at"].get<double>() * 1000);
    if (arrived.size() != 12 || step_ends.size() != 12 || step_starts.size() != 12)
      return bench_fail("a turn of " + std::to_string(arrived.size()) + " requests, " + std::to_string(step_ends.size()) +
                        " step ends");
    for (std::size_t i = 0; i + 1 < 12; ++i) {
      gaps.push_back(arrived[i + 1] - step_ends[i]);
      rebuilds.push_back(step_starts[i + 1] - step_ends[i]);
    }
  }
  auto max_of = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("12-step tool turn on a session of %d stored events, %d turns (%zu step changes):\n", events, turns,
              gaps.size());
  std::printf("  step end to the next request at the server: median %.2f ms, max %.2f ms (aim: under 30 ms)\n",
              median(gaps), max_of(gaps));
  std::printf("  of which the history rebuilt and the step stored: median %.2f ms, max %.2f ms\n", median(rebuilds),
              max_of(rebuilds));
  return 0;
}
