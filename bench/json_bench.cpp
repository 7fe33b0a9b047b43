// Reading and writing large JSON documents with the record toolkit, as the
// worker meets them: a claim reply whose prompt is a workflow with very many
// nodes, read as the platform sent it and then as an ordered object to wire
// in media inputs.
//   json_bench [keys]      (default 420000: one object of that many keys, and
//                           a workflow of a quarter as many nodes)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json/json.h"

using namespace tessarix;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Claim {
  std::string attempt_id;
  std::string prompt;
};

const json::Record<Claim>& claim_record() {
  static const auto r = json::Record<Claim>("claim")
                            .keyed_only()
                            .defaulted("attempt_id", &Claim::attempt_id)
                            .defaulted("prompt", &Claim::prompt, json::RawJson{});
  return r;
}

template <class F>
void measure(const char* what, std::size_t bytes, int rounds, F&& run) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!run()) {
      std::printf("%-34s failed\n", what);
      std::exit(1);
    }
  }
  double s = seconds_since(start) / rounds;
  std::printf("%-34s %9.3f s  %8.1f MB/s\n", what, s, static_cast<double>(bytes) / 1e6 / s);
}

// One object of `keys` members: ordered reading pays per key for every
// earlier key unless it indexes them.
std::string flat_object(long keys) {
  std::string out = "{";
  for (long i = 0; i < keys; ++i) {
    if (i) out += ',';
    out += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return out + '}';
}

// A workflow of `nodes` nodes, four keys each.
std::string workflow(long nodes) {
  std::string out = "{";
  for (long i = 0; i < nodes; ++i) {
    if (i) out += ',';
    out += "\"" + std::to_string(i) + "\":{\"class_type\":\"Note\",\"inputs\":{\"text\":\"n\"}}";
  }
  return out + '}';
}

void run_case(const char* title, const std::string& prompt) {
  const std::string reply = "{\"attempt_id\":\"a-1\",\"prompt\":" + prompt + "}";
  std::printf("%s, %.1f MB\n", title, static_cast<double>(prompt.size()) / 1e6);
  measure("  claim reply as a record", reply.size(), 3,
          [&] { return json::read_text<Claim>(reply, claim_record()).ok(); });
  measure("  prompt as an ordered object", prompt.size(), 3,
          [&] { return json::parse_ordered(prompt, json::Duplicates::keep_last).ok(); });
  measure("  prompt as a sorted object", prompt.size(), 3, [&] { return json::parse(prompt).ok(); });
  auto ordered = json::parse_ordered(prompt);
  if (!ordered.ok()) std::exit(1);
  measure("  ordered object written back", prompt.size(), 3, [&] { return json::write(*ordered) == prompt; });
}

}  // namespace

int main(int argc, char** argv) {
  long keys = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 420000;
  if (keys <= 0) keys = 420000;
  run_case(("one object of " + std::to_string(keys) + " keys").c_str(), flat_object(keys));
  run_case(("a workflow of " + std::to_string(keys / 4) + " nodes (" + std::to_string(keys) + " keys)").c_str(),
           workflow(keys / 4));
  return 0;
}
