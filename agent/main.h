// The command line of tessarix-agent: subcommands, flags and the run loop.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace tessarix::agent {

inline constexpr const char* kAgentVersion = "0.2.1";
inline constexpr const char* kUsageError = "use run, status, pause, resume, version, or hardware";

struct CommandLine {
  std::string subcommand = "run";
  std::string state_dir;
  std::string config;
  bool tray = false;
  // Started by tests: their switches count (not listed in the usage).
  bool automation = false;
};

// The state directory used when none is given.
std::string default_root();

// Picks the subcommand and parses the flags. A flag error carries the
// complaint; `usage` receives the summary of the flags to print with it.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args, std::string* usage);

// The whole program without its exit code; main() logs the error and
// exits with 1.
Status command(const std::vector<std::string>& args);

// One log line in the layout "2006/01/02 15:04:05 message".
void log_line(const std::string& message);

}  // namespace tessarix::agent
