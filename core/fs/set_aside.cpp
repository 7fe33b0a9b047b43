#include "core/fs/set_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "core/fs/atomic_write.h"

namespace tessarix::fs {

namespace {

// A copy an earlier start already kept of this very file (the same inode),
// so a record that stays damaged is kept once, not once per start.
std::optional<std::filesystem::path> kept_before(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || st.st_nlink < 2) return std::nullopt;
  const std::string prefix = file.filename().string() + ".damaged-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    struct stat other {};
    if (::lstat(it->path().c_str(), &other) == 0 && other.st_ino == st.st_ino && other.st_dev == st.st_dev)
      return it->path();
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> set_aside(const std::filesystem::path& file, Aside how) {
  if (how == Aside::keep_original)
    if (auto kept = kept_before(file)) return *kept;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string base = file.string() + ".damaged-" + std::to_string(seconds);
  int last = 0;
  for (int n = 1; n <= 100; ++n) {
    const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    // A link is refused for a file this user may not read or write where
    // the kernel protects hard links; a move needs only the folder.
    if (how == Aside::keep_original && ::link(file.c_str(), target.c_str()) == 0) return std::filesystem::path(target);
    if (how == Aside::keep_original && errno == EEXIST) continue;
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return std::filesystem::path(target);
    last = errno;
    if (last != EEXIST) break;
  }
  return system_failure("rename", file, last == 0 ? EEXIST : last);
}

}  // namespace tessarix::fs
