/*
 * Runs one child process to its end, polling for exit, time limit and stop, with both output
 * streams appended to a log file. Output reaches the runner only through that log: it notes the
 * length before the start and later reads from there for the watcher, the timeout text and the
 * exit error. The line helpers cut what was read down to a short message. A run given up after the
 * spawn has its process tree ended before the error is returned.
 */
#include "studio-core/processes/command_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "studio-core/files/text.h"

namespace tessarix::studio {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(350);
constexpr std::uint64_t kNewestBytes = 8192;
constexpr std::size_t kTailLines = 12;
constexpr std::string_view kTritonLabel = "Triton CUDA 编译检查";
constexpr std::string_view kPaused = "已暂停";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Works on the length taken by fstat, so bytes appended during the read are left for a later call
// that starts at that length. With newest 8192, from 8 and length 9008, start becomes max(8, 816)
// = 816. An offset at or past the end gives empty text, not an error.
Result<std::string> read_range(const std::filesystem::path& log, std::uint64_t from,
                               std::uint64_t* length_out, std::optional<std::uint64_t> newest) {
  Fd f{::open(log.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return tessarix::fs::system_failure("open", log, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return tessarix::fs::system_failure("stat", log, errno);
  const auto length = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t start = from;
  if (newest && length > *newest) start = std::max(start, length - *newest);
  std::string bytes;
  if (start < length) {
    bytes.resize(length - start);
    const tessarix::fs::ReadAt r = tessarix::fs::read_fully_at(f.fd, bytes.data(), bytes.size(), start);
    if (r.err != 0) return tessarix::fs::system_failure("read", log, r.err);
    bytes.resize(r.got);
  }
  if (length_out != nullptr) *length_out = length;
  return decode_utf8_lossy(bytes);
}

}  // namespace

// The views point into text, which must outlive them. Blank lines in the middle are kept:
// "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string last_lines(std::string_view text, std::size_t count) {
  auto lines = split_lines(text);
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

namespace {

Error exit_error(const std::filesystem::path& log, std::uint64_t start, const platform::ExitStatus& st,
                 const std::optional<CommandWatch>& watch) {
  auto since = read_log_since(log, start);
  std::string text = since.ok() ? since->text : "";
  const std::string tail = last_lines(text, kTailLines);
  const std::string name = watch ? watch->label : "本地命令";
  const auto code = static_cast<std::uint32_t>(st.code);
  std::string status = "exit code: ";
  // A code with the top bit set is shown in hex, so -1 reads 0xffffffff.
  if (code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", code);
    status += hex;
  } else {
    status += std::to_string(code);
  }
  if (name == kTritonLabel) {
    // The newest 8192 bytes could miss the start of the output, so the whole run is read here.
    // Without a traceback tb is npos and head is all of it; with nothing before the traceback the
    // plain message below is used.
    auto full = read_log_from(log, start);
    std::string all = full.ok() ? *full : "";
    auto tb = all.find("Traceback (most recent call last):");
    std::string head = trim_text(std::string_view(all).substr(0, tb));
    if (!head.empty()) return Error(name + "失败（" + status + "）。\n" + head + "\n" + tail);
  }
  return Error(name + "失败（" + status + "）。" + tail);
}

}  // namespace

std::optional<std::string> next_nonempty_line(std::string_view text) {
  auto lines = split_lines(text);
  // Searches from the end; trimming serves only the blank test, so the returned line keeps its
  // indentation.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!trim_text(*it).empty()) return std::string(*it);
  }
  return std::nullopt;
}

Result<LogSlice> read_log_since(const std::filesystem::path& log, std::uint64_t offset) {
  LogSlice slice;
  TX_ASSIGN_OR_RETURN(slice.text, read_range(log, offset, &slice.length, kNewestBytes));
  return slice;
}

Result<std::string> read_log_from(const std::filesystem::path& log, std::uint64_t offset) {
  return read_range(log, offset, nullptr, std::nullopt);
}

void terminate_command_tree(platform::ChildProcess& child) {
  if (child.valid()) (void)child.kill_tree(std::chrono::milliseconds(0));
}

Status run_command_with_timeout(platform::ProcessOptions command, const std::filesystem::path& log,
                                const CancelProbe& cancel, const std::optional<CommandWatch>& watch) {
  auto stop = [&] { return cancel && cancel(); };
  // Checked before the log is opened, so a run stopped here leaves no new file behind.
  if (stop()) return Error(std::string(kPaused));

  // Everything before this offset belongs to earlier runs and stays out of this run's messages.
  std::uint64_t start_offset = 0;
  {
    Fd f{::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
    if (f.fd < 0) return tessarix::fs::system_failure("open", log, errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return tessarix::fs::system_failure("stat", log, errno);
    start_offset = static_cast<std::uint64_t>(st.st_size);
  }
  command.out = platform::Stdio::append_to(log);
  command.err = platform::Stdio::append_to(log);
  TX_ASSIGN_OR_RETURN(platform::ChildProcess child, platform::spawn_process(command));

  const auto started = Clock::now();
  // Catches a stop raised during the spawn without waiting for the first poll.
  if (stop()) {
    terminate_command_tree(child);
    return Error(std::string(kPaused));
  }
  auto last_output = started;
  Clock::duration excluded{0};
  std::uint64_t read_offset = start_offset;
  for (;;) {
    // Exit is checked before the time limit, so a command that ended during the last sleep is
    // judged by its code even if the limit has passed meanwhile.
    auto exited = child.try_wait();
    if (!exited.ok()) {
      // A child we can no longer watch must not run on unattended.
      terminate_command_tree(child);
      return std::move(exited).error();
    }
    if (*exited) {
      if ((*exited)->success()) return {};
      return exit_error(log, start_offset, **exited, watch);
    }
    if (watch) {
      if ((Clock::now() - started) - excluded >= watch->timeout) {
        terminate_command_tree(child);
        auto since = read_log_since(log, start_offset);
        std::string line = since.ok() ? next_nonempty_line(since->text).value_or("") : "";
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(watch->timeout).count();
        return Error("等待 " + watch->label + " 超时（" + std::to_string(secs) + " 秒）。" + line);
      }
      const auto now = Clock::now();
      if (now - last_output >= std::chrono::seconds(1)) {
        last_output = now;
        // Moving the offset to the returned length gives the next call only newer bytes; after a
        // failed read it stays put for another try a second later. on_output is called with empty
        // text when nothing new was written.
        if (auto slice = read_log_since(log, read_offset); slice.ok()) {
          read_offset = slice->length;
          if (watch->on_output) {
            Status seen = watch->on_output(slice->text);
            if (!seen.ok()) {
              terminate_command_tree(child);
              return seen;
            }
          }
        }
        // A slow watcher does not eat into the command's own time.
        excluded += Clock::now() - now;
      }
    }
    std::this_thread::sleep_for(kPoll);
    if (stop()) {
      terminate_command_tree(child);
      return Error(std::string(kPaused));
    }
  }
}

}  // namespace tessarix::studio
