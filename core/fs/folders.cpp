/*
 * Makes a folder chain without throwing on file-system errors; a folder that already exists is a
 * success, since only ec is checked.
 */
#include "core/fs/folders.h"

#include <system_error>

#include "core/fs/atomic_write.h"

namespace tessarix::fs {

Status make_folders(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return system_failure("create folder", dir, ec.value());
  return {};
}

}  // namespace tessarix::fs
