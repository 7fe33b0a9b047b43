/*
 * Makes uniquely named folders and ties each to an object that removes it. A non-empty path_ means
 * ownership; a move empties the source, so two objects never remove the same folder.
 */
#include "platform/paths/temp_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "core/errors/system_error.h"
#include "core/util/random.h"

namespace tessarix::platform {
namespace fs = std::filesystem;

Result<TempFolder> TempFolder::create(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  // mkdtemp replaces the six X's in place, so this must be a writable string, and it holds the
  // real name afterwards.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return system_error(errno);
  return TempFolder(fs::path(pattern));
}

std::optional<TempFolder> TempFolder::create_in(const fs::path& base, std::string_view prefix,
                                                std::size_t random_length) {
  // A name taken is tried again; any other failure will not mend itself.
  for (int attempt = 0; attempt < 64; ++attempt) {
    fs::path candidate = base / (std::string(prefix) + util::random_alnum(random_length));
    std::error_code ec;
    // False with ec clear means the directory already existed, which leads to another name; false
    // with ec set ends the attempts.
    if (fs::create_directory(candidate, ec)) {
      fs::path absolute = fs::absolute(candidate, ec);
      return TempFolder(ec ? candidate : absolute);
    }
    if (ec) return std::nullopt;
  }
  return std::nullopt;
}

TempFolder::~TempFolder() { remove(); }

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    // The folder held so far must go before its path is overwritten, or nothing would remove it.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempFolder::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  // Makes a second call, or the destructor after an explicit call, do nothing.
  path_.clear();
}

}  // namespace tessarix::platform
