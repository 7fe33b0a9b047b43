// The loopback language-model API against the llama-server stand-in behind
// it, beside a direct client of the same stand-in in the same run, the two
// alternating round by round: 64 fragments at a 20 ms pace, then unpaced.
// Then one 500 MB answer streamed through the proxy, with the process's
// resident memory before and after.
//   local_api_bench [rounds] [tokens] [pace ms] [MB]     (default 30 64 20 500)
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench/chat_bench_support.h"
#include "tests/local_api_doubles/local_api_fixture.h"

using namespace tessarix;
using namespace tessarix::studio::bench;
using tessarix::local_api::testing::LocalApiFixture;

namespace {

// Kilobytes of a /proc/self/status line: VmRSS now, VmHWM at the peak.
long status_kib(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return 0;
}

int paced_rounds(LocalApiFixture& t, const ChatBenchRun& run, const std::string& direct_url, const char* what) {
  http::Client client(http::ClientOptions{.total_timeout = std::chrono::seconds(180)});
  const std::string body = first_turn_body("hi");
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(t.port()) + "/v1/chat/completions";
  std::vector<StreamTimes> proxied, direct;
  for (int i = -2; i < run.rounds; ++i) {  // two warm-up rounds
    // Either goes first every other round, so neither gains from order.
    bool direct_first = i % 2 != 0;
    Result<StreamTimes> a = timed_stream(client, direct_first ? direct_url : proxy_url, body, t.key());
    Result<StreamTimes> b = timed_stream(client, direct_first ? proxy_url : direct_url, body, t.key());
    if (!a.ok() || !b.ok()) return bench_fail(std::string("stream: ") + (a.ok() ? b : a).error().chain());
    Result<StreamTimes>& through = direct_first ? b : a;
    Result<StreamTimes>& plain = direct_first ? a : b;
    if (through->fragments.size() != std::size_t(run.tokens) || plain->fragments.size() != std::size_t(run.tokens))
      return bench_fail("fragments: proxy " + std::to_string(through->fragments.size()) + ", direct " +
                        std::to_string(plain->fragments.size()));
    if (i < 0) continue;
    proxied.push_back(*through);
    direct.push_back(*plain);
  }
  print_figures(what, proxied, direct, run, "proxy");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const ChatBenchRun run = chat_bench_run(argc, argv);
  const double megabytes = argc > 4 ? std::atof(argv[4]) : 500;
  json::Value tokens = json::Value::array();
  for (int i = 0; i < run.tokens; ++i) tokens.push_back("tok" + std::to_string(i) + " ");
  LocalApiFixture t(json::Value{{"tokens", tokens}, {"token_interval_ms", run.pace_ms}, {"any_key", true}});
  if (auto s = t.start_model(); !s.ok()) return bench_fail("start: " + s.error().chain());
  if (auto s = t.configure(true, local_api::testing::free_loopback_port()); !s.ok())
    return bench_fail("configure: " + s.error().chain());
  const std::string direct_url = studio::local_chat_endpoint(*t.studio)->base + "/v1/chat/completions";

  if (int failed = paced_rounds(t, run, direct_url, "the loopback API")) return failed;
  t.engine({{"tokens", tokens}, {"token_interval_ms", 0}, {"any_key", true}});
  ChatBenchRun unpaced = run;
  unpaced.pace_ms = 0;
  if (int failed = paced_rounds(t, unpaced, direct_url, "the loopback API, unpaced")) return failed;

  // One long answer: the relay holds one chunk at a time, whatever the size.
  const auto total = std::uint64_t(megabytes * 1e6);
  t.engine({{"bulk_bytes", total}, {"bulk_chunk", 65536}, {"any_key", true}});
  http::Client client(http::ClientOptions{.total_timeout = std::chrono::seconds(600)});
  auto bulk = [&](const std::string& url) -> Result<double> {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.add("Content-Type", "application/json");
    req.headers.add("Authorization", "Bearer " + t.key());
    req.body = R"({"stream":true})";
    req.max_body_bytes = total;
    std::uint64_t received = 0;
    req.sink = http::CallbackSink{.on_start = nullptr, .on_data = [&](std::string_view chunk) -> Status {
      received += chunk.size();
      return {};
    }};
    auto started = Clock::now();
    auto res = client.send(req);
    if (!res.ok()) return res.error();
    if (received != total) return Error("received " + std::to_string(received));
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  auto direct_seconds = bulk(direct_url);
  if (!direct_seconds.ok()) return bench_fail("bulk direct: " + direct_seconds.error().chain());
  long rss_before = status_kib("VmRSS"), peak_before = status_kib("VmHWM");
  auto seconds = bulk("http://127.0.0.1:" + std::to_string(t.port()) + "/v1/chat/completions");
  if (!seconds.ok()) return bench_fail("bulk: " + seconds.error().chain());
  long rss_after = status_kib("VmRSS"), peak_after = status_kib("VmHWM");
  std::printf("%.0f MB streamed through the proxy in %.2f s (%.0f MB/s; directly %.2f s, %.0f MB/s):\n", megabytes,
              *seconds, megabytes / *seconds, *direct_seconds, megabytes / *direct_seconds);
  std::printf("  resident memory: %.1f MiB before, %.1f MiB after (%+.1f MiB); peak %+.1f MiB\n",
              rss_before / 1024.0, rss_after / 1024.0, (rss_after - rss_before) / 1024.0,
              (peak_after - peak_before) / 1024.0);
  return 0;
}
