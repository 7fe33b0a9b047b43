// The assistant's streamed answer through `studio_agent run` against the
// llama-server stand-in at a fixed token pace, timed at the event seam
// (the desk's emit, where the window's takes over: each "delta" event),
// beside `curl -N` sending the same request to the same server, the two
// alternating round by round in one run. Times run from the start of the
// call (the assistant's bookkeeping before its request, curl's own start)
// and, like for like, from the request's arrival at the stand-in.
//   agent_stream_bench [rounds] [tokens] [pace ms]     (default 30 64 20)
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bench/agent_bench_support.h"
#include "platform/process/process.h"

using namespace tessarix;
using namespace tessarix::studio;
using namespace tessarix::studio::bench;

namespace {

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// When the stand-in received its latest chat request, in ms since the epoch.
double last_arrival(const fs::path& program) {
  double at = 0;
  for (const auto& r : fakes::recorded_requests(program))
    if (r["path"] == "/v1/chat/completions") at = r["received_at"].get<double>() * 1000;
  return at;
}

// curl -N with the body from `body_file`, each "data:" line with content a fragment.
Result<StreamTimes> curl_stream(const std::string& url, const fs::path& body_file) {
  platform::ProcessOptions o;
  o.program = platform::find_program("curl");
  if (o.program.empty()) return Error("curl is not installed");
  o.args = {"-N", "-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@" + body_file.string(),
            url};
  o.out = platform::Stdio::pipe();
  StreamTimes times;
  const auto t0 = Clock::now();
  TX_ASSIGN_OR_RETURN(platform::ChildProcess child, platform::spawn_process(o));
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    const auto now = Clock::now();
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      if (pending.compare(0, 5, "data:") == 0 && pending.find("\"content\"") < nl)
        times.fragments.push_back(std::chrono::duration<double, std::milli>(now - t0).count());
  }
  TX_TRY(child.wait());
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const ChatBenchRun run = chat_bench_run(argc, argv);
  AgentBench bench;
  json::Value tokens = json::Value::array();
  for (int i = 0; i < run.tokens; ++i) tokens.push_back("tok" + std::to_string(i) + " ");
  if (auto e = bench.start({{"tokens", tokens}, {"token_interval_ms", run.pace_ms}, {"any_key", true}}, 8192); !e.empty())
    return bench_fail(e);

  std::mutex lock;
  StreamTimes current;
  Clock::time_point t0;
  bench.on_event = [&](const json::Value& e) {
    if (e.value("type", "") != "delta") return;
    std::lock_guard l(lock);
    current.fragments.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  const fs::path body_file = bench.scratch / "body.json";
  const std::string url = bench.base() + "/v1/chat/completions";

  std::vector<StreamTimes> seam, curl;
  std::vector<double> seam_from_arrival, curl_from_arrival;
  for (int i = -2; i < run.rounds; ++i) {  // two warm-up rounds
    auto session = bench.new_session("chat");
    if (!session.ok()) return bench_fail("new: " + session.error().chain());
    // The same request the assistant sends, for curl: its first turn's body.
    Result<StreamTimes> plain = Error("not run");
    auto by_curl = [&] {
      std::error_code ec;
      if (!fs::exists(body_file, ec)) {
        auto sent = fakes::recorded_requests(bench.program);
        for (const auto& r : sent)
          if (r["path"] == "/v1/chat/completions") {
            testkit::write_file(body_file, r["body"].dump(-1, ' ', false, json::Value::error_handler_t::replace));
            break;
          }
      }
      const double started = epoch_ms();
      plain = curl_stream(url, body_file);
      if (plain.ok()) curl_from_arrival.push_back(started + plain->first() - last_arrival(bench.program));
    };
    std::error_code have_body;
    if (i % 2 != 0 && fs::exists(body_file, have_body)) by_curl();
    current = {};
    t0 = Clock::now();
    const double started = epoch_ms();
    auto reply = studio_agent::studio_agent_dispatch(bench.agent, bench.desk, "run", {{"session", *session}, {"text", "hi"}});
    if (!reply.ok()) return bench_fail("run: " + reply.error().chain());
    if ((*reply)["outcome"] != "completed") return bench_fail("run: " + json::write(*reply));
    const double seam_arrival = started + current.first() - last_arrival(bench.program);
    if (!plain.ok()) by_curl();
    if (!plain.ok()) return bench_fail("curl: " + plain.error().chain());
    if (current.fragments.size() != static_cast<std::size_t>(run.tokens) ||
        plain->fragments.size() != static_cast<std::size_t>(run.tokens)) {
      return bench_fail("fragments: seam " + std::to_string(current.fragments.size()) + ", curl " +
                        std::to_string(plain->fragments.size()));
    }
    if (i < 0) {
      curl_from_arrival.clear();
      continue;
    }
    seam_from_arrival.push_back(seam_arrival);
    if (std::getenv("TX_BENCH_VERBOSE"))
      std::fprintf(stderr, "round %d: first %.2f ms, curl %.2f ms\n", i, current.first(), plain->first());
    seam.push_back(current);
    curl.push_back(*plain);
  }
  print_figures("the assistant's event seam (against curl -N)", seam, curl, run, "assistant");
  const double a = median(seam_from_arrival), c = median(curl_from_arrival);
  std::printf("  first fragment after the request reached the stand-in: assistant %.2f ms, curl %.2f ms (%+.2f ms, "
              "%+.1f %%)\n",
              a, c, a - c, c > 0 ? (a / c - 1) * 100 : 0);
  return 0;
}
