// Marker and lock-file probes of the worker state directory.
#include "src/agent/markers.h"

#include "core/errors/system_error.h"
#include "core/fs/atomic_write.h"
#include "platform/lock/file_lock.h"
#include "src/wire/connection.h"

namespace tessarix::desktop_agent {

// Tells whether a worker lives by trying its lock: a lock that can be taken has no owner, a held
// one means a running worker. Any other outcome is an error, so a failed probe is not mistaken for
// a stopped worker.
Result<bool> is_agent_running(const std::filesystem::path& dir) {
  auto probe = platform::probe_file_lock(dir / "agent.lock");
  switch (probe.outcome) {
    case platform::LockOutcome::acquired: return false;
    case platform::LockOutcome::held: return true;
    case platform::LockOutcome::open_failed: return Error("无法打开本地接单服务 锁文件。").because(probe.cause);
    default: return Error("无法检查接单服务是否正在运行。").because(probe.cause);
  }
}

// A missing file is a plain false; only a failed lookup is an error.
Result<bool> marker_exists(const std::filesystem::path& path) {
  std::error_code ec;
  bool there = std::filesystem::exists(path, ec);
  if (ec) return Error(std::string(wire::kStateUnreadable)).because(tessarix::system_error(ec));
  return there;
}

// With create set this writes an empty marker instead of removing one. Removing a marker that is
// not there succeeds.
Status remove_marker(const std::filesystem::path& path, bool create) {
  if (create) return fs::write_file_atomic(path, "");
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Error("无法保存本地接单服务 设置。").because(tessarix::system_error(ec));
  return ok_status();
}

}  // namespace tessarix::desktop_agent
