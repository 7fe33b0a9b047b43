#include "platform/desktop/asset_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "core/errors/system_error.h"

namespace tessarix::platform::desktop {
namespace fs = std::filesystem;

OpenedAsset::~OpenedAsset() {
  if (fd_ >= 0) ::close(fd_);
}

Status AssetScope::allow_directory(const fs::path& dir) {
  std::error_code ec;
  fs::path given = fs::absolute(dir, ec).lexically_normal();
  if (ec) return Error("无法允许访问目录").because(tessarix::system_error(ec));
  fs::path real = fs::weakly_canonical(given, ec);
  if (ec) return Error("无法允许访问目录").because(tessarix::system_error(ec));
  std::lock_guard lock(mu_);
  dirs_.push_back({given, real});
  return ok_status();
}

namespace {

// The part of `file` below `dir`, or none when it is not below it.
std::optional<fs::path> below(const fs::path& file, const fs::path& dir) {
  fs::path rel = file.lexically_relative(dir);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

// Walks `parts` from the open folder `dirfd` (taken), following no link:
// folders only, or folders then a file opened for reading.
Result<int> walk_no_links(int dirfd, const fs::path& parts, bool ends_in_file) {
  std::vector<std::string> names;
  for (const auto& p : parts)
    if (!p.empty() && p != "/" && p != ".") names.push_back(p.string());
  if (ends_in_file && names.empty()) {
    ::close(dirfd);
    return Error("not a file");
  }
  for (size_t i = 0; i < names.size(); ++i) {
    bool last = ends_in_file && i + 1 == names.size();
    // O_NONBLOCK: opening a FIFO must not hang the caller.
    int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                     : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dirfd, names[i].c_str(), flags);
    int err = errno;
    ::close(dirfd);
    if (next < 0) return Error(std::error_code(err, std::generic_category()).message());
    dirfd = next;
  }
  return dirfd;
}

// Where the descriptor really points now.
std::optional<fs::path> real_path_of(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

Result<OpenedAsset> AssetScope::open(const fs::path& file) const {
  if (!file.is_absolute()) return Error("forbidden");
  const fs::path wanted = file.lexically_normal();
  std::vector<Allowed> dirs;
  {
    std::lock_guard lock(mu_);
    dirs = dirs_;
  }
  for (const auto& d : dirs) {
    auto rel = below(wanted, d.given);
    if (!rel) rel = below(wanted, d.real);
    if (!rel) continue;
    // The folder by its resolved path, then the rest: a link anywhere on
    // the way makes the open fail rather than lead elsewhere.
    int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return Error("forbidden");
    auto dirfd = walk_no_links(root, d.real.relative_path(), false);
    if (!dirfd.ok()) return dirfd.error();
    auto fd = walk_no_links(*dirfd, *rel, true);
    if (!fd.ok()) return fd.error();
    OpenedAsset opened(*fd, 0);
    struct stat st {};
    if (::fstat(opened.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return Error("not a file");
    auto real = real_path_of(opened.fd());
    if (!real || !below(*real, d.real)) return Error("forbidden");
    int fl = ::fcntl(opened.fd(), F_GETFL);
    if (fl < 0 || ::fcntl(opened.fd(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Error("not readable");
    return OpenedAsset(opened.take_fd(), uint64_t(st.st_size));
  }
  return Error("forbidden");
}

}  // namespace tessarix::platform::desktop
