// The spread of a benchmark's rounds, printed beside its baseline's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessarix::bench {

// Milliseconds from `t` to now on the steady clock.
inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

struct Spread {
  double min = 0, median = 0, p90 = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

// "min/median/max" with each figure printed by `each` (a printf format).
inline std::string min_median_max(const Spread& s, const char* each = "%.1f") {
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, each, s.min);
  std::snprintf(b, sizeof b, each, s.median);
  std::snprintf(c, sizeof c, each, s.max);
  return std::string(a) + "/" + b + "/" + c;
}

// "load average 1/5/15 min on N cores", as /proc/loadavg and the system
// tell it now: what the figures beside it were measured under.
inline std::string machine_load() {
  double one = 0, five = 0, fifteen = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3) one = five = fifteen = 0;
    std::fclose(f);
  }
  char line[96];
  std::snprintf(line, sizeof line, "load average %.1f/%.1f/%.1f (1/5/15 min) on %u cores", one, five, fifteen,
                std::max(1u, std::thread::hardware_concurrency()));
  return line;
}

// The process's peak and current resident memory in KiB (VmHWM, VmRSS).
inline std::pair<long, long> resident_kib() {
  long peak = 0, now = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      std::sscanf(line, "VmHWM: %ld", &peak);
      std::sscanf(line, "VmRSS: %ld", &now);
    }
    std::fclose(f);
  }
  return {peak, now};
}

}  // namespace tessarix::bench
