// Keeping a damaged record out of harm's way: the file is given a name of
// its own beside the original, byte for byte (the same inode; nothing is
// read, so an unreadable file or a FIFO is kept as well as any other).
//
//   auto kept = tessarix::fs::set_aside(dir / "jobs.json", fs::Aside::keep_original);
//   // kept: dir / "jobs.json.damaged-1766936400"
#pragma once

#include <filesystem>

#include "core/result.h"

namespace tessarix::fs {

enum class Aside {
  // The original name stays too (a hard link), so a reader finds the file
  // until its owner replaces it; where a link is refused it is moved.
  keep_original,
  // The original name goes: the file is only found under its new name.
  move,
};

// "<name>.damaged-<unix seconds>" (then "-2", "-3"… while taken), never
// replacing anything; a file kept before under such a name (the same
// inode) is not kept again. Errors carry the file system's text.
Result<std::filesystem::path> set_aside(const std::filesystem::path& file, Aside how);

}  // namespace tessarix::fs
