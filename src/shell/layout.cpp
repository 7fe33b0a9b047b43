/*
 * Carries the data of an older installation over into the new folder layout and locks the result
 * for one running instance. prepare_data_dir is the entry: it returns at once if the layout marker
 * exists, otherwise checks the target and calls migrate_legacy_data. That takes the locks, clears
 * the remains of interrupted attempts and creates a staging folder, which migrate_into fills,
 * syncs to disk and renames into place. The marker is the sign of completion that later starts
 * rely on. Old data is copied and not moved, so a failed attempt can be repeated.
 * acquire_instance_lock is a separate step.
 */
#include "src/shell/layout.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/errors/owner_text.h"
#include "core/fs/atomic_write.h"
#include "core/util/random.h"
#include "studio-core/store/path_rewrite.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/store.h"

namespace tessarix::desktop {
namespace fs = std::filesystem;

// For ENOENT this gives a text such as "No such file or directory (os error 2)".
std::string system_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The kind travels with the text, so a caller can tell failures apart without parsing the message.
Error layout_error(const std::error_code& ec) { return Error(system_error_text(ec)).with_kind(system_kind(ec)); }

// Works through the path one component at a time: /a/b tries /, then /a, then /a/b, and EEXIST
// counts as done. Folders made here are for the owner alone; folders already there keep their
// permissions.
Status create_owner_dirs(const fs::path& dir) {
  fs::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return layout_error({errno, std::generic_category()});
  }
  std::error_code ec;
  // mkdir also reports EEXIST when a plain file has that name, so the last component still has to
  // be checked.
  if (!fs::is_directory(dir, ec)) return layout_error(std::make_error_code(std::errc::not_a_directory));
  return ok_status();
}

namespace {

// Call this before close() or any other call that may overwrite errno.
std::error_code errno_code() { return {errno, std::generic_category()}; }

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string display(const fs::path& p) { return p.string(); }

}  // namespace

// Separates three outcomes: a lock, a lock held by someone else, and a real failure.
// held_elsewhere is set for the second alone, and callers use it to choose between waiting and
// giving up.
LockAttempt try_lock_file(const fs::path& path) {
  LockAttempt r;
  auto got = platform::try_lock_file(path);
  switch (got.outcome) {
    case platform::LockOutcome::acquired:
      r.lock = std::make_unique<HeldLock>(HeldLock{std::move(got.lock)});
      break;
    case platform::LockOutcome::held:
      r.held_elsewhere = true;
      r.error = Error("lock acquisition failed because the operation would block");
      break;
    default:
      r.error = Error(got.cause);
      break;
  }
  return r;
}

bool same_directory(const fs::path& a, const fs::path& b) {
  // Compares by spelling alone: paths that normalise to the same one are "." relative to each
  // other, so /a/x/../b matches /a/b without touching the disk.
  auto rel_empty = [](const fs::path& x, const fs::path& y) {
    auto r = x.lexically_normal().lexically_relative(y.lexically_normal());
    return r == ".";
  };
  if (rel_empty(a, b)) return true;
  std::error_code ec;
  // The spelling test above also works for folders that do not exist. From here on symbolic links
  // are resolved, first in b and then in a, and a path that cannot be resolved counts as
  // different.
  fs::path cb = fs::canonical(b, ec);
  if (ec) return false;
  if (rel_empty(a, cb)) return true;
  fs::path ca = fs::canonical(a, ec);
  if (ec) return false;
  return rel_empty(ca, cb);
}

// Takes the lock files of the older installation and hands them to the caller. Holding them during
// the copy keeps a program that honours these locks from changing the data meanwhile.
Result<std::vector<std::unique_ptr<HeldLock>>> probe_legacy_locks(const fs::path& legacy_root) {
  std::vector<std::unique_ptr<HeldLock>> held;
  for (const char* rel : {"agent-state/desktop.lock", "agent-state/agent.lock", "ai-studio/state/studio.lock"}) {
    fs::path lock = legacy_root / rel;
    std::error_code ec;
    // Without the folder that part was not installed, so there is nothing to lock.
    if (!fs::is_directory(lock.parent_path(), ec)) continue;
    auto attempt = try_lock_file(lock);
    if (attempt.lock) {
      held.push_back(std::move(attempt.lock));
      continue;
    }
    // Dropping `held` releases the locks taken so far.
    if (attempt.held_elsewhere)
      return Error("旧版Tessarin或接单服务正在运行，请完整退出后再迁移数据").because(*attempt.error);
    return *attempt.error;
  }
  return held;
}

namespace {

// The names in skip apply to one folder level, because the recursive walks pass an empty list:
// "models" is left out directly under ai-studio but copied when it lies deeper. studio.lock is
// left out at every level.
bool skipped(const std::string& name, const std::vector<std::string>& skip) {
  if (name == "studio.lock") return true;
  for (const auto& s : skip)
    if (s == name) return true;
  return false;
}

// Copies contents and permission bits; returns the bytes written.
Result<uint64_t> copy_file_counted(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return layout_error(errno_code());
  struct stat st {};
  ::fstat(in, &st);
  fs::path tmp = dst;
  std::error_code ec;
  // Removing the old entry makes the open below create a new file. Truncating an existing one
  // could write through a link into other data.
  fs::remove(dst, ec);
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    auto e = errno_code();
    ::close(in);
    return layout_error(e);
  }
  uint64_t total = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; this is not an error, so the read
      // is repeated.
      if (errno == EINTR) continue;
      auto e = errno_code();
      ::close(in);
      ::close(out);
      return layout_error(e);
    }
    if (n == 0) break;
    if (int err = tessarix::fs::write_fully(out, {buf, size_t(n)})) {
      ::close(in);
      ::close(out);
      return layout_error({err, std::generic_category()});
    }
    total += uint64_t(n);
  }
  ::close(in);
  // A delayed write error may surface at close, so the result counts before the copy is reported
  // as done.
  if (::close(out) != 0) return layout_error(errno_code());
  return total;
}

Status copy_one_file(LinkMap& links, const fs::path& src, const fs::path& dst, uint64_t size) {
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return layout_error(errno_code());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto e = errno_code();
    ::close(fd);
    return layout_error(e);
  }
  ::close(fd);
  // A file with several names is copied once and linked afterwards. An inode number of zero cannot
  // identify a file, so such files are copied separately.
  bool multi = st.st_nlink >= 2 && st.st_ino != 0;
  auto id = std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino));
  if (multi && !links.empty()) {
    auto it = links.find(id);
    if (it != links.end()) {
      std::error_code ec;
      fs::create_hard_link(it->second, dst, ec);
      if (!ec) return ok_status();
      // A link that cannot be made falls back to a plain copy.
    }
  }
  TX_ASSIGN_OR_RETURN(uint64_t copied, copy_file_counted(src, dst));
  // The size was read by the caller before the copy began. A difference means the file changed in
  // between, and the copy is rejected.
  if (copied != size) return Error("复制的文件大小与原文件不一致");
  // Recorded after the size check, so later names are linked to a complete copy. The map spans all
  // trees of one migration.
  if (multi) links[id] = dst;
  return ok_status();
}

}  // namespace

Status copy_legacy_tree(LinkMap& links, const fs::path& src, const fs::path& dst,
                        const std::vector<std::string>& skip, const MigrationHooks& hooks) {
  std::error_code ec;
  auto st = fs::symlink_status(src, ec);
  if (ec || !fs::exists(st)) {
    // An absent source is success: an older installation need not have every folder. Both ways of
    // reporting absence, with and without an error code, are accepted.
    if (!ec || ec == std::errc::no_such_file_or_directory) return ok_status();
    return Error("无法读取 " + display(src)).because(layout_error(ec));
  }
  // Symbolic links are refused here and for each entry below. Following one could pull in data
  // from outside the tree, and copying it as a link would leave the new data pointing elsewhere.
  if (fs::is_symlink(st) || !fs::is_directory(st)) return Error("旧数据目录无法安全复制：" + display(src));
  TX_TRY(create_owner_dirs(dst));
  fs::directory_iterator it(src, ec);
  if (ec) return layout_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return layout_error(ec);
    std::string name = it->path().filename().string();
    if (skipped(name, skip)) continue;
    fs::path child_src = it->path(), child_dst = dst / it->path().filename();
    auto cst = fs::symlink_status(child_src, ec);
    if (ec) return layout_error(ec);
    if (fs::is_symlink(cst)) return Error("旧数据包含重定向路径，已保留原数据：" + display(child_src));
    if (fs::is_directory(cst)) {
      // The same link map is passed down, so names of one file in different folders stay linked.
      // The skip list is not passed down.
      TX_TRY(copy_legacy_tree(links, child_src, child_dst, {}, hooks));
      continue;
    }
    if (hooks.progress) hooks.progress(child_src);
    uint64_t size = fs::file_size(child_src, ec);
    if (ec) return Error("无法复制 " + display(child_src)).because(layout_error(ec));
    Status s = copy_one_file(links, child_src, child_dst, size);
    if (!s.ok()) return Error("无法复制 " + display(child_src)).because(s.error());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop without
  // entering the body, so the error has to be picked up here.
  if (ec) return layout_error(ec);
  return ok_status();
}

// An estimate for the space check: entries that cannot be read are passed over, and the copy
// itself reports them. A missing folder counts as 0.
uint64_t bytes_to_copy(const fs::path& src, const std::vector<std::string>& skip) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(src, ec))) return 0;
  std::set<std::pair<uint64_t, uint64_t>> seen;
  uint64_t total = 0;
  std::function<void(const fs::path&, const std::vector<std::string>&)> walk = [&](const fs::path& dir,
                                                                                 const std::vector<std::string>& sk) {
    std::error_code e;
    for (fs::directory_iterator it(dir, e); !e && it != fs::directory_iterator(); it.increment(e)) {
      if (skipped(it->path().filename().string(), sk)) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        walk(it->path(), {});
      } else if (S_ISREG(st.st_mode)) {
        // A 10-byte file with two names counts as 10 bytes, matching the copy, which links the
        // second name. The set is new for each call, so names spread over separate calls are
        // counted again.
        if (st.st_nlink >= 2 && !seen.insert({uint64_t(st.st_dev), uint64_t(st.st_ino)}).second) continue;
        total += uint64_t(st.st_size);
      }
    }
  };
  walk(src, skip);
  return total;
}

namespace {

constexpr const char* kMigrationLock = ".tessarin-migrate.lock";
// Present while a chosen folder receives the staged folders: what it holds
// then came from an unfinished migration.
constexpr const char* kMoveJournal = ".tessarin-migrating";
// fill_in_place moves exactly these, and the cleanup removes exactly these. They have to match the
// folders that migrate_into creates in staging, because a missing one makes the rename fail.
constexpr const char* kLayoutFolders[] = {"agent-state", "studio", "webview"};

Status fsync_path(const fs::path& p) {
  // Opening read-only also works for folders, whose sync makes the names inside them durable.
  // O_NOFOLLOW turns a symbolic link into an error.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return layout_error(errno_code());
  int r = ::fsync(fd);
  // Saved before close() can change errno; it is used only if fsync failed.
  auto e = errno_code();
  ::close(fd);
  if (r != 0) return layout_error(e);
  return ok_status();
}

Status sync_one(const fs::path& p, const MigrationHooks& hooks) {
  Status s = hooks.sync ? hooks.sync(p) : fsync_path(p);
  if (!s.ok()) return Error("无法将迁移的数据写入磁盘：" + display(p)).because(s.error());
  return ok_status();
}

// Every file and folder below `root`, children before the folder that names
// them, then `root` itself.
Status sync_tree(const fs::path& root, const MigrationHooks& hooks) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return Error("无法将迁移的数据写入磁盘：" + display(root)).because(layout_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto st = fs::symlink_status(it->path(), ec);
    if (ec) break;
    if (fs::is_directory(st))
      TX_TRY(sync_tree(it->path(), hooks));
    else if (fs::is_regular_file(st))
      TX_TRY(sync_one(it->path(), hooks));
  }
  if (ec) return Error("无法将迁移的数据写入磁盘：" + display(root)).because(layout_error(ec));
  return sync_one(root, hooks);
}

// An empty file, on disk together with the folder entry that names it.
Status write_empty_synced(const fs::path& file, const MigrationHooks& hooks) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return layout_error(errno_code());
  ::close(fd);
  TX_TRY(sync_one(file, hooks));
  // Syncing the file does not by itself guarantee that its name survives a power loss; that takes
  // a sync of the folder.
  return sync_one(file.parent_path(), hooks);
}

// The prefix must be followed by exactly six more characters, the number create_staging_dir adds.
// Change both together, or old staging folders will no longer be recognised.
bool is_staging_name(const std::string& name) {
  return name.rfind(kStagingPrefix, 0) == 0 && name.size() == std::string(kStagingPrefix).size() + 6;
}

Result<fs::path> create_staging_dir(const fs::path& install_dir) {
  // mkdir fails if the name is taken, so creating the folder also claims it. A clash leads to
  // another random name, and any other error ends the search.
  for (int attempt = 0; attempt < 65536; ++attempt) {
    fs::path p = install_dir / (std::string(kStagingPrefix) + util::random_alnum(6));
    // It becomes the data folder: owner-only from the start.
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return layout_error(errno_code());
  }
  return Error("too many temporary files exist");
}

// Staging folders of a migration that was interrupted: safe to remove while
// we hold the migration lock, since only a running migration uses one.
void remove_stale_staging(const fs::path& install_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(install_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_staging_name(it->path().filename().string())) continue;
    std::error_code e;
    // symlink_status does not follow links, so a link that happens to bear a staging name is left
    // alone.
    if (fs::is_directory(fs::symlink_status(it->path(), e))) fs::remove_all(it->path(), e);
  }
}

Status ensure_space(const fs::path& install_dir, uint64_t needed, const MigrationHooks& hooks,
                    DataDirKind kind) {
  if (needed == 0) return ok_status();
  Result<uint64_t> free = Error("unknown");
  if (hooks.free_space) {
    free = hooks.free_space(install_dir);
  } else {
    std::error_code ec;
    auto sp = fs::space(install_dir, ec);
    if (ec) return ok_status();  // unknown free space: let the copy report a full disk
    free = uint64_t(sp.available);
  }
  if (!free.ok()) return ok_status();
  // Exactly enough space passes: 100 bytes needed and 100 available is accepted, 99 is refused.
  if (*free < needed)
    return Error(kind == DataDirKind::kChosen ? "数据目录所在磁盘空间不足，无法迁移旧数据"
                                              : "安装目录所在磁盘空间不足，无法迁移旧数据")
        .because("需要 " + std::to_string(needed) + " 字节，可用 " + std::to_string(*free) + " 字节");
  return ok_status();
}

// Moves the staged folders of a chosen data folder up into it. The journal
// marks them as unfinished until the layout marker is written.
Status fill_in_place(const fs::path& staging, const fs::path& data_dir, const MigrationHooks& hooks) {
  // The journal has to be on disk before the first rename. After a crash between two renames, it
  // is what tells the next start that the folders already moved are leftovers and not the user's
  // own.
  TX_TRY(write_empty_synced(data_dir / kMoveJournal, hooks));
  for (const char* name : kLayoutFolders) {
    if (::rename((staging / name).c_str(), (data_dir / name).c_str()) != 0)
      return Error("无法启用数据目录中的新数据，原有数据已保留").because(layout_error(errno_code()));
  }
  TX_TRY(sync_one(data_dir, hooks));
  // From here the migration counts as finished. The moves were synced just before, so the marker
  // cannot reach the disk ahead of them.
  TX_TRY(write_empty_synced(data_dir / kLayoutMarker, hooks));
  std::error_code ec;
  // A journal that survives next to the marker does no harm, because later starts see the marker
  // first and return.
  fs::remove(data_dir / kMoveJournal, ec);
  return ok_status();
}

// What an interrupted migration into a chosen folder left there: the staged
// folders it had moved (known by the journal) go, so the retry starts clean.
void remove_unfinished_move(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(data_dir / kMoveJournal, ec))) return;
  for (const char* name : kLayoutFolders) fs::remove_all(data_dir / name, ec);
  // Removed last, so that a cleanup cut short is taken up again by the next attempt.
  fs::remove(data_dir / kMoveJournal, ec);
}

// Whether a chosen folder holds nothing but what our own migrations put
// there (their lock, staging folders, moved folders under a journal).
Result<bool> holds_nothing_foreign(const fs::path& data_dir) {
  std::error_code ec;
  bool journal = fs::exists(fs::symlink_status(data_dir / kMoveJournal, ec));
  fs::directory_iterator it(data_dir, ec);
  if (ec) return layout_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return layout_error(ec);
    std::string name = it->path().filename().string();
    if (name == kMigrationLock || name == kMoveJournal || is_staging_name(name)) continue;
    bool moved = false;
    for (const char* f : kLayoutFolders) moved = moved || name == f;
    // A folder called "studio" is accepted if the journal is there and counts as foreign if it is
    // not, since it may then belong to the user.
    if (journal && moved) continue;
    return false;
  }
  return true;
}

std::string chosen_occupied(const fs::path& data_dir) {
  return "数据目录 " + display(data_dir) + " 不是空文件夹，请选择空文件夹或移出其中的文件后重试";
}

// `install_dir` is the folder that holds the staging folder: the data
// folder itself when it was chosen.
Status migrate_into(const fs::path& install_dir, const fs::path& legacy_root, const fs::path& data_dir,
                    const fs::path& staging, const MigrationHooks& hooks, DataDirKind kind) {
  std::error_code ec;
  for (const char* d : {"agent-state", "studio", "webview"}) TX_TRY(create_owner_dirs(staging / d));
  LinkMap links;
  const fs::path legacy_studio = legacy_root / "ai-studio";
  const fs::path storage = fs::path("EBWebView") / "Default" / "Local Storage";
  // These three can be very large or may have been moved elsewhere by the user, so they are
  // handled further down, once the stored roots are known.
  const std::vector<std::string> kStudioSkip = {"models", "runtimes", "library"};
  TX_TRY(ensure_space(install_dir,
                      bytes_to_copy(legacy_root / "agent-state", {"desktop.lock", "agent.lock"}) +
                          bytes_to_copy(legacy_studio, kStudioSkip) + bytes_to_copy(legacy_root / storage, {"LOCK"}),
                      hooks, kind));
  TX_TRY(copy_legacy_tree(links, legacy_root / "agent-state", staging / "agent-state", {"desktop.lock", "agent.lock"},
                          hooks));
  TX_TRY(copy_legacy_tree(links, legacy_studio, staging / "studio", kStudioSkip, hooks));
  {
    // Opens the copied store and not the old one, so the path changes below leave the old data as
    // it was. The enclosing block ends this handle before the tree is synced and renamed.
    TX_ASSIGN_OR_RETURN(auto store, studio::StudioStore::open_plain(staging / "studio"));
    studio::Roots legacy_defaults = studio::roots_under(legacy_studio);
    TX_ASSIGN_OR_RETURN(auto loaded, studio::load_stored_roots(*store));
    // With no stored roots the old defaults apply, so all three folders are taken to lie in the
    // old tree.
    studio::Roots current = loaded.value_or(legacy_defaults);
    const std::pair<fs::path studio::Roots::*, const char*> kinds[] = {
        {&studio::Roots::models, "models"}, {&studio::Roots::runtimes, "runtimes"}, {&studio::Roots::results, "library"}};
    for (const auto& [member, name] : kinds) {
      // Only a folder still at its old default place is copied. One that the user pointed
      // elsewhere, say to another disk, stays there and remains in use.
      if (!same_directory(current.*member, legacy_defaults.*member)) continue;
      fs::path dest = staging / "studio" / name;
      TX_TRY(create_owner_dirs(dest));
      // Checked again for each folder, because the copies made so far have already used up some of
      // the free space.
      TX_TRY(ensure_space(install_dir, bytes_to_copy(legacy_defaults.*member, {}), hooks, kind));
      TX_TRY(copy_legacy_tree(links, legacy_defaults.*member, dest, {}, hooks));
    }
    // The final folder, not the staging one: paths must be right after the rename.
    TX_TRY(studio::rewrite_record_paths(*store, legacy_studio, data_dir / "studio", current));
  }
  TX_TRY(copy_legacy_tree(links, legacy_root / storage, staging / "webview" / storage, {"LOCK"}, hooks));
  // The marker says the copy is complete, so the copy reaches the disk first.
  TX_TRY(sync_tree(staging, hooks));
  if (kind == DataDirKind::kChosen) return fill_in_place(staging, data_dir, hooks);
  // The marker goes in before the rename, so the data folder appears under its final name already
  // complete, in a single step.
  TX_TRY(write_empty_synced(staging / kLayoutMarker, hooks));
  if (::rename(staging.c_str(), data_dir.c_str()) != 0) {
    auto e = errno_code();
    // The rename fails if a filled folder has taken the name in the meantime. A marker inside it
    // means the work is done, and the caller then discards this staging copy.
    if (is_regular(data_dir / kLayoutMarker)) return ok_status();  // another instance finished first
    return Error("无法启用安装目录中的新数据，原有数据已保留").because(layout_error(e));
  }
  // The data folder is complete either way; should the rename be lost, the
  // next start simply migrates again.
  (void)sync_one(install_dir, hooks);
  return ok_status();
}

}  // namespace

Status migrate_legacy_data(const fs::path& install_dir, const fs::path& legacy_root, const fs::path& data_dir,
                           const MigrationHooks& hooks, DataDirKind kind) {
  const bool in_place = kind == DataDirKind::kChosen;
  // Staging has to be on the same filesystem as its destination, because rename does not work
  // across filesystems. A chosen folder may be a mount of its own, so its staging lies inside it.
  const fs::path work = in_place ? data_dir : install_dir;
  auto work_error = [&](Error cause) {
    return in_place ? Error("无法在数据目录 " + display(work) + " 中创建数据").because(std::move(cause))
                    : Error("无法在安装目录 " + display(work) + " 创建数据目录").because(std::move(cause));
  };
  TX_ASSIGN_OR_RETURN(auto legacy_locks, probe_legacy_locks(legacy_root));
  // One migration at a time per data directory; a second start waits here
  // and then finds the finished layout.
  const fs::path lock_path = work / kMigrationLock;
  std::unique_ptr<HeldLock> migration_lock;
  // Tries again about every 100 ms for as long as the lock is held elsewhere, with no upper limit,
  // calling the progress hook each time. Any other failure ends the wait at once.
  for (;;) {
    auto attempt = try_lock_file(lock_path);
    if (attempt.lock) {
      migration_lock = std::move(attempt.lock);
      break;
    }
    if (!attempt.held_elsewhere) return work_error(*attempt.error);
    if (hooks.progress) hooks.progress(work);
    ::usleep(100 * 1000);
  }
  // Asked again now that the lock is held, since another instance may have finished in the
  // meantime. It also has to precede remove_unfinished_move, which would delete completed data if
  // a journal had been left beside the marker.
  if (is_regular(data_dir / kLayoutMarker)) return ok_status();
  remove_stale_staging(work);
  if (in_place) {
    remove_unfinished_move(data_dir);
    TX_ASSIGN_OR_RETURN(bool empty, holds_nothing_foreign(data_dir));
    if (!empty) return Error(chosen_occupied(data_dir));
  }
  auto staging = create_staging_dir(work);
  if (!staging.ok()) return work_error(staging.error());
  Status result = migrate_into(work, legacy_root, data_dir, *staging, hooks, kind);
  std::error_code ec;
  // Runs after success as well as failure: a chosen folder leaves an empty staging folder behind,
  // and after a rename of the whole folder there is nothing left to remove.
  fs::remove_all(*staging, ec);
  // Every start checks the marker after taking the lock, so once the marker
  // is there the lock file can go while we still hold it.
  if (result.ok()) fs::remove(lock_path, ec);
  legacy_locks.clear();
  return result;
}

Status prepare_data_dir(const fs::path& install_dir, const fs::path& legacy_root, const fs::path& data_dir,
                        const MigrationHooks& hooks, const std::function<void(const std::string&)>& show_error,
                        DataDirKind kind) {
  // The usual path at every start after the first, taken without any lock.
  if (is_regular(data_dir / kLayoutMarker)) return ok_status();
  // Flattens the chain of causes into one text, so the message shown and the error returned read
  // the same.
  auto fail = [&](Error e) -> Status {
    std::string chain = e.chain();
    if (show_error) show_error(chain);
    return Error(chain);
  };
  std::error_code ec;
  if (kind == DataDirKind::kChosen) {
    if (Status made = create_owner_dirs(data_dir); !made.ok())
      return fail(Error("无法创建数据目录 " + display(data_dir)).because(made.error()));
    auto st = fs::status(data_dir, ec);
    if (ec) return fail(layout_error(ec));
    // Checked before the migration writes its lock there, so a wrong folder
    // is refused untouched.
    auto empty = fs::is_directory(st) ? holds_nothing_foreign(data_dir) : Result<bool>(false);
    if (!empty.ok()) return fail(empty.error());
    if (!*empty) return fail(Error(chosen_occupied(data_dir)));
  } else {
    // A data folder without a marker was not completed by a migration, so whatever has that name
    // is refused and left untouched. symlink_status makes even a dangling link count as occupied.
    bool exists = fs::exists(fs::symlink_status(data_dir, ec));
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(layout_error(ec));
    if (exists) return fail(Error("安装目录中的 data 已被占用，请选择其他安装目录或移出该目录后重试"));
  }
  Status m = migrate_legacy_data(install_dir, legacy_root, data_dir, hooks, kind);
  if (!m.ok()) return fail(m.error());
  return ok_status();
}

// The lock lasts as long as the returned InstanceLock, so the caller has to keep that object for
// the whole run. The folder is created first because the lock file lies in it.
Result<InstanceLock> acquire_instance_lock(const fs::path& data_dir) {
  InstanceLock r;
  r.studio_dir = data_dir / "studio";
  r.agent_state_dir = data_dir / "agent-state";
  if (Status made = create_owner_dirs(r.agent_state_dir); !made.ok())
    return Error("无法初始化本地接单服务 数据目录。").because(made.error());
  // The three texts cover the three ways this can fail: another instance holds the lock, the file
  // cannot be opened, or locking it fails.
  TX_ASSIGN_OR_RETURN(platform::FileLock lock,
                      platform::lock_file(r.agent_state_dir / "desktop.lock",
                                          {kAlreadyRunning, "无法打开本地接单服务 锁文件。", "无法锁定本地接单服务 数据目录。"}));
  r.desktop_lock = std::make_unique<HeldLock>(HeldLock{std::move(lock)});
  return r;
}

}  // namespace tessarix::desktop
