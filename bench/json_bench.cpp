// Reading and writing large JSON documents with the record toolkit, as the
// worker meets them: a claim reply whose prompt is a workflow with very many
// nodes, read as the platform sent it and then as an ordered object to wire
// in media inputs. Each reading and writing is timed beside the JSON library's
// own parse or dump of the same text, in alternating rounds.
//   json_bench [keys]      (default 420000: one object of that many keys, and
//                           a workflow of a quarter as many nodes)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "core/json/json.h"

using namespace tessarix;
using Clock = std::chrono::steady_clock;
using tessarix::bench::min_median_max;
using tessarix::bench::spread;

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

constexpr int kRounds = 5;

// Times `ours` and the library's `theirs` on the same `bytes`, alternating
// which goes first each round.
void compare(const char* what, std::size_t bytes, const std::function<bool()>& ours,
             const char* baseline, const std::function<bool()>& theirs) {
  std::vector<double> a, b;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool mine = (k + round) % 2 == 0;
      auto start = Clock::now();
      if (!(mine ? ours : theirs)()) {
        std::printf("%s failed\n", mine ? what : baseline);
        std::exit(1);
      }
      (mine ? a : b).push_back(seconds_since(start));
    }
  }
  auto line = [&](const char* name, const std::vector<double>& t) {
    auto sp = spread(t);
    std::printf("  %-40s %s s  %7.1f MB/s\n", name, min_median_max(sp, "%.3f").c_str(),
                static_cast<double>(bytes) / 1e6 / sp.median);
  };
  line(what, a);
  line(baseline, b);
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
  std::printf("%s, %.1f MB, min/median/max of %d alternating rounds:\n", title,
              static_cast<double>(prompt.size()) / 1e6, kRounds);
  const auto library_parse = [](const std::string& text) {
    return [&text] { return !json::Value::parse(text, nullptr, false).is_discarded(); };
  };
  compare("claim reply as a record", reply.size(),
          [&] { return json::read_text<Claim>(reply, claim_record()).ok(); }, "baseline: library parse of the reply",
          library_parse(reply));
  compare("prompt as an ordered object", prompt.size(),
          [&] { return json::parse_ordered(prompt, json::Duplicates::keep_last).ok(); },
          "baseline: library parse (sorted keys)", library_parse(prompt));
  compare("prompt as a sorted object", prompt.size(), [&] { return json::parse(prompt).ok(); },
          "baseline: library parse (sorted keys)", library_parse(prompt));
  auto ordered = json::parse_ordered(prompt);
  if (!ordered.ok()) std::exit(1);
  const json::Value theirs = json::Value::parse(prompt);
  compare("ordered object written back", prompt.size(), [&] { return json::write(*ordered) == prompt; },
          "baseline: library dump (sorted keys)", [&] { return !theirs.dump().empty(); });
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
