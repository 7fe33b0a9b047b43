/*
 * Turns SIGINT, SIGTERM or a direct stop() call into one flag and wakes any waiter; once set, the
 * flag is not cleared.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "agent/os.h"

namespace tessarix::agent {

// The signals go to a signalfd watched by one thread, so no handler runs in
// an arbitrary thread's context.
StopSignal::StopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the listener starts, so that it inherits the mask; threads created earlier keep
  // their own.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  listener_ = std::thread([this, sfd] {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (true) {
      int n = poll(fds, 2, -1);
      if (n < 0) continue;
      if (fds[1].revents) break;
      if (fds[0].revents) {
        signalfd_siginfo info{};
        (void)!read(sfd, &info, sizeof info);
        stop();
      }
    }
    if (sfd >= 0) close(sfd);
  });
}

StopSignal::~StopSignal() {
  // Wakes the listener's endless poll. The pipe is closed only after the join, because the thread
  // still polls it.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (listener_.joinable()) listener_.join();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void StopSignal::stop() {
  {
    // Without the lock, a stop between a waiter's check and its sleep would be missed.
    std::lock_guard lock(mu_);
    flag_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return flag_.load(); });
}

}  // namespace tessarix::agent
