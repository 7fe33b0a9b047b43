#include "core/fs/set_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/fs/atomic_write.h"

namespace tessarix::fs {

Result<std::filesystem::path> set_aside(const std::filesystem::path& file, Aside how) {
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
