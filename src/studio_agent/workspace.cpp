/*
 * Creates a session's folder on demand, resolves it to a canonical path that must still lie below
 * the data directory's agent-workspaces, and seeds it with a README, so it can be called again for
 * the same session.
 */
#include "src/studio_agent/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors/owner_text.h"
#include "core/fs/atomic_write.h"
#include "src/studio_agent/text.h"

namespace tessarix::studio_agent {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadme =
    "AI Studio Agent terminal workspace\n"
    "This directory is scoped to the current conversation.\n"
    "Supported commands: pwd, ls, cat FILE, wc -l FILE.\n";


// Compares whole path components, so a sibling such as "agent-workspaces-old" does not pass for
// "agent-workspaces" as it would with a plain text prefix. A path equal to the prefix passes.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p)
    if (p == path.end() || *p != *q) return false;
  return true;
}

}  // namespace

Result<fs::path> ensure_session_workspace(const fs::path& data_dir, const std::string& session) {
  if (!is_uuid_any_form(session)) return Error("无效会话 ID");
  std::error_code ec;
  fs::path folder = data_dir / "agent-workspaces" / session;
  fs::create_directories(folder, ec);
  if (ec) return system_error(ec);
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return system_error(ec);
  // The data directory is resolved too; otherwise one reached through a link would not match the
  // resolved folder.
  fs::path root = fs::canonical(data_dir, ec);
  if (ec) return system_error(ec);
  if (!starts_with_components(canonical, root / "agent-workspaces")) return Error("终端工作区路径无效");

  // Created only when absent; an existing README is the owner's to keep.
  int fd = ::open((canonical / "README.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return canonical;
    return system_error(errno);
  }
  if (int err = tessarix::fs::write_fully(fd, kReadme)) {
    ::close(fd);
    return system_error(err);
  }
  if (::close(fd) != 0) return system_error(errno);
  return canonical;
}

}  // namespace tessarix::studio_agent
