/*
 * Tests extraction and the install file helpers on real archives built in temporary folders.
 * make_archive writes entries as given, hostile names included; extract_package unpacks them, and
 * tree lists what is on disk, so each test can compare the whole result and spot leftovers. Most
 * tests hold a No7zip to force the built-in reader, while one puts shell scripts or a real 7-Zip
 * in its place. The killed run uses a separate child program. The 7-Zip override is global to the
 * process, so every test that sets it must also clear it.
 */
#include "studio-core/downloads/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <thread>

#include "platform/process/process.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio {
namespace {

using namespace std::chrono_literals;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// With only a name and data this is a regular file. A regular file with a link is written as a
// hard link and its data is ignored.
struct Entry {
  std::string name;
  std::string data = {};
  mode_t type = AE_IFREG;
  std::string link = {};  // symlink target or hard-link source
};

// Writes an archive of the entries exactly as given (no name clean-up).
void make_archive(const fs::path& path, const std::string& kind, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  if (kind == "zip") archive_write_set_format_zip(a);
  if (kind == "7z") archive_write_set_format_7zip(a);
  if (kind == "tar.gz") {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(en, makedev(1, 3));
    if (!e.link.empty() && e.type == AE_IFREG) archive_entry_set_hardlink(en, e.link.c_str());
    // Only plain files have a body; a size for anything else would promise data that is never
    // written.
    archive_entry_set_size(en, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Sorted because directory order is unspecified. A root that does not exist gives an empty list.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// An empty path makes find_7zip answer none. The destructor brings back the PATH search even when
// an assertion leaves the test early.
struct No7zip {
  No7zip() { set_7zip_override(fs::path()); }
  ~No7zip() { set_7zip_override(std::nullopt); }
};

// "pkg/lib" has no entry of its own, so the reader must make that folder for a.bin. There are
// three entries but four paths on disk.
const std::vector<Entry> kGood = {{"pkg/", "", AE_IFDIR}, {"pkg/run.sh", "#!/bin/sh\n"}, {"pkg/lib/a.bin", std::string(70000, 'a')}};

TEST(Extract, UnpacksEachFormatIntoPlace) {
  No7zip none;
  for (std::string kind : {"zip", "tar.gz", "7z"}) {
    SCOPED_TRACE(kind);
    TempDir t;
    fs::path archive = t / ("p." + kind);
    make_archive(archive, kind, kGood);
    fs::path dest = t / "runtimes" / "comfy-1";
    ASSERT_TRUE(extract_package(archive, archive.filename().string(), dest).ok());
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"pkg", "pkg/lib", "pkg/lib/a.bin", "pkg/run.sh"}));
    EXPECT_EQ(read_file(dest / "pkg/lib/a.bin"), std::string(70000, 'a'));
    // Lists the parent folder as well, to show that no staging folder is left beside the
    // destination.
    EXPECT_EQ(tree(t / "runtimes"), (std::vector<std::string>{"comfy-1", "comfy-1/pkg", "comfy-1/pkg/lib",
                                                               "comfy-1/pkg/lib/a.bin", "comfy-1/pkg/run.sh"}));
    // Again over an existing folder: new files go over the old ones, others stay.
    write_file(dest / "pkg/run.sh", "old");
    // Exists only in the destination, so merging the new tree must not touch it.
    write_file(dest / "mine.txt", "kept");
    ASSERT_TRUE(extract_package(archive, archive.filename().string(), dest).ok());
    EXPECT_EQ(read_file(dest / "pkg/run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(read_file(dest / "mine.txt"), "kept");
  }
}

TEST(Extract, HostileArchivesAreRefusedAndThePreviousInstallStays) {
  No7zip none;
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string zip, other;  // expected text for ZIP and for tar.gz / 7z
    std::vector<std::string> kinds = {"zip", "tar.gz", "7z"};
  };
  const std::vector<Case> cases = {
      {"parent step", {{"../evil.txt", "x"}}, kTextEscapingPath, kTextEscapingPath},
      {"deep parent step", {{"a/../../evil.txt", "x"}}, kTextEscapingPath, kTextEscapingPath},
      {"absolute", {{"/tmp/evil.txt", "x"}}, kTextEscapingPath, kTextEscapingPath},
      {"drive", {{"C:\\evil.txt", "x"}}, kTextEscapingPath, kTextEscapingPath},
      {"symbolic link", {{"pkg/link", "", AE_IFLNK, "/etc"}, {"pkg/link/passwd", "x"}}, kTextZipSymlink, kTextLinkEntry},
      // Only tar carries hard links and devices; the ZIP and 7z writers store plain files.
      {"hard link", {{"pkg/a", "x"}, {"pkg/b", "", AE_IFREG, "/etc/passwd"}}, "", kTextLinkEntry, {"tar.gz"}},
      {"device", {{"pkg/null", "", AE_IFCHR}}, "", kTextSpecialEntry, {"tar.gz"}},
      {"case clash", {{"pkg/Read.txt", "1"}, {"pkg/read.txt", "2"}}, kTextCaseClash, kTextCaseClash},
  };
  for (const auto& c : cases) {
    for (const std::string& kind : c.kinds) {
      SCOPED_TRACE(c.name + " " + kind);
      TempDir t;
      fs::path archive = t / ("bad." + kind);
      // A good entry comes first, so something has already been written when the bad one is
      // refused.
      std::vector<Entry> entries = {{"pkg/ok.txt", "fine"}};
      entries.insert(entries.end(), c.entries.begin(), c.entries.end());
      make_archive(archive, kind, entries);
      fs::path dest = t / "inst" / "dest";
      // Makes the destination non-empty, so the test can see that a refusal leaves it alone.
      write_file(dest / "old.txt", "previous install");
      Status s = extract_package(archive, archive.filename().string(), dest);
      ASSERT_FALSE(s.ok());
      // A format that cannot carry the entry fails while reading; either way nothing lands.
      EXPECT_EQ(s.error().text(), kind == "zip" ? c.zip : c.other);
      // Shows three things at once: the old file is still there, the staging folder is gone, and
      // "../evil.txt", which would land in this folder from staging, was not written.
      EXPECT_EQ(tree(t / "inst"), (std::vector<std::string>{"dest", "dest/old.txt"}));
      EXPECT_FALSE(fs::exists(t / "evil.txt"));
    }
  }
}

TEST(Extract, BytesWrittenCountAgainstDeclaredSizesAndCaps) {
  No7zip none;
  TempDir t;
  // A ZIP whose central directory declares 10 bytes for 100,000.
  fs::path bomb = t / "bomb.zip";
  make_archive(bomb, "zip", {{"big.bin", std::string(100000, 'z')}});
  std::string bytes = read_file(bomb);
  // Finds the central directory record by its signature; the declared uncompressed size is the
  // four bytes at offset 24 in it.
  auto cd = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  // The number 10 in little-endian order, as ZIP stores its integers.
  const char ten[4] = {10, 0, 0, 0};
  bytes.replace(cd + 24, 4, ten, 4);
  auto local = bytes.find(std::string("PK\x03\x04", 4));
  // The local header holds the same size at offset 22. A zero there means that the size follows
  // the data, so it is left alone and only a filled-in value is changed to match.
  if (bytes.substr(local + 22, 4) != std::string(4, '\0')) bytes.replace(local + 22, 4, ten, 4);
  write_file(bomb, bytes);
  Status s = extract_package(bomb, "bomb.zip", t / "d1");
  // Only the failure is checked, not its text, as the mismatch may be noticed by the archive
  // library or by write_entry.
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(fs::exists(t / "d1"));

  fs::path big = t / "big.tar.gz";
  make_archive(big, "tar.gz", {{"a", std::string(5000, 'a')}, {"b", std::string(5000, 'b')}});
  // The cap covers the archive as a whole: each file fits in 9000 bytes, but 5000 + 5000 = 10000
  // does not.
  EXPECT_EQ(extract_package(big, "big.tar.gz", t / "d2", nullptr, {.max_bytes = 9000}).error().text(),
            kTextArchiveTooLarge);
  // The cap itself is still allowed, so exactly 10000 bytes pass. The same destination also shows
  // that the refused run left nothing in the way.
  EXPECT_TRUE(extract_package(big, "big.tar.gz", t / "d2", nullptr, {.max_bytes = 10000}).ok());
  // The bytes fit easily here; the second entry is what goes over the limit of one.
  EXPECT_EQ(extract_package(big, "big.tar.gz", t / "d3", nullptr, {.max_bytes = 1 << 20, .max_entries = 1})
                .error()
                .text(),
            kTextArchiveTooLarge);
}

TEST(Extract, ObserverReportsProgressAndPauses) {
  No7zip none;
  TempDir t;
  fs::path zip = t / "p.zip";
  make_archive(zip, "zip", kGood);
  std::vector<std::string> lines;
  std::atomic<bool> cancel{false};
  ExtractionObserver o{"ComfyUI", &cancel, [&](const std::string& m, std::uint64_t, std::uint64_t) { lines.push_back(m); }};
  ASSERT_TRUE(extract_package(zip, "p.zip", t / "d", &o).ok());
  // One report comes before the first entry and one after the last; whether there are more depends
  // on the 400 ms spacing.
  ASSERT_GE(lines.size(), 2u);
  // The folder entry counts as one of the three. A ZIP has no byte total, so the percentage comes
  // from entries: 0 of 3, and at the end 3 * 100 / 3 = 100.
  EXPECT_EQ(lines.front(), "正在解压 ComfyUI 环境 (0 / 3 个文件 · 0%)");
  EXPECT_EQ(lines.back(), "正在解压 ComfyUI 环境 (3 / 3 个文件 · 100%)");

  // Set before the call, so unpack stops ahead of its first entry.
  cancel = true;
  write_file(t / "e" / "old.txt", "x");
  EXPECT_EQ(extract_package(zip, "p.zip", t / "e", &o).error().text(), kTextExtractPaused);
  EXPECT_EQ(tree(t / "e"), (std::vector<std::string>{"old.txt"}));
}

TEST(Extract, OutsideSevenZipIsTheFastPathAndItsOutputIsChecked) {
  TempDir t;
  fs::path archive = t / "p.7z";
  make_archive(archive, "7z", kGood);
  struct Case {
    std::string name;
    std::string script;  // empty: Debian's 7-Zip
    std::string error;
    std::vector<std::string> want;
  };
  const std::vector<std::string> good = {"pkg", "pkg/lib", "pkg/lib/a.bin", "pkg/run.sh"};
  // The scripts get the arguments of run_7zip, where the third is "-o" joined to the folder;
  // "${3#-o}" strips that mark. They depend on the order of those arguments.
  const std::vector<Case> cases = {
      {"fails: the built-in reader takes over", "exit 2", "", good},
      {"leaves a link", "mkdir -p \"${3#-o}/pkg\" && ln -s /etc \"${3#-o}/pkg/etc\"", kTextLinkEntry, {}},
      {"leaves a hard link", "mkdir -p \"${3#-o}\" && echo x > \"${3#-o}/x\" && ln \"${3#-o}/x\" \"${3#-o}/y\"",
       kTextLinkEntry, {}},
      {"real", "", "", good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path program;
    if (c.script.empty()) {
      auto found = platform::find_program("7zz");
      if (found.empty()) found = platform::find_program("7z");
      if (found.empty()) continue;  // set-up installs it; nothing to compare without it
      program = found;
    } else {
      program = t / (c.name.substr(0, 5) + ".sh");
      write_file(program, "#!/bin/sh\n" + c.script + "\n");
      fs::permissions(program, fs::perms::owner_all);
    }
    set_7zip_override(program);
    std::vector<std::string> lines;
    ExtractionObserver o{"ComfyUI", nullptr, [&](const std::string& m, std::uint64_t, std::uint64_t) { lines.push_back(m); }};
    // Both link cases shorten to "d-leave". That works because neither may create its destination.
    fs::path dest = t / ("d-" + c.name.substr(0, 5));
    Status s = extract_package(archive, "p.7z", dest, &o);
    // Cleared before any assertion, since a failing ASSERT returns at once and would leave the
    // override set for later tests.
    set_7zip_override(std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().chain();
      EXPECT_EQ(tree(dest), c.want);
      // While 7-Zip runs (a small archive may be done before the first look).
      if (c.script.empty() && lines.size() > 1) {
        EXPECT_EQ(lines.front(), "正在高速解压 ComfyUI 环境...");
      }
      // The last line tells who did the work: an outside 7-Zip ends on 1 of 1, the built-in reader
      // on the three entries of the archive. The script that exits with 2 must therefore end on 3
      // of 3.
      EXPECT_EQ(lines.back(), c.script.empty() ? "正在解压 ComfyUI 环境 (1 / 1 个文件 · 100%)"
                                               : "正在解压 ComfyUI 环境 (3 / 3 个文件 · 100%)");
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

// An extraction killed halfway leaves the previous install whole; the next
// run clears the half-written folder and completes.
TEST(Extract, AKilledExtractionLeavesThePreviousInstall) {
  // The extraction runs in a process of its own so that it can be killed without any clean-up code
  // running.
  auto child_program = testkit::built_program("download_child");
  ASSERT_FALSE(child_program.empty());
  TempDir t;
  fs::path archive = t / "big.tar.gz";
  std::vector<Entry> entries;
  // Twelve files of 32 MiB make 384 MiB, so that there is time to catch the child at work.
  for (int i = 0; i < 12; ++i) entries.push_back({"f" + std::to_string(i), std::string(32 << 20, 'k')});
  make_archive(archive, "tar.gz", entries);
  fs::path dest = t / "rt" / "comfy";
  write_file(dest / "old.txt", "previous");
  platform::ProcessOptions o;
  o.program = child_program;
  o.args = {"extract", archive.string(), "big.tar.gz", dest.string()};
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child.ok());
  auto writing = [&] {
    // Matches f1, f10 or f11 inside a staging folder. Since f0 is written before them, the child
    // is then well into the archive.
    for (const auto& e : tree(t / "rt"))
      if (e.find(".extract-") != std::string::npos && e.find("/f1") != std::string::npos) return true;
    return false;
  };
  // Sleeps for about 4 s in total at most, so a child that never starts writing cannot hang the
  // test.
  for (int i = 0; i < 2000 && !writing(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(child->kill().ok());
  auto end = child->wait();
  ASSERT_TRUE(end.ok());
  // Signal 0 means that the child ended by itself before the kill. The new files may then be in
  // place, so the check applies only to a child that was really killed.
  if (end->signal != 0) {
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"old.txt"}));
  }

  ASSERT_TRUE(extract_package(archive, "big.tar.gz", dest).ok());
  // The total is the same if the child had finished first, because the second run then replaces
  // the twelve files by name.
  EXPECT_EQ(tree(t / "rt").size(), 1u + 13u);  // comfy with old.txt and the twelve files, no half folder
}

TEST(InstallFiles, CopyDirAndDiskFullMessages) {
  TempDir t;
  write_file(t / "src/a.txt", "a");
  write_file(t / "src/sub/b.txt", "b");
  std::atomic<bool> cancel{false}, stop{false};
  ASSERT_TRUE(copy_dir_recursive(t / "src", t / "dst", cancel, stop).ok());
  EXPECT_EQ(read_file(t / "dst/sub/b.txt"), "b");
  // Differs from the source, so a second copy that overwrote files would show.
  write_file(t / "dst/a.txt", "mine");
  ASSERT_TRUE(copy_dir_recursive(t / "src", t / "dst", cancel, stop).ok());
  EXPECT_EQ(read_file(t / "dst/a.txt"), "mine");  // an existing file is left alone
  EXPECT_EQ(tree(t / "dst"), (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));
  // Either flag alone must stop the copy; here it is the second one.
  stop = true;
  EXPECT_EQ(copy_dir_recursive(t / "src", t / "dst2", cancel, stop).error().text(), kTextExtractPaused);

  // The sign of a full disk stands only in the cause, not in the main text, so the search has to
  // go through the causes too.
  Error pip = Error("pip failed").because("OSError: [WinError 112] 磁盘空间不足");
  Error mapped = map_disk_full_error(t.path(), pip);
  // The free space differs from machine to machine, so only the text before and after the number
  // is compared.
  EXPECT_EQ(mapped.text().rfind("Python 节点依赖磁盘空间不足。运行库 " + t.path().string() + "，当前可用 ", 0), 0u);
  EXPECT_TRUE(mapped.text().ends_with(" GiB"));
  EXPECT_EQ(mapped.causes().front(), "pip failed");
  // An error without any sign of a full disk must come back unchanged.
  EXPECT_EQ(map_disk_full_error(t.path(), Error("other")), Error("other"));

  // Stale leftovers: only the newest stays.
  for (int i = 0; i < 3; ++i) {
    write_file(t / ("stage/.x.incoming-" + std::to_string(i)), "s");
    // Sets the ages to 3, 2 and 1 hours, so "-2" is clearly the newest. Files written moments
    // apart might otherwise have times too close to rank.
    fs::last_write_time(t / ("stage/.x.incoming-" + std::to_string(i)),
                        fs::file_time_type::clock::now() - std::chrono::hours(3 - i));
  }
  prune_stale_entries(t / "stage", ".x.incoming-", 1);
  EXPECT_EQ(tree(t / "stage"), (std::vector<std::string>{".x.incoming-2"}));
}

}  // namespace
}  // namespace tessarix::studio
