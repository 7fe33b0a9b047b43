/*
 * Exercises the first-start build of the data directory, the migration of an older per-user folder
 * into it, and the single-instance lock, all on real files. The migration tests share a fixture
 * that keeps an install folder and a legacy folder under one temporary root. A test fills the
 * legacy side, runs the preparation, then checks the resulting tree, the returned error and the
 * texts handed to the error callback. Free space and flushing go through MigrationHooks, so a full
 * disk or a failed write can be played on a healthy machine. The last two tests call the lock and
 * the path comparison directly.
 */
#include "src/shell/layout.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <algorithm>
#include <set>

#include "core/json/value.h"
#include "studio-core/store/store.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::desktop {
namespace {
namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// SetUp creates only the install folder. The legacy folder appears when a test writes into it, so
// a test that writes nothing there runs as a first start without old data.
class MigrationTest : public ::testing::Test {
 protected:
  fs::path install() const { return dir / "install"; }
  fs::path legacy() const { return dir / "legacy"; }
  fs::path data() const { return install() / "data"; }
  void SetUp() override { fs::create_directories(install()); }

  Status prepare(MigrationHooks hooks = {}) { return prepare_at(data(), DataDirKind::kBesideProgram, hooks); }
  // Clears the recorded texts first, so after each call `boxes` holds only what that call showed.
  // Default hooks leave every std::function empty, which makes the preparation use the real disk.
  Status prepare_at(const fs::path& where, DataDirKind kind, MigrationHooks hooks = {}) {
    boxes.clear();
    return prepare_data_dir(install(), legacy(), where, hooks, [&](const std::string& t) { boxes.push_back(t); },
                            kind);
  }
  // Lists direct children only. Directory iteration has no fixed order, so the names are sorted to
  // compare with a literal list; names starting with a dot come before the letters.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // rfind with position 0 can match only at the start of the name, so this is a prefix test. An
  // empty result after a run means that neither success nor failure left a staging folder beside
  // the program.
  std::vector<std::string> staging_dirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install()))
      if (e.path().filename().string().rfind(kStagingPrefix, 0) == 0) out.push_back(e.path().filename());
    return out;
  }
  ino_t inode(const fs::path& p) const {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }
  testkit::TempDir dir;
  // Texts passed to show_error by the latest prepare_at call, in order.
  std::vector<std::string> boxes;
};

TEST_F(MigrationTest, FirstStartWithoutLegacyDataBuildsTheLayout) {
  ASSERT_TRUE(prepare().ok());
  EXPECT_TRUE(fs::is_regular_file(data() / ".tessarin-layout-v1"));
  for (const char* d : {"agent-state", "studio", "webview", "studio/models", "studio/runtimes", "studio/library"})
    EXPECT_TRUE(fs::is_directory(data() / d)) << d;
  EXPECT_TRUE(fs::is_regular_file(data() / "studio" / "db" / "studio.sqlite3"));
  EXPECT_TRUE(staging_dirs().empty());
  EXPECT_TRUE(boxes.empty());
  // Comparing the whole listing rather than testing for one name means that any helper file left
  // in the install folder fails the test.
  EXPECT_EQ(names_in(install()), std::vector<std::string>{"data"});  // no migration lock left behind
  // Once the marker is there, the legacy folder is never read again.
  write_file(legacy() / "agent-state" / "install.json", "{}");
  // The second run must succeed without copying install.json, which was added to the legacy folder
  // after the marker was written.
  ASSERT_TRUE(prepare().ok());
  EXPECT_FALSE(fs::exists(data() / "agent-state" / "install.json"));
}

// Covers two folders that exist without a valid marker: an empty one, and one where the marker's
// name is taken by a directory. Beside the program even an empty folder blocks the start, unlike a
// chosen folder.
TEST_F(MigrationTest, OccupiedDataFolderBlocksTheStart) {
  fs::create_directories(data());
  EXPECT_FALSE(prepare().ok());
  fs::create_directories(data() / ".tessarin-layout-v1");  // a marker that is a folder
  auto r = prepare();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "安装目录中的 data 已被占用，请选择其他安装目录或移出该目录后重试");
  // One box with exactly the returned text: the error is shown once and also handed back to the
  // caller.
  EXPECT_EQ(boxes, std::vector<std::string>{r.error().text()});
}

// The trees change names on the way: ai-studio becomes studio, and EBWebView lands below webview.
// Of the browser profile, Default/Local Storage is carried over while the Other profile is not.
TEST_F(MigrationTest, CopiesTheLegacyTreesAndLeavesLocksBehind) {
  write_file(legacy() / "agent-state" / "install.json", R"({"ticket":"t"})");
  write_file(legacy() / "agent-state" / "desktop.lock", "");
  write_file(legacy() / "agent-state" / "agent.lock", "");
  // desktop.lock is left out at the top of agent-state but copied from a subfolder, while
  // studio.lock is left out at depth too. The content "deep" proves that the nested file was
  // really copied.
  write_file(legacy() / "agent-state" / "sub" / "desktop.lock", "deep");
  write_file(legacy() / "agent-state" / "sub" / "studio.lock", "");
  write_file(legacy() / "ai-studio" / "workflows" / "w.json", "{}");
  write_file(legacy() / "ai-studio" / "state" / "studio.lock", "");
  write_file(legacy() / "ai-studio" / "models" / "m.bin", "model");
  write_file(legacy() / "EBWebView" / "Default" / "Local Storage" / "leveldb" / "000003.log", "ls");
  write_file(legacy() / "EBWebView" / "Default" / "Local Storage" / "LOCK", "");
  write_file(legacy() / "EBWebView" / "Other" / "x", "not copied");
  int progress = 0;
  MigrationHooks hooks;
  hooks.progress = [&](const fs::path&) { ++progress; };
  ASSERT_TRUE(prepare(hooks).ok()) << (boxes.empty() ? "" : boxes[0]);
  EXPECT_GT(progress, 0);
  EXPECT_EQ(read_file(data() / "agent-state" / "install.json"), R"({"ticket":"t"})");
  EXPECT_FALSE(fs::exists(data() / "agent-state" / "desktop.lock"));
  EXPECT_FALSE(fs::exists(data() / "agent-state" / "agent.lock"));
  EXPECT_EQ(read_file(data() / "agent-state" / "sub" / "desktop.lock"), "deep");
  EXPECT_FALSE(fs::exists(data() / "agent-state" / "sub" / "studio.lock"));
  EXPECT_FALSE(fs::exists(data() / "studio" / "state" / "studio.lock"));
  EXPECT_TRUE(fs::exists(data() / "studio" / "workflows" / "w.json"));
  EXPECT_EQ(read_file(data() / "studio" / "models" / "m.bin"), "model");
  fs::path storage = data() / "webview" / "EBWebView" / "Default" / "Local Storage";
  EXPECT_TRUE(fs::exists(storage / "leveldb" / "000003.log"));
  EXPECT_FALSE(fs::exists(storage / "LOCK"));
  EXPECT_FALSE(fs::exists(data() / "webview" / "EBWebView" / "Other"));
  EXPECT_TRUE(fs::exists(legacy() / "agent-state" / "install.json"));  // the source stays
}

// Covers a link inside one tree (objects and views) and a link between agent-state and ai-studio.
// The second case holds only if one LinkMap serves the copies of both trees; a fresh map for each
// tree would write "shared" twice.
TEST_F(MigrationTest, HardLinksArriveAsLinksToOneCopy) {
  write_file(legacy() / "ai-studio" / "models" / "objects" / "abc", "weights");
  fs::create_directories(legacy() / "ai-studio" / "models" / "views");
  fs::create_hard_link(legacy() / "ai-studio" / "models" / "objects" / "abc",
                       legacy() / "ai-studio" / "models" / "views" / "model.safetensors");
  write_file(legacy() / "agent-state" / "a", "shared");
  fs::create_hard_link(legacy() / "agent-state" / "a", legacy() / "ai-studio" / "b");
  ASSERT_TRUE(prepare().ok());
  fs::path m = data() / "studio" / "models";
  EXPECT_EQ(inode(m / "objects" / "abc"), inode(m / "views" / "model.safetensors"));
  EXPECT_EQ(inode(data() / "agent-state" / "a"), inode(data() / "studio" / "b"));
  // The new file must have its own inode. Linking back to the legacy file would also keep the pair
  // together, but later writes would then change the old data.
  EXPECT_NE(inode(m / "objects" / "abc"), inode(legacy() / "ai-studio" / "models" / "objects" / "abc"));
}

// A symbolic link inside a legacy tree fails the whole migration instead of being followed or
// skipped, so nothing from outside the tree is pulled in. The error names the link's full path,
// the staging folder is removed and the source keeps the link.
TEST_F(MigrationTest, LinksInTheLegacyTreesAreRefused) {
  write_file(dir / "outside" / "secret", "x");
  write_file(legacy() / "agent-state" / "install.json", "{}");
  fs::create_directories(legacy() / "ai-studio" / "workflows");
  fs::create_symlink(dir / "outside", legacy() / "ai-studio" / "workflows" / "link");
  auto r = prepare();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "旧数据包含重定向路径，已保留原数据：" + (legacy() / "ai-studio" / "workflows" / "link").string());
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_TRUE(staging_dirs().empty());
  EXPECT_TRUE(fs::exists(legacy() / "ai-studio" / "workflows" / "link"));
}

// A plain file where the agent-state folder belongs is an error, not the same as having no legacy
// data.
TEST_F(MigrationTest, ALegacyTreeThatIsNoFolderIsRefused) {
  write_file(legacy() / "agent-state", "a file");
  auto r = prepare();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "旧数据目录无法安全复制：" + (legacy() / "agent-state").string());
}

TEST_F(MigrationTest, HeldLegacyLockStopsTheMigration) {
  fs::create_directories(legacy() / "agent-state");
  // The lock is taken in this same process, and the migration's own attempt must still find it
  // held. It stays held until the unique_ptr is reset.
  auto held = try_lock_file(legacy() / "agent-state" / "agent.lock");
  ASSERT_TRUE(held.lock);
  auto r = prepare();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "旧版Tessarin或接单服务正在运行，请完整退出后再迁移数据: lock acquisition failed because the operation "
            "would block");
  EXPECT_EQ(boxes, std::vector<std::string>{r.error().text()});
  EXPECT_FALSE(fs::exists(data()));
  // Once the lock is released, the same call succeeds, so the refused attempt left nothing behind
  // that blocks a retry.
  held.lock.reset();
  EXPECT_TRUE(prepare().ok());
}

// A configured root outside the legacy folder is kept as it is, and the models folder it replaces
// is not copied. A root inside the legacy folder is rewritten to the matching place in the new
// studio folder.
TEST_F(MigrationTest, RootsElsewhereStayWhereTheyAre) {
  fs::path own_models = dir / "other-disk" / "models";
  write_file(own_models / "m.bin", "x");
  write_file(legacy() / "ai-studio" / "models" / "stale.bin", "old");
  {
    // The inner scope closes this store before the migration reads the same database.
    auto store = studio::StudioStore::open_plain(legacy() / "ai-studio");
    ASSERT_TRUE(store.ok());
    // The runtimes path carries a "." component, so a plain text comparison with the legacy prefix
    // would not recognise it as lying inside; it must still be moved to the new folder.
    json::Value roots = {{"models", own_models.string()},
                         {"runtimes", (legacy() / "ai-studio" / "." / "runtimes").string()},
                         {"results", (legacy() / "ai-studio" / "library").string()}};
    ASSERT_TRUE((*store)->put_text("config", "roots", roots.dump()).ok());
  }
  ASSERT_TRUE(prepare().ok()) << (boxes.empty() ? "" : boxes[0]);
  // stale.bin lies in the default models folder, which the configured root makes unused, so
  // copying it would only waste space.
  EXPECT_FALSE(fs::exists(data() / "studio" / "models" / "stale.bin"));
  auto store = studio::StudioStore::open_plain(data() / "studio");
  ASSERT_TRUE(store.ok());
  auto text = (*store)->get("config", "roots");
  ASSERT_TRUE(text.ok() && *text);
  auto roots = json::Value::parse(**text);
  EXPECT_EQ(fs::path(roots["models"].get<std::string>()), own_models);
  // Both sides are normalized, so the test accepts a stored path that still contains the "."
  // component.
  EXPECT_EQ(fs::path(roots["runtimes"].get<std::string>()).lexically_normal(),
            (data() / "studio" / "runtimes").lexically_normal());
}

TEST_F(MigrationTest, ChecksFreeSpaceFirst) {
  write_file(legacy() / "ai-studio" / "models" / "big.bin", std::string(4096, 'x'));
  MigrationHooks hooks;
  // Reports 100 free bytes against a single file of 4096, so the copy cannot fit. The needed
  // amount in the message equals the file's size: the folders around it add nothing.
  hooks.free_space = [](const fs::path&) -> Result<uint64_t> { return uint64_t(100); };
  auto r = prepare(hooks);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "安装目录所在磁盘空间不足，无法迁移旧数据: 需要 4096 字节，可用 100 字节");
  EXPECT_FALSE(fs::exists(data()));
  // No staging folder remains and data was never created, so a start after making room begins
  // afresh.
  EXPECT_TRUE(staging_dirs().empty());
}

// Both folders carry the staging prefix, but only the one with the short suffix AbC123 is removed.
// The cleanup must match more than the prefix, or it would delete the second folder, which is not
// its own.
TEST_F(MigrationTest, RemovesStagingLeftByAnInterruptedMigration) {
  write_file(install() / ".tessarin-data-AbC123" / "agent-state" / "half", "x");
  write_file(install() / ".tessarin-data-keepme-not-ours" / "x", "x");
  ASSERT_TRUE(prepare().ok());
  EXPECT_FALSE(fs::exists(install() / ".tessarin-data-AbC123"));
  EXPECT_TRUE(fs::exists(install() / ".tessarin-data-keepme-not-ours"));
}

// The path below the staging folder that a synced path names, so that the
// staging copy and the final folder compare.
std::string staged_relative(const fs::path& p) {
  fs::path rel;
  bool below = false;
  for (const auto& part : p) {
    // Appending comes before the prefix check, so the staging component itself is left out:
    // install/.tessarin-data-AbC123/agent-state/a gives "agent-state/a", and the staging folder
    // alone gives an empty string.
    if (below) rel /= part;
    if (part.string().rfind(kStagingPrefix, 0) == 0) below = true;
  }
  return below ? rel.string() : "";
}

// Checks the order of flushes, not the disk. If the marker could reach the disk before the data, a
// power cut might leave a folder that looks complete but has files missing. Both kinds are tried
// because they put the finished trees in place differently.
TEST_F(MigrationTest, EverythingCopiedReachesTheDiskBeforeTheMarker) {
  write_file(legacy() / "agent-state" / "install.json", "{}");
  write_file(legacy() / "ai-studio" / "workflows" / "w.json", "{}");
  write_file(legacy() / "ai-studio" / "models" / "m.bin", "model");
  write_file(legacy() / "EBWebView" / "Default" / "Local Storage" / "leveldb" / "1.log", "ls");
  for (auto kind : {DataDirKind::kBesideProgram, DataDirKind::kChosen}) {
    SCOPED_TRACE(kind == DataDirKind::kChosen ? "chosen folder" : "beside the program");
    fs::path where = kind == DataDirKind::kChosen ? dir / "chosen" : data();
    std::vector<fs::path> synced;
    MigrationHooks hooks;
    // Records each path in call order and reports success, so the position in `synced` tells what
    // was flushed before what.
    hooks.sync = [&](const fs::path& p) {
      synced.push_back(p);
      return ok_status();
    };
    ASSERT_TRUE(prepare_at(where, kind, hooks).ok()) << (boxes.empty() ? "" : boxes[0]);
    auto marker = std::find_if(synced.begin(), synced.end(),
                               [](const fs::path& p) { return p.filename() == kLayoutMarker; });
    ASSERT_NE(marker, synced.end());
    std::set<std::string> before;
    // Only paths flushed ahead of the marker go into the set. They are cut down to their part
    // below the staging folder, because the final folder has a different parent.
    for (auto it = synced.begin(); it != marker; ++it) before.insert(staged_relative(*it));
    EXPECT_TRUE(before.count("")) << "the staging folder itself";
    // Walks the finished directory instead of a fixed list, so folders and the database made by
    // the migration must have been flushed as well as the copied files.
    for (const auto& e : fs::recursive_directory_iterator(where)) {
      std::string rel = e.path().lexically_relative(where).string();
      if (rel == kLayoutMarker) continue;
      EXPECT_TRUE(before.count(rel)) << rel << " was not synced before the marker";
    }
    // The marker's own folder entry is synced too.
    ASSERT_NE(marker + 1, synced.end());
    // The very next flush after the marker must be its parent folder. Syncing a file does not by
    // itself guarantee that its directory entry survives a crash.
    EXPECT_EQ(marker[1], marker->parent_path());
  }
}

// Fails the flush of one copied file and lets the rest pass. The error must stop the migration
// before data appears, so a start never builds on files that may not be on disk.
TEST_F(MigrationTest, AFailedSyncFailsTheMigration) {
  write_file(legacy() / "agent-state" / "install.json", "{}");
  MigrationHooks hooks;
  hooks.sync = [](const fs::path& p) -> Status {
    if (p.filename() == "install.json") return Error("Input/output error (os error 5)");
    return ok_status();
  };
  auto r = prepare(hooks);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("无法将迁移的数据写入磁盘："), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_TRUE(staging_dirs().empty());
}

TEST_F(MigrationTest, AnEmptyChosenFolderBecomesTheDataDirectory) {
  write_file(legacy() / "agent-state" / "install.json", R"({"ticket":"t"})");
  fs::path chosen = dir / "disk" / "tessarix";
  fs::create_directories(chosen);
  // An existing empty folder is accepted here because the owner picked it; the staging folder is
  // then made inside it, which the listing of the parent checks below.
  ASSERT_TRUE(prepare_at(chosen, DataDirKind::kChosen).ok()) << (boxes.empty() ? "" : boxes[0]);
  EXPECT_EQ(read_file(chosen / "agent-state" / "install.json"), R"({"ticket":"t"})");
  EXPECT_EQ(names_in(chosen),
            (std::vector<std::string>{".tessarin-layout-v1", "agent-state", "studio", "webview"}));
  EXPECT_EQ(names_in(dir / "disk"), std::vector<std::string>{"tessarix"});  // nothing beside it
  EXPECT_FALSE(fs::exists(install() / "data"));
  // A chosen folder that does not exist yet is made, parents included.
  ASSERT_TRUE(prepare_at(dir / "new" / "place", DataDirKind::kChosen).ok());
  EXPECT_EQ(names_in(dir / "new"), std::vector<std::string>{"place"});
  EXPECT_TRUE(fs::is_regular_file(dir / "new" / "place" / ".tessarin-layout-v1"));
}

// Without a layout marker, a file that the migration does not know means that the folder belongs
// to something else. The refusal must come before anything is written, so the listing afterwards
// is still just notes.txt.
TEST_F(MigrationTest, AChosenFolderWithOtherFilesIsRefusedUntouched) {
  fs::path chosen = dir / "home";
  write_file(chosen / "notes.txt", "mine");
  auto r = prepare_at(chosen, DataDirKind::kChosen);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "数据目录 " + chosen.string() + " 不是空文件夹，请选择空文件夹或移出其中的文件后重试");
  EXPECT_EQ(boxes, std::vector<std::string>{r.error().text()});
  EXPECT_EQ(names_in(chosen), std::vector<std::string>{"notes.txt"});
  // A file given as the folder is refused as well.
  write_file(dir / "file", "x");
  // The path exists but is no directory, so it can be neither filled nor created.
  EXPECT_FALSE(prepare_at(dir / "file", DataDirKind::kChosen).ok());
}

// This folder is not empty and has no layout marker, yet it is filled, unlike one holding the
// owner's notes: what lies in it are the migration's own leftovers.
TEST_F(MigrationTest, AMoveIntoAChosenFolderThatWasCutShortIsRedone) {
  write_file(legacy() / "agent-state" / "install.json", "{}");
  fs::path chosen = dir / "chosen";
  // What a kill between moving the staged folders and the marker leaves.
  write_file(chosen / ".tessarin-migrating", "");
  write_file(chosen / ".tessarin-migrate.lock", "");
  // A tree already moved into place is not trusted after an interruption. It is dropped and copied
  // again, so half-copied must be gone and only install.json present.
  write_file(chosen / "agent-state" / "half-copied", "x");
  write_file(chosen / ".tessarin-data-Zz9876" / "studio" / "x", "x");
  ASSERT_TRUE(prepare_at(chosen, DataDirKind::kChosen).ok()) << (boxes.empty() ? "" : boxes[0]);
  EXPECT_EQ(names_in(chosen),
            (std::vector<std::string>{".tessarin-layout-v1", "agent-state", "studio", "webview"}));
  EXPECT_EQ(names_in(chosen / "agent-state"), std::vector<std::string>{"install.json"});
}

// Uses lstat, so a symbolic link would report its own mode. The mask keeps the permission bits
// with setuid, setgid and sticky, and a failed call gives 0, which matches none of the expected
// modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The data folders hold the binding and the owner's work: another user of
// the machine can neither list nor read them. The layout is built by an
// unprivileged owner, so root's rights hide nothing.
TEST_F(MigrationTest, TheDataFoldersAreTheOwnersOnly) {
  constexpr uid_t kOwner = 65534, kOther = 65533;
  write_file(legacy() / "agent-state" / "install.json", "{}");
  write_file(legacy() / "agent-state" / "sub" / "f.json", "{}");
  // Files made by root are handed to the unprivileged owner, who must be able to read the legacy
  // tree and write the install folder. The iterator does not yield the root folder itself, hence
  // the separate chown.
  if (::geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::lchown(e.path().c_str(), kOwner, kOwner), 0) << e.path();
    ASSERT_EQ(::chown(dir.path().c_str(), kOwner, kOwner), 0);
  }
  // Only the data folder's own mode may keep others out.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // The exit code names the step that failed: 1 for the preparation, 2 for the instance lock. The
  // lock is taken too because it works in agent-state, whose mode is checked next.
  ASSERT_EQ(testkit::exit_code_as({kOwner, kOwner}, [&] {
              if (!prepare_data_dir(install(), legacy(), data(), {}, nullptr).ok()) return 1;
              return acquire_instance_lock(data()).ok() ? 0 : 2;
            }),
            0);
  // The empty name stands for the data folder itself. agent-state/sub shows that copied subfolders
  // are owner-only as well, not just the folders of the fixed layout.
  for (const char* d : {"", "agent-state", "agent-state/sub", "studio", "webview"})
    EXPECT_EQ(mode_of(data() / d), 0700u) << "folder " << d;
  EXPECT_EQ(mode_of(data() / kLayoutMarker), 0600u);
  if (::geteuid() != 0) return;  // no other user to try as
  EXPECT_EQ(testkit::exit_code_as({kOther, kOther}, [&] {
              for (const char* p : {"", "agent-state", "agent-state/install.json", ".tessarin-layout-v1"}) {
                int fd = ::open((data() / p).c_str(), O_RDONLY | O_CLOEXEC);
                // Only a refusal for lack of permission counts; a successful open or another error
                // fails the test. Without search permission on the data folder, paths below it are
                // refused as well.
                if (fd >= 0 || errno != EACCES) return 1;
              }
              return 0;
            }),
            0)
      << "another user reached the data folder";
}

// Filling a chosen folder reads back and syncs what it copied: read-only
// legacy files must not stop an owner who is not root.
TEST_F(MigrationTest, AnUnprivilegedOwnerFillsAChosenFolder) {
  constexpr uid_t kOwner = 65534;
  write_file(legacy() / "agent-state" / "install.json", "{}");
  write_file(legacy() / "ai-studio" / "workflows" / "w.json", "{}");
  fs::path chosen = dir / "chosen";
  fs::create_directories(chosen);
  if (::geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::lchown(e.path().c_str(), kOwner, kOwner), 0) << e.path();
    ASSERT_EQ(::chown(dir.path().c_str(), kOwner, kOwner), 0);
  }
  // install.json becomes 0400 and the workflows folder 0500. A copy that took over the folder's
  // mode before filling it could not create w.json inside, and root would not notice, so the run
  // happens as the unprivileged owner.
  fs::permissions(legacy() / "agent-state" / "install.json", fs::perms::owner_read);
  fs::permissions(legacy() / "ai-studio" / "workflows", fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_EQ(testkit::exit_code_as({kOwner, kOwner}, [&] {
              return prepare_data_dir(install(), legacy(), chosen, {}, nullptr, DataDirKind::kChosen).ok() ? 0 : 1;
            }),
            0);
  EXPECT_EQ(read_file(chosen / "agent-state" / "install.json"), "{}");
  EXPECT_TRUE(fs::exists(chosen / "studio" / "workflows" / "w.json"));
  EXPECT_EQ(names_in(chosen),
            (std::vector<std::string>{".tessarin-layout-v1", "agent-state", "studio", "webview"}));
  // Deleting w.json needs write permission on its folder, so the mode is restored before the
  // temporary tree is cleaned up.
  fs::permissions(legacy() / "ai-studio" / "workflows", fs::perms::owner_all);
}

TEST(InstanceLock, SecondInstanceIsRefused) {
  testkit::TempDir dir;
  // No preparation ran before this, so taking the lock has to create the data and agent-state
  // folders itself, owner-only.
  auto first = acquire_instance_lock(dir / "data");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->agent_state_dir, dir / "data" / "agent-state");
  EXPECT_TRUE(fs::exists(dir / "data" / "agent-state" / "desktop.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data" / "agent-state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto second = acquire_instance_lock(dir / "data");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "Tessarin已在此用户会话中运行。");
  // The lock lives exactly as long as this pointer. Resetting it lets the next attempt succeed
  // although `first` still exists and the lock file stays on disk.
  first->desktop_lock.reset();
  EXPECT_TRUE(acquire_instance_lock(dir / "data").ok());
}

TEST(SameDirectory, ComparesAsGivenThenResolved) {
  testkit::TempDir dir;
  fs::create_directories(dir / "a" / "b");
  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(same_directory(dir / "a" / "b", dir / "a" / "b"));
  // Path equality compares component by component and does not drop ".", so these two spellings
  // match only after resolving.
  EXPECT_TRUE(same_directory(dir / "a" / "." / "b", dir / "a" / "b"));
  // The first path runs through the symbolic link, so resolving the second alone is not enough;
  // both must be resolved.
  EXPECT_TRUE(same_directory(dir / "link" / "b", dir / "a" / "b"));
  EXPECT_FALSE(same_directory(dir / "a", dir / "a" / "b"));
  // Neither path exists, and two paths that cannot be found must not count as one directory.
  EXPECT_FALSE(same_directory(dir / "missing", dir / "other-missing"));
}

}  // namespace
}  // namespace tessarix::desktop
