// Which local files pages may load through the asset protocol. Empty at
// start; start-up allows folders at run time.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

#include "core/result.h"

namespace tessarix::platform::desktop {

class AssetScope {
 public:
  // Allows `dir` and everything below it.
  Status allow_directory(const std::filesystem::path& dir);
  // True when the file, links resolved, lies inside an allowed folder.
  bool is_allowed(const std::filesystem::path& file) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> dirs_;
};

}  // namespace tessarix::platform::desktop
