/*
 * Reads lines and writes bytes on non-blocking descriptors, so waiting happens in wait_ready,
 * which polls in short slices and checks the stop request and deadline between them. LineReader
 * owns its descriptor and keeps unread bytes from one call to the next; write_all leaves its
 * descriptor open for the caller.
 */
#include "platform/process/pipe_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/errors/system_error.h"

namespace tessarix::platform {
namespace {

using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits for `events` on fd within the next slice; the caller loops.
Result<WaitEnd> wait_ready(int fd, short events, const PipeWaits& waits) {
  for (;;) {
    if (waits.stopped()) return WaitEnd::stopped;
    auto now = Clock::now();
    if (now >= waits.deadline) return WaitEnd::timed_out;
    // The cast rounds down, so with 0.4 ms left it gives 0 and poll would spin; the extra
    // millisecond prevents that.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waits.deadline - now) +
                std::chrono::milliseconds(1);
    // Capping at the slice gets stop asked again in time, and keeps a far deadline such as
    // time_point::max() from overflowing the int.
    int ms = static_cast<int>(std::min(left, waits.slice).count());
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    // A hang-up or error also counts as ready; the caller's next read or write then reports it.
    if (n > 0) return WaitEnd::done;
  }
}

// SIGPIPE held back for this thread around a write, and a pending one
// taken, so a reader that went away is EPIPE and nothing else.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the write is not ours to take, so the destructor leaves it.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeHeld() {
    if (!blocked_) return;
    if (!was_pending_) {
      timespec zero{0, 0};
      // Must run before the old mask returns, or the pending signal would be delivered then. The
      // zero timeout keeps it from waiting.
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false, blocked_ = false;
};

}  // namespace

LineReader::LineReader(int fd, std::size_t buffer_size) : fd_(fd), buffer_(buffer_size, '\0') {
  if (fd_ >= 0) set_nonblocking(fd_);
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LineRead> LineReader::read_line(std::size_t max, const PipeWaits& waits) {
  LineRead out;
  for (;;) {
    if (start_ < end_) {
      std::string_view held(buffer_.data() + start_, end_ - start_);
      std::size_t room = max - out.line.size();
      std::size_t feed = held.find('\n');
      std::size_t take = feed == std::string_view::npos ? held.size() : feed + 1;
      // With "ab\ncd" held and max 10, take is 3: "ab\n" is returned and "cd" waits for the next
      // call. With max 2, "ab" is returned and the next call starts at the feed.
      take = std::min(take, room);
      out.line.append(held.substr(0, take));
      start_ += take;
      if ((feed != std::string_view::npos && take == feed + 1) || out.line.size() >= max) return out;
    }
    if (eof_) return out;
    start_ = end_ = 0;
    TX_ASSIGN_OR_RETURN(WaitEnd ready, wait_ready(fd_, POLLIN, waits));
    if (ready != WaitEnd::done) {
      // The part of the line gathered so far leaves with this result and is not kept for the next
      // call.
      out.ended = ready;
      return out;
    }
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return system_error(errno);
    }
    if (n == 0) eof_ = true;
    end_ = static_cast<std::size_t>(n);
  }
}

Result<WaitEnd> write_all(int fd, std::string_view bytes, const PipeWaits& waits) {
  // The flag stays set on the descriptor after the call returns.
  set_nonblocking(fd);
  SigpipeHeld held;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return system_error(errno);
    TX_ASSIGN_OR_RETURN(WaitEnd ready, wait_ready(fd, POLLOUT, waits));
    // Bytes written before a timeout or stop stay written, and the result does not say how many.
    if (ready != WaitEnd::done) return ready;
  }
  return WaitEnd::done;
}

}  // namespace tessarix::platform
