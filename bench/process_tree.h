// A process and its descendants as /proc tells them now: what the window
// benchmarks count, the desktop with its web and network processes.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tessarix::bench {

// One pass over /proc records each readable process's parent and figures, then a set grown from
// the root picks which to return. The pass is not atomic: a process that ends before its stat is
// read is left out. CPU time is cumulative since process start, so usage over an interval needs
// the difference of two calls.
struct ProcessFigures {
  std::string name;
  double cpu_seconds = 0;  // user and system
  long rss_kib = 0;
};

inline std::map<pid_t, ProcessFigures> process_tree(pid_t root) {
  namespace fs = std::filesystem;
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, ProcessFigures> all;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The name may itself hold spaces or parentheses, so the last closing one ends it.
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos || open > close) continue;
    // Fields after the name start at the third, so field n is f[n - 3]: parent f[1], user and
    // system ticks f[11] and f[12], resident pages f[21]. At 100 ticks a second, 250 + 50 ticks
    // make 3 seconds.
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w && f.size() < 22;) f.push_back(w);
    if (f.size() < 22) continue;
    const pid_t pid = std::atoi(name.c_str());
    parent[pid] = std::atoi(f[1].c_str());
    all[pid] = {line.substr(open + 1, close - open - 1), (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick,
                std::atol(f[21].c_str()) * page_kib};
  }
  std::set<pid_t> keep{root};
  // Repeats because a child can have a lower pid than its parent: with 900 > 950 > 300, the first
  // pass adds 950 and the second 300.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, up] : parent)
      if (!keep.contains(pid) && keep.contains(up)) grew = keep.insert(pid).second;
  }
  std::map<pid_t, ProcessFigures> out;
  for (pid_t pid : keep)
    if (auto it = all.find(pid); it != all.end()) out.emplace(pid, it->second);
  return out;
}

}  // namespace tessarix::bench
