// The local chat benchmarks' shared pieces: the fake llama-server's answer
// read by a plain client that only notes when each fragment arrives, and
// the figures of a run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/result.h"
#include "tests/fakes/fake_runtimes.h"

namespace tessarix::studio::bench {

using Clock = std::chrono::steady_clock;

// Says what failed; main returns it.
inline int bench_fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// [rounds] [tokens] [pace ms], 30 64 20 when not given.
struct ChatBenchRun {
  int rounds = 30;
  int tokens = 64;
  double pace_ms = 20;
};
inline ChatBenchRun chat_bench_run(int argc, char** argv) {
  ChatBenchRun run;
  if (argc > 1) run.rounds = std::atoi(argv[1]);
  if (argc > 2) run.tokens = std::atoi(argv[2]);
  if (argc > 3) run.pace_ms = std::atof(argv[3]);
  return run;
}

// The fake llama-server in `dir`, answering `run.tokens` fragments at the
// run's pace to any client, key or not.
inline std::filesystem::path lay_out_paced_llama(const std::filesystem::path& dir, const ChatBenchRun& run) {
  json::Value list = json::Value::array();
  for (int i = 0; i < run.tokens; ++i) list.push_back("tok" + std::to_string(i) + " ");
  return fakes::lay_out_fake_program(dir, "llama-server",
                                     {{"tokens", list}, {"token_interval_ms", run.pace_ms}, {"any_key", true}});
}

// One streamed answer: milliseconds from the request to each fragment.
struct StreamTimes {
  std::vector<double> fragments;
  double first() const { return fragments.empty() ? 0 : fragments.front(); }
  // The mean gap between fragments.
  double interval() const {
    return fragments.size() < 2 ? 0 : (fragments.back() - fragments.front()) / double(fragments.size() - 1);
  }
};

// The body the studio's chat sends for a first turn of `text`.
inline std::string first_turn_body(const std::string& text) {
  return R"({"max_tokens":384,"messages":[{"content":")" + text +
         R"(","role":"user"}],"stream":true,"temperature":0.5})";
}

// The direct client: the same request, each "data: {" line a fragment.
// `url` is the chat address; a key, when given, goes as a Bearer token.
inline Result<StreamTimes> timed_stream(const http::Client& client, const std::string& url, const std::string& body,
                                        const std::string& key = "") {
  StreamTimes times;
  std::string pending;
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.add("Content-Type", "application/json");
  if (!key.empty()) req.headers.add("Authorization", "Bearer " + key);
  req.body = body;
  const auto t0 = Clock::now();
  req.sink = http::CallbackSink{.on_start = nullptr, .on_data = [&](std::string_view chunk) -> Status {
    pending.append(chunk);
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      if (pending.compare(0, 7, "data: {") == 0 && pending.find("\"content\"") < nl)
        times.fragments.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return {};
  }};
  auto res = client.send(req);
  if (!res.ok()) return res.error();
  if (res->status != 200) return Error("HTTP " + std::to_string(res->status));
  return times;
}

inline Result<StreamTimes> direct_stream(const http::Client& client, const std::string& base, const std::string& body) {
  return timed_stream(client, base + "/v1/chat/completions", body);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians over the rounds, the studio's against the direct client's.
inline void print_figures(const char* where, const std::vector<StreamTimes>& studio,
                          const std::vector<StreamTimes>& direct, const ChatBenchRun& run,
                          const char* label = "studio") {
  auto column = [](const std::vector<StreamTimes>& runs, double (StreamTimes::*f)() const) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back((r.*f)());
    return median(v);
  };
  // A coarse clock makes the median jump by whole steps; the mean does not.
  auto mean_first = [](const std::vector<StreamTimes>& runs) {
    double sum = 0;
    for (const auto& r : runs) sum += r.first();
    return runs.empty() ? 0 : sum / double(runs.size());
  };
  double s_first = column(studio, &StreamTimes::first), d_first = column(direct, &StreamTimes::first);
  double s_gap = column(studio, &StreamTimes::interval), d_gap = column(direct, &StreamTimes::interval);
  std::printf("chat stream, %d fragments at %.0f ms pace, %zu rounds each, at %s:\n", run.tokens, run.pace_ms,
              studio.size(), where);
  std::printf("  time to first fragment: %s %.2f ms, direct %.2f ms (%+.2f ms, %+.1f %%)\n", label, s_first, d_first,
              s_first - d_first, d_first > 0 ? (s_first / d_first - 1) * 100 : 0);
  std::printf("  mean time to first:     %s %.2f ms, direct %.2f ms (%+.2f ms)\n", label, mean_first(studio),
              mean_first(direct), mean_first(studio) - mean_first(direct));
  std::printf("  per-fragment interval:  %s %.3f ms, direct %.3f ms (%+.3f ms, %+.2f %%)\n", label, s_gap, d_gap,
              s_gap - d_gap, d_gap > 0 ? (s_gap / d_gap - 1) * 100 : 0);
}

}  // namespace tessarix::studio::bench
