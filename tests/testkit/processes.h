// Child processes in tests: a shell command to start, and watching a
// process id until it has gone.
//
//   auto o = tessarix::testkit::sh("sleep 1000 & echo $! > pid; wait");
//   EXPECT_TRUE(tessarix::testkit::ends_within(pid, std::chrono::seconds(5)));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"

namespace tessarix::testkit {

// /bin/sh -c script, with "sh" as $0 and `more` as $1…
inline platform::ProcessOptions sh(std::string script, std::vector<std::string> more = {}) {
  platform::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script), "sh"};
  o.args.insert(o.args.end(), more.begin(), more.end());
  return o;
}

// Gone, or a zombie waiting for a reaper that is not us.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The live processes whose command line names `file`: what a test's
// programs started from a folder of its own and may have left running.
inline std::vector<pid_t> processes_running(const std::filesystem::path& file) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    const std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (cmd.find(file.string()) != std::string::npos && !process_gone(pid)) out.push_back(pid);
  }
  return out;
}

}  // namespace tessarix::testkit
