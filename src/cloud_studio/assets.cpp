/*
 * Opens a file, or the folder holding it, through the desktop shell once its path is known to
 * resolve below the assets folder. Both sides are resolved first, so a link or ".." leading
 * outside is refused before the shell is called.
 */
#include "src/cloud_studio/assets.h"

#include "core/fs/path_text.h"

namespace tessarix::cloud_studio {
namespace sfs = std::filesystem;

bool inside_folder(const sfs::path& folder, const sfs::path& path) {
  std::error_code ec;
  sfs::path base = sfs::weakly_canonical(folder, ec);
  if (ec) return false;
  sfs::path target = sfs::weakly_canonical(path, ec);
  if (ec) return false;
  auto rel = target.lexically_relative(base);
  // With base /a/b, /a/b/c gives "c" and passes; /a/x gives "../x" and the base itself ".", both
  // refused.
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

Status cloud_studio_open_asset(const CloudStudioState& state, platform::desktop::FileShell& shell,
                               std::string_view path_text, bool folder) {
  TX_TRY(tessarix::fs::check_path_text(path_text));
  sfs::path path(path_text);
  if (!inside_folder(state.assets_dir, path)) return Error("只能打开云端创作下载的成品文件");
  std::error_code ec;
  if (folder) {
    sfs::path parent = path.has_parent_path() ? path.parent_path() : path;
    if (!sfs::exists(parent, ec)) return Error("文件或目录不存在");
    // Only a regular file is revealed; for anything else, including a deleted result, the parent
    // folder is opened.
    auto st = sfs::status(path, ec);
    if (!ec && sfs::is_regular_file(st)) {
      if (Status s = shell.reveal(path); !s.ok()) return Error("无法打开资源管理器：" + s.error().text());
      return ok_status();
    }
    if (Status s = shell.open(parent); !s.ok()) return Error("无法打开文件：" + s.error().text());
    return ok_status();
  }
  if (!sfs::exists(path, ec)) return Error("文件或目录不存在");
  if (Status s = shell.open(path); !s.ok()) return Error("无法打开文件：" + s.error().text());
  return ok_status();
}

}  // namespace tessarix::cloud_studio
