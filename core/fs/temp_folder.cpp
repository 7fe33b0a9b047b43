/*
 * Makes a randomly named folder and hands its removal to one owning object, whose destructor
 * deletes the whole tree.
 */
#include "core/fs/temp_folder.h"

#include <string>
#include <utility>

#include "core/util/random.h"

namespace tessarix::fs {

namespace stdfs = std::filesystem;

std::optional<TempFolder> TempFolder::create(const stdfs::path& base, std::string_view prefix,
                                             std::size_t random_length) {
  // A name taken is tried again; any other failure will not mend itself.
  for (int attempt = 0; attempt < 64; ++attempt) {
    stdfs::path candidate = base / (std::string(prefix) + util::random_alnum(random_length));
    std::error_code ec;
    if (stdfs::create_directory(candidate, ec)) {
      // Fixed now, so a later change of working directory cannot turn the removal towards another
      // place.
      stdfs::path absolute = stdfs::absolute(candidate, ec);
      return TempFolder(ec ? candidate : absolute);
    }
    // False without an error means the name is taken by a folder, so another is drawn.
    if (ec) return std::nullopt;
  }
  return std::nullopt;
}

// The source is left with an empty path, which its destructor skips; otherwise the folder would be
// deleted twice.
TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!path_.empty()) stdfs::remove_all(path_, ec);
}

}  // namespace tessarix::fs
