#include "studio-core/store/scratch_paths.h"

#include <string>
#include <vector>

#include "core/json/reader.h"

namespace tessarix::studio {
namespace fs = std::filesystem;

namespace {

constexpr const char* kScratchKind = "scratch-folder";

bool nothing_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

}  // namespace

Status remember_scratch_path(StudioStore& store, const fs::path& path, ScratchKind kind) {
  // A folder's record is the empty object earlier versions wrote.
  return store.put_text(kScratchKind, path.string(), kind == ScratchKind::file ? R"({"file":true})" : "{}");
}

void forget_scratch_path(StudioStore& store, const fs::path& path) { (void)store.remove(kScratchKind, path.string()); }

void sweep_scratch_paths(StudioStore& store) {
  std::vector<std::pair<std::string, bool>> paths;
  (void)store.list_entries(kScratchKind, [&](std::string_view id, std::string_view data) -> Status {
    auto v = json::parse(data);
    const bool file = v.ok() && v->is_object() && v->contains("file");
    paths.emplace_back(id, file);
    return {};
  });
  for (const auto& [path, file] : paths) {
    std::error_code ec;
    if (file) {
      if (fs::symlink_status(path, ec).type() == fs::file_type::regular) fs::remove(path, ec);
    } else {
      // A link put in its place is removed, never followed.
      fs::remove_all(path, ec);
    }
    if (!ec) forget_scratch_path(store, path);
  }
}

ForgetScratchWhenGone::~ForgetScratchWhenGone() {
  if (!path_.empty() && nothing_at(path_)) forget_scratch_path(*store_, path_);
}

Result<RememberedScratchFolder> RememberedScratchFolder::create(StudioStore& store, std::string_view prefix) {
  TX_ASSIGN_OR_RETURN(platform::TempFolder folder, platform::TempFolder::create(prefix));
  // Recorded before anything runs in it; a folder that cannot be recorded
  // is not used.
  TX_TRY(remember_scratch_path(store, folder.path(), ScratchKind::folder));
  return RememberedScratchFolder(ForgetScratchWhenGone(store, folder.path()), std::move(folder));
}

}  // namespace tessarix::studio
