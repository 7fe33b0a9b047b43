// The loopback language-model API against the llama-server stand-in behind
// it, beside a direct client of the same stand-in in the same run, the two
// alternating round by round: 64 fragments at a 20 ms pace, then unpaced.
// Then one 500 MB answer streamed through the proxy, with the process's
// resident memory before and after. Last, the CPU a megabyte of a long
// answer costs the proxy's side against a minimal relay's, rounds taking
// turns.
//   local_api_bench [rounds] [tokens] [pace ms] [MB] [CPU rounds] [CPU MB]
//                   (default 30 64 20 500 10 100)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

#include "bench/chat_bench_support.h"
#include "bench/stats.h"
#include "tests/local_api_doubles/local_api_fixture.h"

using namespace tessarix;
using namespace tessarix::studio::bench;
using tessarix::local_api::testing::LocalApiFixture;

namespace {

// Kilobytes of a /proc/self/status line: VmRSS now, VmHWM at the peak.
long status_kib(const std::string& name) {
  std::ifstream in("/proc/self/status");
  // The colon is part of the match, so a longer field name that starts the same way is not taken.
  // The number is read from just behind it, and atol skips the blanks: "VmRSS:   12345 kB" gives
  // 12345.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  // A field that is not listed reads as 0, not as an error.
  return 0;
}

// Times the same request through the proxy and directly, once each per round, and prints the two
// sets together. The first failed stream or wrong fragment count ends the run with a failure.
int paced_rounds(LocalApiFixture& t, const ChatBenchRun& run, const std::string& direct_url, const char* what) {
  // Ample for one stream: 64 fragments at 20 ms take about 1.3 s.
  http::Client client(http::ClientOptions{.total_timeout = std::chrono::seconds(180)});
  const std::string body = first_turn_body("hi");
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(t.port()) + "/v1/chat/completions";
  std::vector<StreamTimes> proxied, direct;
  for (int i = -2; i < run.rounds; ++i) {  // two warm-up rounds
    // Either goes first every other round, so neither gains from order.
    bool direct_first = i % 2 != 0;
    // `a` is whichever went first and `b` the second; the two references below sort them back into
    // proxy and direct.
    Result<StreamTimes> a = timed_stream(client, direct_first ? direct_url : proxy_url, body, t.key());
    Result<StreamTimes> b = timed_stream(client, direct_first ? proxy_url : direct_url, body, t.key());
    if (!a.ok() || !b.ok()) return bench_fail(std::string("stream: ") + (a.ok() ? b : a).error().chain());
    Result<StreamTimes>& through = direct_first ? b : a;
    Result<StreamTimes>& plain = direct_first ? a : b;
    // Both sides must deliver each token as a fragment of its own. If some were merged, the times
    // per fragment would no longer compare like with like.
    if (through->fragments.size() != std::size_t(run.tokens) || plain->fragments.size() != std::size_t(run.tokens))
      return bench_fail("fragments: proxy " + std::to_string(through->fragments.size()) + ", direct " +
                        std::to_string(plain->fragments.size()));
    // Warm-up rounds are dropped only here, so a failure in one of them still ends the run.
    if (i < 0) continue;
    proxied.push_back(*through);
    direct.push_back(*plain);
  }
  print_figures(what, proxied, direct, run, "proxy");
  return 0;
}

// Seconds of CPU the process (`RUSAGE_SELF`) or this thread has used.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  // User and system time together, the microseconds scaled to seconds: 1 s and 250,000 µs give
  // 1.25.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The least a relay of the engine's answer can do on the same stack: each
// connection spliced to a new one to the engine, bytes passed on as they
// come through a 64 KiB buffer, nothing read, framed or limited.
class MinimalRelay {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The relay is listening
  // before the constructor returns, so a caller may connect at once. The accept loop is queued
  // before the thread starts, because run() returns immediately when it has no work.
  explicit MinimalRelay(std::uint16_t engine_port) : engine_port_(engine_port) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loop has no end of its own, so the context is stopped to make run() return. The
  // join must come before the members are destroyed, as the thread still uses them and a joinable
  // std::thread ends the program when destroyed.
  ~MinimalRelay() {
    boost::asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using tcp = boost::asio::ip::tcp;
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  // Carries one direction until it ends or fails. The sockets come in as shared pointers by value,
  // so they stay open until both directions are done with them.
  static awaitable<void> pass(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    // Part of the coroutine's own state, so each direction of a connection has its own 64 KiB.
    char buffer[64 * 1024];
    boost::system::error_code ec;
    // Puts errors into `ec` instead of throwing, so the end of the stream simply leaves the loop.
    auto on = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    for (;;) {
      std::size_t n = co_await from->async_read_some(boost::asio::buffer(buffer), on);
      // The whole piece is written before the next read, so a slow receiver holds back the sender
      // and no more than one buffer is waiting.
      if (n > 0) co_await boost::asio::async_write(*to, boost::asio::buffer(buffer, n), on);
      if (ec) break;
    }
    // Closes only the sending side, which passes the end of the stream on while the other
    // direction may still be running.
    to->shutdown(tcp::socket::shutdown_send, ec);
  }
  awaitable<void> splice(std::shared_ptr<tcp::socket> caller) {
    auto engine = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    co_await engine->async_connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), engine_port_),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // With no engine connection the caller's socket is dropped here, and that closes it.
    if (ec) co_return;
    // Small pieces go out at once on both sides instead of waiting to be joined with later ones.
    caller->set_option(tcp::no_delay(true), ec);
    engine->set_option(tcp::no_delay(true), ec);
    // One direction runs as a coroutine of its own while this one carries the other; they take
    // turns on the relay's single thread.
    boost::asio::co_spawn(io_, pass(caller, engine), boost::asio::detached);
    co_await pass(engine, caller);
  }
  awaitable<void> accept_loop() {
    for (;;) {
      // Each connection gets a coroutine of its own, so a long answer does not keep the next
      // caller waiting.
      auto caller = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(boost::asio::use_awaitable));
      boost::asio::co_spawn(io_, splice(caller), boost::asio::detached);
    }
  }

  std::uint16_t engine_port_;
  // Declared before the acceptor, which is built from it, and so destroyed after it. The 1 says
  // that a single thread runs it.
  boost::asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const ChatBenchRun run = chat_bench_run(argc, argv);
  const double megabytes = argc > 4 ? std::atof(argv[4]) : 500;
  const int cpu_rounds = argc > 5 ? std::atoi(argv[5]) : 10;
  const double cpu_megabytes = argc > 6 ? std::atof(argv[6]) : 100;
  // The fragments are "tok0 ", "tok1 " and so on, as many as paced_rounds later expects from each
  // side.
  json::Value tokens = json::Value::array();
  for (int i = 0; i < run.tokens; ++i) tokens.push_back("tok" + std::to_string(i) + " ");
  LocalApiFixture t(json::Value{{"tokens", tokens}, {"token_interval_ms", run.pace_ms}, {"any_key", true}});
  if (auto s = t.start_model(); !s.ok()) return bench_fail("start: " + s.error().chain());
  if (auto s = t.configure(true, local_api::testing::free_loopback_port()); !s.ok())
    return bench_fail("configure: " + s.error().chain());
  const std::string direct_url = studio::local_chat_endpoint(*t.studio)->base + "/v1/chat/completions";

  if (int failed = paced_rounds(t, run, direct_url, "the loopback API")) return failed;
  // The same tokens with no pause between them, so the delay a relay adds is no longer hidden by
  // the pacing.
  t.engine({{"tokens", tokens}, {"token_interval_ms", 0}, {"any_key", true}});
  ChatBenchRun unpaced = run;
  unpaced.pace_ms = 0;
  if (int failed = paced_rounds(t, unpaced, direct_url, "the loopback API, unpaced")) return failed;

  // One long answer: the relay holds one chunk at a time, whatever the size.
  auto total = std::uint64_t(megabytes * 1e6);
  t.engine({{"bulk_bytes", total}, {"bulk_chunk", 65536}, {"any_key", true}});
  http::Client client(http::ClientOptions{.total_timeout = std::chrono::seconds(600)});
  // Sends one request and returns the seconds it took. `total` is captured by reference, so when
  // it is changed for the CPU rounds, the body limit and the expected length here change with it.
  auto bulk = [&](const std::string& url) -> Result<double> {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.add("Content-Type", "application/json");
    req.headers.add("Authorization", "Bearer " + t.key());
    req.body = first_turn_body("hi");
    // The limit is set to the exact size, since the answer is far longer than an ordinary reply.
    req.max_body_bytes = total;
    std::uint64_t received = 0;
    // Counts the bytes and lets them go. The client shares this process with the proxy, so keeping
    // the answer would add its full size to the memory measured below.
    req.sink = http::CallbackSink{.on_start = nullptr, .on_data = [&](std::string_view chunk) -> Status {
      received += chunk.size();
      return {};
    }};
    auto started = Clock::now();
    auto res = client.send(req);
    if (!res.ok()) return res.error();
    if (res->status != 200) return Error("HTTP " + std::to_string(res->status) + " " + res->body);
    // An answer cut short would look like a fast one, so any other length is a failure.
    if (received != total) return Error("received " + std::to_string(received));
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  // The direct run goes first, so what the client itself allocates for such an answer is largely
  // in place before the memory is read.
  auto direct_seconds = bulk(direct_url);
  if (!direct_seconds.ok()) return bench_fail("bulk direct: " + direct_seconds.error().chain());
  // VmHWM is the highest mark since the process started, so the peak figure shows only a rise
  // above earlier peaks: with a mark of 80 MiB, growth from 60 to 75 prints as +0.0.
  long rss_before = status_kib("VmRSS"), peak_before = status_kib("VmHWM");
  auto seconds = bulk("http://127.0.0.1:" + std::to_string(t.port()) + "/v1/chat/completions");
  if (!seconds.ok()) return bench_fail("bulk: " + seconds.error().chain());
  long rss_after = status_kib("VmRSS"), peak_after = status_kib("VmHWM");
  std::printf("%.0f MB streamed through the proxy in %.2f s (%.0f MB/s; directly %.2f s, %.0f MB/s):\n", megabytes,
              *seconds, megabytes / *seconds, *direct_seconds, megabytes / *direct_seconds);
  std::printf("  resident memory: %.1f MiB before, %.1f MiB after (%+.1f MiB); peak %+.1f MiB\n",
              rss_before / 1024.0, rss_after / 1024.0, (rss_after - rss_before) / 1024.0,
              (peak_after - peak_before) / 1024.0);

  // The relay's CPU: the process's less this thread's, which is the client's.
  total = std::uint64_t(cpu_megabytes * 1e6);
  t.engine({{"bulk_bytes", total}, {"bulk_chunk", 65536}, {"any_key", true}});
  const std::string engine_base = studio::local_chat_endpoint(*t.studio)->base;
  // The port is what follows the last colon of the base address; the first colon belongs to the
  // scheme.
  MinimalRelay minimal(std::uint16_t(std::atoi(engine_base.substr(engine_base.rfind(':') + 1).c_str())));
  const std::string minimal_url = "http://127.0.0.1:" + std::to_string(minimal.port()) + "/v1/chat/completions";
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(t.port()) + "/v1/chat/completions";
  auto relay_ms_per_mb = [&](const std::string& url) -> Result<double> {
    double process = cpu_seconds(RUSAGE_SELF), self = cpu_seconds(RUSAGE_THREAD);
    auto done = bulk(url);
    if (!done.ok()) return done.error();
    // If the process used 0.30 s and this thread 0.18 s of it, 0.12 s is left for the relay, which
    // over 100 MB is 1.2 ms per MB.
    double spent = (cpu_seconds(RUSAGE_SELF) - process) - (cpu_seconds(RUSAGE_THREAD) - self);
    return spent * 1e3 / cpu_megabytes;
  };
  std::vector<double> proxied, plain, ratios;
  for (int i = -1; i < cpu_rounds; ++i) {  // one warm-up round
    // In C++ -1 % 2 is -1, so testing against 0 also works for the warm-up round: the minimal
    // relay goes first there and the proxy in round 0.
    bool plain_first = i % 2 != 0;
    auto a = relay_ms_per_mb(plain_first ? minimal_url : proxy_url);
    auto b = relay_ms_per_mb(plain_first ? proxy_url : minimal_url);
    if (!a.ok() || !b.ok()) return bench_fail("relay CPU: " + (a.ok() ? b : a).error().chain());
    if (i < 0) continue;
    proxied.push_back(plain_first ? *b : *a);
    plain.push_back(plain_first ? *a : *b);
    // Divides two runs made back to back, so a change in the machine's load between rounds
    // disturbs this figure less than the separate medians.
    ratios.push_back(proxied.back() / plain.back());
  }
  auto p = tessarix::bench::spread(proxied), m = tessarix::bench::spread(plain);
  std::printf("relay CPU per MB of a %.0f MB answer, %d rounds each, taking turns (%s):\n", cpu_megabytes, cpu_rounds,
              tessarix::bench::machine_load().c_str());
  std::printf("  proxy %s ms, minimal relay %s ms (min/median/max); %.2fx at the medians, round by round %s\n",
              tessarix::bench::min_median_max(p, "%.3f").c_str(), tessarix::bench::min_median_max(m, "%.3f").c_str(),
              m.median > 0 ? p.median / m.median : 0,
              tessarix::bench::min_median_max(tessarix::bench::spread(ratios), "%.2fx").c_str());
  return 0;
}
