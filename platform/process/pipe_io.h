// A child's standard streams as the assistant talks to its outside
// programs: output read line by line through one fixed buffer, input
// written whole, every wait bounded by a deadline and a stop check, so no
// pipe can hold the caller past either.
//
//   platform::PipeWaits waits{.deadline = start + 18s};
//   platform::LineReader out(child.take_stdout_fd());
//   TX_ASSIGN_OR_RETURN(auto line, out.read_line(2 << 20, waits));
//   if (line.ended == platform::WaitEnd::timed_out) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tessarix::platform {

struct PipeWaits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Asked between short waits; true gives up.
  std::function<bool()> stop;
  std::chrono::milliseconds slice{50};

  bool stopped() const { return stop && stop(); }
};

enum class WaitEnd { done, timed_out, stopped };

struct LineRead {
  std::string line;  // with its line feed; empty at the end of output
  WaitEnd ended = WaitEnd::done;
};

class LineReader {
 public:
  explicit LineReader(int fd, std::size_t buffer_size = 8192);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Bytes up to and including the next line feed, never more than `max`
  // (a longer line comes back cut at `max`, without its feed). Fails only
  // with the system's read error.
  Result<LineRead> read_line(std::size_t max, const PipeWaits& waits);

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

// Writes all of `bytes`; a reader that went away is the system's error
// (EPIPE), never a signal.
Result<WaitEnd> write_all(int fd, std::string_view bytes, const PipeWaits& waits);

}  // namespace tessarix::platform
