// Exclusive, non-blocking locks on whole files, seen alike by other
// processes and by other opens in this process. A probe tells whether
// someone holds a lock without taking it. The lock lives as long as the
// FileLock; the file itself is never written or removed.
//
//   auto got = tessarix::platform::try_lock_file(dir / "agent.lock");
//   if (got.outcome == LockOutcome::held) return Error("an agent is already using this state directory");
//   auto probe = tessarix::platform::probe_file_lock(dir / "agent.lock");  // free / held
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace tessarix::platform {

// A held lock. Move-only; destruction (or release()) frees it.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return handle_ >= 0; }
  void release();

 private:
  friend struct FileLockAccess;
  explicit FileLock(int handle) : handle_(handle) {}
  int handle_ = -1;
};

enum class LockOutcome {
  acquired,     // try_lock_file: the lock is ours; probe_file_lock: the file is free
  held,         // another holder (another process or another open of ours)
  open_failed,  // the lock file could not be opened or created
  lock_failed,  // any other failure of the lock request
};

struct LockAttempt {
  LockOutcome outcome = LockOutcome::lock_failed;
  FileLock lock;      // held only when outcome == acquired
  std::string cause;  // the system's text for held / open_failed / lock_failed
  bool ok() const { return outcome == LockOutcome::acquired; }
};

// Opens (creating it with mode 0600 when missing) and locks the whole file
// without waiting. The file is opened close-on-exec, so children never
// inherit the lock.
LockAttempt try_lock_file(const std::filesystem::path& path);

// The fixed texts a caller shows per outcome; an empty text passes the
// system's cause through as the error's text.
struct LockTexts {
  std::string held;
  std::string open_failed;
  std::string lock_failed;
};
// try_lock_file as a Result: the lock, or the caller's text over the cause.
Result<FileLock> lock_file(const std::filesystem::path& path, const LockTexts& texts);

// Whether another holder has the file locked, without taking the lock:
// acquired means free. Creates the file when missing (the callers' files
// are plain lock files), unless `create` is false, in which case a missing
// file is free.
struct LockProbe {
  LockOutcome outcome = LockOutcome::lock_failed;
  std::string cause;
  bool held() const { return outcome == LockOutcome::held; }
};
LockProbe probe_file_lock(const std::filesystem::path& path, bool create = true);

}  // namespace tessarix::platform
