#include "src/studio_agent/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/studio_agent/text.h"

namespace tessarix::studio_agent {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadme =
    "AI Studio Agent terminal workspace\n"
    "This directory is scoped to the current conversation.\n"
    "Supported commands: pwd, ls, cat FILE, wc -l FILE.\n";

Error io_error(const std::error_code& ec) { return Error(ec.message()); }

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
  if (ec) return io_error(ec);
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return io_error(ec);
  fs::path root = fs::canonical(data_dir, ec);
  if (ec) return io_error(ec);
  if (!starts_with_components(canonical, root / "agent-workspaces")) return Error("终端工作区路径无效");

  // Created only when absent; an existing README is the owner's to keep.
  int fd = ::open((canonical / "README.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return canonical;
    return Error(std::strerror(errno));
  }
  std::size_t done = 0;
  while (done < kReadme.size()) {
    ssize_t n = ::write(fd, kReadme.data() + done, kReadme.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      return Error(n == 0 ? "write wrote nothing" : std::strerror(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Error(std::strerror(errno));
  return canonical;
}

}  // namespace tessarix::studio_agent
