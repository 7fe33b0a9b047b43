// Permission faults hide from root: CI runs the suite as root, where every
// open succeeds. Cases that depend on file permissions run in a forked child
// that has dropped to an unprivileged user when the suite runs as root.
//
//   TEST(Library, ImportsAReadOnlySource) {
//     tessarix::testkit::run_also_unprivileged([] {
//       Scratch s;  // made inside the body, so `nobody` owns what it makes
//       ...EXPECT_...
//     });
//   }
//
//   // A child that answers with its exit code, as a given user:
//   int code = tessarix::testkit::exit_code_as(tessarix::testkit::nobody(), [&] {
//     return write(...).ok() ? 0 : 1;
//   });
//
// A body's failures inside the child print as they happen; the parent then
// fails the test once more, naming the unprivileged run. Files the parent
// made are reachable to the child only as their modes allow.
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

struct UserIds {
  uid_t uid;
  gid_t gid;
};

inline bool running_as_root() { return ::geteuid() == 0; }

// The ids of `nobody`; 65534 for both where the machine has no such entry.
inline UserIds nobody() {
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return {65534, 65534};
  return {pw->pw_uid, pw->pw_gid};
}

// Runs `fn` in a forked child and returns its result as the child's exit
// code, or -1 when the child did not exit normally. When the suite runs as
// root the child first becomes `user` (supplementary groups dropped) and
// TMPDIR points where that user may write; otherwise it keeps this user.
// Exit codes 200 and 201 mean the child could not change user.
inline int exit_code_as(UserIds user, const std::function<int()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (running_as_root()) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0) std::_Exit(200);
      if (::setuid(user.uid) != 0) std::_Exit(201);
      const char* tmp = std::getenv("TMPDIR");
      if (tmp == nullptr || ::access(tmp, W_OK | X_OK) != 0) ::setenv("TMPDIR", "/tmp", 1);
    }
    int code = fn();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a test body in a child as `nobody`; true when it passed there.
inline bool run_as_nobody(const std::function<void()>& body) {
  int code = exit_code_as(nobody(), [&] {
    std::printf("[ as nobody ] uid %d\n", static_cast<int>(::getuid()));
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (code == 0) return true;
  ADD_FAILURE() << "the case failed when run as the unprivileged user nobody ("
                << (code < 0 ? std::string("the child died") : "exit code " + std::to_string(code))
                << "; its failures are printed above)";
  return false;
}

// Runs `body` as the current user, then, when that is root, as `nobody`.
inline void run_also_unprivileged(const std::function<void()>& body) {
  body();
  if (running_as_root()) run_as_nobody(body);
}

}  // namespace tessarix::testkit
