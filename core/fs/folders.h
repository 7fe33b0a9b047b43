// Folders made on the way to a file: plain, with the process's own mode and
// no flushes (the durable, private form for the studio's records is
// studio-core/files/file_io.h's create_dirs).
#pragma once

#include <filesystem>

#include "core/result.h"

namespace tessarix::fs {

// Makes `dir` and its missing parents. A failure is the system's error, with
// its number as the kind ("create folder <dir>: No space left on device").
Status make_folders(const std::filesystem::path& dir);

}  // namespace tessarix::fs
