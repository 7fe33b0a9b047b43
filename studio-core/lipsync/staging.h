// Temporary files and folders of the lip-sync environment: random names
// beside their target, removed with their content when dropped, and swept
// at the next start when a kill left them behind.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "core/result.h"

namespace tessarix::studio {

// `prefix` and six random letters or digits (".tmpAb3xYz", "run-Ab3xYz").
std::string staging_name(const std::string& prefix = ".tmp");

// A folder removed with its content unless released.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  explicit ScratchFolder(std::filesystem::path p) : path_(std::move(p)) {}
  ScratchFolder(ScratchFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() { remove(); }
  const std::filesystem::path& path() const { return path_; }
  void remove();
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// A new empty folder `prefix` + six random characters in `parent`, which
// must exist; retried on a name clash.
Result<ScratchFolder> make_scratch(const std::filesystem::path& parent, const std::string& prefix = ".tmp");

}  // namespace tessarix::studio
