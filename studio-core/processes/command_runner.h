// Running a long outside command (pip installs, node-pack installs, checks)
// to its end with its output appended to a log file, a stop probe, an
// optional time limit and output watcher, and the whole process tree ended
// whenever a run stops early.
//
//   CommandWatch watch{.timeout = std::chrono::seconds(100), .label = "Triton CUDA 编译检查",
//                      .on_output = [](std::string_view) { return Status{}; }};
//   Status s = run_command_with_timeout(command, log, [&] { return stop.load(); }, watch);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/process/process.h"

namespace tessarix::studio {

// Answers whether long work must stop now.
using CancelProbe = std::function<bool()>;

struct CommandWatch {
  std::chrono::nanoseconds timeout{0};
  std::string label;
  // Gets new output at most once a second; an error stops the run.
  std::function<Status(std::string_view text)> on_output;
};

// Success only for exit code 0. A stop gives "已暂停"; a failing exit gives
// "<label>失败（exit code: N）。" and the end of this run's output.
Status run_command_with_timeout(platform::ProcessOptions command, const std::filesystem::path& log,
                                const CancelProbe& cancel,
                                const std::optional<CommandWatch>& watch = std::nullopt);

// Ends the command and everything it started; never fails.
void terminate_command_tree(platform::ChildProcess& child);

struct LogSlice {
  std::string text;
  std::uint64_t length = 0;  // the file's length when it was read
};
// At most the newest 8192 bytes written since `offset`, invalid UTF-8
// replaced by U+FFFD.
Result<LogSlice> read_log_since(const std::filesystem::path& log, std::uint64_t offset);
// Everything written since `offset`, decoded the same way.
Result<std::string> read_log_from(const std::filesystem::path& log, std::uint64_t offset);

// The lines of `text` split at "\n", each without a trailing "\r"; a final
// line ending adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// The last `count` of those lines, in order, joined with "\n".
std::string last_lines(std::string_view text, std::size_t count);

// The last line of `text` that is not blank, without its line ending.
std::optional<std::string> next_nonempty_line(std::string_view text);

}  // namespace tessarix::studio
