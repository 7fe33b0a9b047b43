/*
 * Picks random names and turns them into new folders owned by a ScratchFolder, whose destructor
 * deletes them.
 */
#include "studio-core/lipsync/staging.h"

#include <string_view>
#include <system_error>

#include "core/errors/system_error.h"
#include "core/util/random.h"
#include "studio-core/files/file_io.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

std::string staging_name(const std::string& prefix) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = prefix;
  for (int i = 0; i < 6; ++i) name += kChars[util::random_below(kChars.size())];
  return name;
}

void ScratchFolder::remove() {
  // Empty means nothing is owned: after a release, a move or an earlier removal.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

Result<ScratchFolder> make_scratch(const fs::path& parent, const std::string& prefix) {
  for (int attempt = 0; attempt < 65536; ++attempt) {
    fs::path p = parent / staging_name(prefix);
    std::error_code ec;
    // For a folder that already exists this returns false without an error, so just a name clash
    // goes round again; a real error ends the loop at once.
    if (fs::create_directory(p, ec)) return ScratchFolder(p);
    if (ec) return system_error(ec, p);
  }
  return Error("too many temporary files exist").because(parent.string());
}

}  // namespace tessarix::studio
