// Bounded reads of small files whose place outside input can fill with
// anything: a folder, a device or a FIFO there is an error, never an
// exception, an endless read or a blocked open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace tessarix::fs {

// At most `limit` bytes of the regular file at `path`; std::nullopt when
// nothing is there. Errors read "open <path>: <reason>" or
// "read <path>: <reason>". The buffer is wiped before an error returns,
// since callers read keys and tokens with it.
Result<std::optional<std::string>> read_file_prefix(const std::filesystem::path& path, std::size_t limit);

// The whole regular file at `path`, for files this program keeps itself;
// std::nullopt when it cannot be opened or read, or is not a regular file.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Reads `size` bytes at `offset` of an open file into `out`, again after an
// interruption, stopping short only at the end of the file: the bytes read,
// and the system's error number of a failed read (0 when none).
struct ReadAt {
  std::size_t got = 0;
  int err = 0;
};
ReadAt read_fully_at(int fd, char* out, std::size_t size, std::uint64_t offset);

}  // namespace tessarix::fs
