#include "platform/lock/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fs/atomic_write.h"

namespace tessarix::platform {

// Open-file-description locks: owned by the open, not by the process, so a
// second open in this process conflicts like another process does, and
// closing an unrelated descriptor of the same file does not drop the lock.
struct FileLockAccess {
  static FileLock make(int fd) { return FileLock(fd); }
};

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void FileLock::release() {
  if (handle_ >= 0) ::close(std::exchange(handle_, -1));
}

namespace {

struct flock whole_file(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however long it grows
  fl.l_pid = 0;  // required by open-file-description locks
  return fl;
}

int open_lock_file(const std::filesystem::path& path, bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY;
  if (create) flags |= O_CREAT;
  for (;;) {
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool is_conflict(int err) { return err == EAGAIN || err == EACCES || err == EWOULDBLOCK; }

constexpr const char* kWouldBlock = "lock acquisition failed because the operation would block";

// One whole-file lock request; on failure errno is left for the caller.
int lock_request(int fd, int cmd, struct flock& fl) {
  int rc;
  do rc = ::fcntl(fd, cmd, &fl);
  while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

LockAttempt try_lock_file(const std::filesystem::path& path) {
  LockAttempt out;
  int fd = open_lock_file(path, true);
  if (fd < 0) {
    out.outcome = LockOutcome::open_failed;
    out.cause = fs::system_error_text("open", path, errno);
    return out;
  }
  struct flock fl = whole_file(F_WRLCK);
  if (lock_request(fd, F_OFD_SETLK, fl) != 0) {
    int err = errno;
    ::close(fd);
    out.outcome = is_conflict(err) ? LockOutcome::held : LockOutcome::lock_failed;
    out.cause = is_conflict(err) ? kWouldBlock : fs::system_error_text("lock", path, err);
    return out;
  }
  out.outcome = LockOutcome::acquired;
  out.lock = FileLockAccess::make(fd);
  return out;
}

Result<FileLock> lock_file(const std::filesystem::path& path, const LockTexts& texts) {
  LockAttempt got = try_lock_file(path);
  if (got.ok()) return std::move(got.lock);
  const std::string& text = got.outcome == LockOutcome::held          ? texts.held
                            : got.outcome == LockOutcome::open_failed ? texts.open_failed
                                                                      : texts.lock_failed;
  if (text.empty()) return Error(got.cause);
  return Error(text).because(got.cause);
}

LockProbe probe_file_lock(const std::filesystem::path& path, bool create) {
  LockProbe out;
  int fd = open_lock_file(path, create);
  if (fd < 0) {
    if (!create && errno == ENOENT) {
      out.outcome = LockOutcome::acquired;
      return out;
    }
    out.outcome = LockOutcome::open_failed;
    out.cause = fs::system_error_text("open", path, errno);
    return out;
  }
  // F_OFD_GETLK reports a conflicting lock without taking one; our own
  // fresh open description conflicts with every other holder, ours included.
  struct flock fl = whole_file(F_WRLCK);
  int rc = lock_request(fd, F_OFD_GETLK, fl);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    out.outcome = LockOutcome::lock_failed;
    out.cause = fs::system_error_text("lock", path, err);
    return out;
  }
  out.outcome = fl.l_type == F_UNLCK ? LockOutcome::acquired : LockOutcome::held;
  if (out.held()) out.cause = kWouldBlock;
  return out;
}

}  // namespace tessarix::platform
