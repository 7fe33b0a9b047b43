// Permission faults hide from root: CI runs the suite as root, where every
// open succeeds. Cases that depend on file permissions run their body once
// as the current user and, when that user is root, once more in a forked
// child that has dropped to `nobody`.
//
//   TEST(Library, ImportsAReadOnlySource) {
//     tessarix::testkit::run_also_unprivileged([] {
//       Scratch s;  // made inside the body, so `nobody` owns what it makes
//       ...EXPECT_...
//     });
//   }
//
// The child's failures print as they happen; the parent then fails the test
// once more, naming the unprivileged run. The body makes its own files: the
// child cannot reach what root made for it.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tessarix::testkit {

inline bool running_as_root() { return ::geteuid() == 0; }

// Runs `body` in a child process as `nobody`; true when it passed there.
inline bool run_as_nobody(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  if (pid == 0) {
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) {
      std::fprintf(stderr, "no user `nobody` on this machine\n");
      std::_Exit(3);
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
      std::perror("dropping to nobody");
      std::_Exit(4);
    }
    // Scratch folders must lie where `nobody` may write.
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || ::access(tmp, W_OK | X_OK) != 0) ::setenv("TMPDIR", "/tmp", 1);
    std::printf("[ as nobody ] uid %d\n", static_cast<int>(::getuid()));
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid failed";
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  ADD_FAILURE() << "the case failed when run as the unprivileged user nobody ("
                << (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status)))
                << "; its failures are printed above)";
  return false;
}

// Runs `body` as the current user, then, when that is root, as `nobody`.
inline void run_also_unprivileged(const std::function<void()>& body) {
  body();
  if (running_as_root()) run_as_nobody(body);
}

}  // namespace tessarix::testkit
