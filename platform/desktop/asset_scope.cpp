#include "platform/desktop/asset_scope.h"

#include <algorithm>
#include <system_error>

namespace tessarix::platform::desktop {
namespace fs = std::filesystem;

Status AssetScope::allow_directory(const fs::path& dir) {
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return Error("无法允许访问目录").because(ec.message());
  std::lock_guard lock(mu_);
  dirs_.push_back(canon);
  return ok_status();
}

bool AssetScope::is_allowed(const fs::path& file) const {
  if (!file.is_absolute()) return false;
  std::error_code ec;
  // Resolving links first keeps a link inside an allowed folder from
  // reaching a file outside it.
  fs::path canon = fs::canonical(file, ec);
  if (ec) return false;
  std::lock_guard lock(mu_);
  return std::any_of(dirs_.begin(), dirs_.end(), [&](const fs::path& d) {
    auto rel = canon.lexically_relative(d);
    return !rel.empty() && *rel.begin() != "..";
  });
}

}  // namespace tessarix::platform::desktop
