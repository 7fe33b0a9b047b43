/*
 * Unpacks an install package in a staging folder and then puts the result in place, reporting
 * progress on the way. extract_package fills the folder either through an outside 7-Zip, whose
 * output check_tree inspects, or through unpack, which checks each entry before writing it;
 * place_tree then moves the tree to the destination. The case guard and the byte count span a
 * whole archive, because name clashes and the size cap concern its entries together. Other
 * functions here serve neighbouring install steps: copying a folder without overwriting, rewording
 * a full-disk error and pruning old staging entries.
 */
#include "studio-core/downloads/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/errors/system_error.h"
#include "core/fs/folders.h"
#include "core/util/numbers.h"
#include "core/util/uuid.h"
#include "platform/process/process.h"
#include "studio-core/files/archive_reader.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::mutex seven_zip_lock;
// The outer optional says whether an override is set at all; a set override holding no path, or an
// empty one, means that there is no 7-Zip.
std::optional<std::optional<fs::path>> seven_zip_override;

enum class Method { seven_zip, tar, zip };

// The ending alone decides, with letter case counting; any other name, "p.tgz" included, is read
// as a ZIP.
Method method_of(const std::string& name) {
  if (name.ends_with(".7z")) return Method::seven_zip;
  if (name.ends_with(".tar.gz")) return Method::tar;
  return Method::zip;
}

// The entry's name as a relative path inside the destination: "/" and "\"
// both separate, "." and empty parts drop out. None when it is absolute,
// names a drive, or climbs out with "..".
std::optional<std::string> safe_relative(std::string name, bool& escaping) {
  escaping = false;
  // Must come before the checks below, so that "C:\evil.txt" and "..\x" are judged by the same
  // rules as their "/" forms.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty()) return std::string();
  if (name[0] == '/' || (name.size() >= 2 && name[1] == ':')) {
    escaping = true;
    return std::nullopt;
  }
  std::string out;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    std::string part = name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // Any ".." is refused, even in "a/../b", which would stay inside.
    if (part == "..") {
      escaping = true;
      return std::nullopt;
    }
    // "./a//b/" becomes "a/b", and "./" becomes the empty string, which stands for the destination
    // itself.
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names (and every folder above them) that differ only by letter case
// would land on one file on a case-insensitive disk.
class CaseGuard {
 public:
  // Records each leading folder and then the full name under its lower-case form. After
  // "pkg/Read.txt", the name "pkg/read.txt" finds the same key with another spelling and is
  // refused; the exact same name passes again, so a folder can be shared by many files.
  bool add(const std::string& rel) {
    std::size_t at = 0;
    for (;;) {
      std::size_t slash = rel.find('/', at);
      std::string prefix = rel.substr(0, slash);
      auto [it, fresh] = seen_.emplace(lower(prefix), prefix);
      if (!fresh && it->second != prefix) return false;
      if (slash == std::string::npos) return true;
      at = slash + 1;
    }
  }

 private:
  std::unordered_map<std::string, std::string> seen_;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Error archive_error(struct archive* a, const fs::path& path) {
  const char* m = archive_error_string(a);
  return Error("无法读取安装包").because(path.filename().string() + ": " + (m != nullptr ? m : "unknown error"));
}

struct Counters {
  std::uint64_t files_done = 0, files_total = 0, bytes_done = 0, bytes_total = 0;
  Clock::time_point last = Clock::now() - 1s;
};

// Before a total is known, as while 7-Zip runs, the text carries no numbers. Otherwise the figures
// are bytes when a byte total exists and entries when it does not.
void report(const ExtractionObserver* o, Counters& c) {
  if (o == nullptr || !o->report) return;
  c.last = Clock::now();
  if (c.files_total == 0) {
    o->report("正在高速解压 " + o->label + " 环境...", 0, 0);
    return;
  }
  auto percent_of = [](std::uint64_t part, std::uint64_t whole) {
    // part * 100 saturates instead of wrapping round, and the result is capped at 100 in case more
    // is done than was declared. One of 3 files gives 100 / 3 = 33.
    std::uint64_t scaled = part > std::numeric_limits<std::uint64_t>::max() / 100
                               ? std::numeric_limits<std::uint64_t>::max() / whole
                               : part * 100 / whole;
    return std::min<std::uint64_t>(scaled, 100);
  };
  std::uint64_t percent =
      c.bytes_total > 0 ? percent_of(c.bytes_done, c.bytes_total) : percent_of(c.files_done, c.files_total);
  o->report("正在解压 " + o->label + " 环境 (" + std::to_string(c.files_done) + " / " +
                std::to_string(c.files_total) + " 个文件 · " + std::to_string(percent) + "%)",
            c.bytes_total > 0 ? c.bytes_done : c.files_done, c.bytes_total > 0 ? c.bytes_total : c.files_total);
}

Status open_archive(ArchiveReader& r, Method m, const fs::path& path) {
  auto format = m == Method::seven_zip ? ArchiveReader::Format::seven_zip
                : m == Method::tar     ? ArchiveReader::Format::tar_gz
                                       : ArchiveReader::Format::zip;
  if (!r.open(path, format)) return archive_error(r.a, path);
  return {};
}

// Entry count and declared sizes, from the headers alone.
Status count_entries(Method m, const fs::path& path, Counters& c) {
  // Reading an archive only goes forward, so the count uses a reader of its own and unpack opens
  // the file again.
  ArchiveReader r;
  TX_TRY(open_archive(r, m, path));
  struct archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(r.a, &e)) == ARCHIVE_OK) {
    ++c.files_total;
    // Only 7z gets a byte total; ZIP progress stays in entries. The sum saturates, as the declared
    // sizes can be anything.
    if (m == Method::seven_zip && archive_entry_size_is_set(e))
      c.bytes_total = util::saturating_add(c.bytes_total, static_cast<std::uint64_t>(archive_entry_size(e)));
  }
  if (rc != ARCHIVE_EOF) return archive_error(r.a, path);
  return {};
}

Status write_entry(struct archive* a, struct archive_entry* e, const fs::path& target, std::uint64_t& written,
                   const ExtractLimits& limits, const fs::path& archive) {
  // Drops set-id bits and write access for group and others, and makes sure the owner can read and
  // write: 0777 becomes 0755 and 0444 becomes 0644.
  mode_t mode = (archive_entry_perm(e) & 0755) | 0600;
  // O_NOFOLLOW makes the open fail if the last path part is a symbolic link. O_TRUNC lets a
  // repeated entry of the same name replace the earlier one.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno_error(target);
  const bool declared = archive_entry_size_is_set(e) != 0;
  const auto size = static_cast<std::uint64_t>(declared ? archive_entry_size(e) : 0);
  std::uint64_t mine = 0;
  Status out;
  for (;;) {
    const void* buf = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a, &buf, &n, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      out = archive_error(a, archive);
      break;
    }
    // Blocks carry offsets and may leave holes, so progress is measured by where a block ends, not
    // by adding up lengths.
    const auto end = static_cast<std::uint64_t>(offset) + n;
    // Counted as written: what the data really holds, not what was declared.
    if (declared && end > size) {
      out = Error(kTextEntryOversize).because(target.filename().string());
      break;
    }
    // A 10-byte block at 0 and then one at 100 give ends of 10 and 110, so written grows by 10 and
    // then by 100: holes count against the cap too. written runs on across all entries of the
    // archive.
    if (end > mine) {
      written += end - mine;
      mine = end;
    }
    // Checked before the block is written, so data beyond the cap does not reach the disk.
    // Reaching the cap exactly is allowed.
    if (written > limits.max_bytes) {
      out = Error(kTextArchiveTooLarge);
      break;
    }
    const char* p = static_cast<const char*>(buf);
    std::size_t left = n;
    off_t at = static_cast<off_t>(offset);
    // pwrite may take only part of the buffer or be interrupted by a signal, so it goes on until
    // nothing is left.
    while (left > 0) {
      ssize_t w = ::pwrite(fd, p, left, at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      at += w;
      left -= static_cast<std::size_t>(w);
    }
    if (left > 0) {
      out = errno_error(target);
      break;
    }
  }
  // A hole at the end of the file writes no bytes; setting the length makes the file as long as
  // the furthest block end.
  if (out.ok() && ::ftruncate(fd, static_cast<off_t>(mine)) != 0) out = errno_error(target);
  // close can report a late write error. It runs on every path, but an earlier error is the one
  // kept.
  if (::close(fd) != 0 && out.ok()) out = errno_error(target);
  return out;
}

Status unpack(Method m, const fs::path& archive, const fs::path& into, const ExtractionObserver* o,
              const ExtractLimits& limits) {
  Counters c;
  // For a gzip tar, counting would mean decompressing the whole stream an extra time, so tar has
  // no totals, no progress and no pause checks in this function.
  if (o != nullptr && m != Method::tar) TX_TRY(count_entries(m, archive, c));
  ArchiveReader r;
  TX_TRY(open_archive(r, m, archive));
  if (o != nullptr && m != Method::tar) report(o, c);
  CaseGuard names;
  std::uint64_t written = 0, entries = 0;
  struct archive_entry* e = nullptr;
  for (;;) {
    // Looked at between entries, so an entry that has begun is written to its end first.
    if (o != nullptr && m != Method::tar && o->cancelled()) return Error(kTextExtractPaused);
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are let through; only results worse than ARCHIVE_WARN end the run.
    if (rc < ARCHIVE_WARN) return archive_error(r.a, archive);
    if (++entries > limits.max_entries) return Error(kTextArchiveTooLarge);
    const char* raw = archive_entry_pathname(e);
    bool escaping = false;
    auto rel = safe_relative(raw != nullptr ? raw : "", escaping);
    if (!rel) return Error(kTextEscapingPath).because(raw != nullptr ? raw : "");
    // A hard link can come with the type of a regular file, so it is asked about separately and
    // before the type.
    if (archive_entry_hardlink(e) != nullptr) return Error(kTextLinkEntry).because(*rel);
    const auto type = archive_entry_filetype(e);
    if (type == AE_IFLNK || archive_entry_symlink(e) != nullptr)
      return Error(m == Method::zip ? kTextZipSymlink : kTextLinkEntry).because(*rel);
    if (type != AE_IFREG && type != AE_IFDIR) return Error(kTextSpecialEntry).because(*rel);
    if (!rel->empty()) {
      if (!names.add(*rel)) return Error(kTextCaseClash).because(*rel);
      fs::path target = into / *rel;
      if (type == AE_IFDIR) {
        TX_TRY(tessarix::fs::make_folders(target));
      } else {
        if (!target.has_parent_path()) return Error(kTextBadInstallPath);
        // An archive need not list its folders: "pkg/lib/a.bin" may come without an entry for
        // "pkg/lib".
        TX_TRY(tessarix::fs::make_folders(target.parent_path()));
        TX_TRY(write_entry(r.a, e, target, written, limits, archive));
      }
    }
    // Entries that name the destination itself count too, as count_entries included them;
    // otherwise the done count would never reach the total.
    ++c.files_done;
    if (m == Method::seven_zip && archive_entry_size_is_set(e))
      c.bytes_done = util::saturating_add(c.bytes_done, static_cast<std::uint64_t>(archive_entry_size(e)));
    if (o != nullptr && m != Method::tar && (Clock::now() - c.last >= 400ms || c.files_done == c.files_total))
      report(o, c);
  }
  return {};
}

// What an outside program left in the folder must pass the checks the
// built-in reader makes while it writes.
Status check_tree(const fs::path& root, const ExtractLimits& limits) {
  std::error_code ec;
  std::uint64_t bytes = 0, entries = 0;
  CaseGuard names;
  // A failed increment turns the iterator into the end, so the loop can stop on an error; the
  // check after the loop catches that.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; it != end;
       it.increment(ec)) {
    if (ec) return system_error(ec, root);
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(root).generic_string();
    struct stat st {};
    // lstat looks at the entry itself. stat would follow a link and hide it.
    if (::lstat(p.c_str(), &st) != 0) return errno_error(p);
    if (S_ISLNK(st.st_mode)) return Error(kTextLinkEntry).because(rel);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Error(kTextSpecialEntry).because(rel);
    // Only regular files are tested, since folders normally have a link count above 1.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return Error(kTextLinkEntry).because(rel);
    if (!names.add(rel)) return Error(kTextCaseClash).because(rel);
    if (++entries > limits.max_entries) return Error(kTextArchiveTooLarge);
    if (S_ISREG(st.st_mode)) {
      bytes = util::saturating_add(bytes, static_cast<std::uint64_t>(st.st_size));
      if (bytes > limits.max_bytes) return Error(kTextArchiveTooLarge);
    }
  }
  if (ec) return system_error(ec, root);
  return {};
}

// failed lets the caller fall back to the built-in reader, while paused must end the whole
// extraction.
enum class SevenZip { done, failed, paused };

Result<SevenZip> run_7zip(const fs::path& program, const fs::path& archive, const fs::path& into,
                          const ExtractionObserver* o) {
  platform::ProcessOptions opt;
  opt.program = program;
  // "x" keeps the folder structure, "-y" answers every question with yes, and 7-Zip wants the
  // folder joined to "-o" without a space.
  opt.args = {"x", "-y", "-o" + into.string(), archive.string()};
  auto child = platform::spawn_process(opt);
  if (!child) return SevenZip::failed;
  Counters c;
  for (;;) {
    TX_ASSIGN_OR_RETURN(auto st, child->try_wait());
    if (st) {
      if (!st->success()) return SevenZip::failed;
      // 7-Zip's own counts are not read, so the end is shown as 1 of 1, which gives 100%.
      c.files_done = c.files_total = 1;
      c.bytes_done = c.bytes_total = 0;
      report(o, c);
      return SevenZip::done;
    }
    report(o, c);
    // Sets the pace of both the progress report and the pause check, so a pause is noticed after
    // about 350 ms.
    std::this_thread::sleep_for(350ms);
    if (o != nullptr && o->cancelled()) {
      (void)child->kill_tree(0ms);
      return SevenZip::paused;
    }
  }
}

Status move_entry(const fs::path& from, const fs::path& to);

// Moves a finished tree into place: a missing or empty destination is
// replaced whole; otherwise the new files go over the old ones.
Status place_tree(const fs::path& temp, const fs::path& dest) {
  std::error_code ec;
  // An empty folder is removed first so that the single rename below can take its name.
  if (fs::is_directory(dest, ec) && fs::is_empty(dest, ec)) fs::remove(dest, ec);
  // symlink_status does not follow links, so a dangling link still counts as something in the way.
  if (!fs::exists(fs::symlink_status(dest, ec))) {
    fs::rename(temp, dest, ec);
    if (ec) return system_error(ec, dest);
    return {};
  }
  // Merges entry by entry, calling back into this function for folders on both sides. With
  // "pkg/run.sh" over an existing "pkg", the folder is entered and only run.sh is replaced; files
  // found only in the destination stay.
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec))
    TX_TRY(move_entry(it->path(), dest / it->path().filename()));
  if (ec) return system_error(ec, temp);
  remove_quietly(temp);
  return {};
}

Status move_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  auto target = fs::symlink_status(to, ec);
  if (fs::is_directory(fs::symlink_status(from, ec))) {
    if (fs::is_directory(target)) return place_tree(from, to);
    // rename cannot put a folder over a file or a file over a folder, so whatever is of the other
    // kind goes first. A file over a file is replaced by the rename itself.
    if (fs::exists(target)) fs::remove(to, ec);
  } else if (fs::is_directory(target)) {
    fs::remove_all(to, ec);
  }
  fs::rename(from, to, ec);
  if (ec) return system_error(ec, to);
  return {};
}

}  // namespace

Status report_install_progress(StudioStore& store, const Transfer& item, const std::string& message,
                               std::uint64_t bytes, std::uint64_t total, std::uint64_t rate) {
  // Values go by position, so this list must follow the field order of Transfer. The title and
  // status are passed on unchanged from the item.
  Transfer t{item.id, item.title, item.status, bytes, total, rate, message};
  return put_transfer(store, t);
}

ExtractionObserver install_observer(StudioStore& store, Transfer item, std::string label,
                                    const std::atomic<bool>* cancel) {
  ExtractionObserver o;
  o.label = std::move(label);
  o.cancel = cancel;
  // The item is kept by value but the store by reference and cancel as a pointer, so both must
  // outlive the observer.
  o.report = [&store, item = std::move(item)](const std::string& m, std::uint64_t b, std::uint64_t t) {
    (void)report_install_progress(store, item, m, b, t, 0);
  };
  return o;
}

void set_7zip_override(std::optional<fs::path> program) {
  std::lock_guard lock(seven_zip_lock);
  if (program) {
    seven_zip_override = std::optional<fs::path>(*program);
  } else {
    seven_zip_override.reset();
  }
}

std::optional<fs::path> find_7zip() {
  {
    // The lock covers only the override; the search of PATH runs without it.
    std::lock_guard lock(seven_zip_lock);
    if (seven_zip_override) {
      if (!*seven_zip_override || (*seven_zip_override)->empty()) return std::nullopt;
      return *seven_zip_override;
    }
  }
  for (const char* name : {"7z", "7zz"}) {
    std::string found = platform::find_program(name);
    if (!found.empty() && is_plain_file(found)) return fs::path(found);
  }
  return std::nullopt;
}

Status extract_package(const fs::path& archive, const std::string& file_name, const fs::path& destination,
                       const ExtractionObserver* observer, const ExtractLimits& limits) {
  // "rt/comfy/" normalizes to a path with an empty last part, so its parent "rt/comfy" is used. A
  // bare "comfy" has no parent folder and is refused.
  fs::path dest = destination.lexically_normal();
  if (dest.filename().empty()) dest = dest.parent_path();
  fs::path parent = dest.parent_path();
  if (parent.empty() || dest.filename().empty()) return Error(kTextBadInstallPath);
  TX_TRY(tessarix::fs::make_folders(parent));
  const std::string prefix = "." + dest.filename().string() + ".extract-";
  // Keeps none: anything with this prefix is taken as left by an earlier run, so two extractions
  // into the same destination must not overlap.
  prune_stale_entries(parent, prefix, 0);
  // Staging sits beside the destination so that place_tree can rename it rather than copy it.
  const fs::path temp = parent / (prefix + util::uuid_v4());
  TX_TRY(tessarix::fs::make_folders(temp));
  // Removes the staging folder on every early return, including those inside TX_TRY.
  struct Guard {
    fs::path p;
    ~Guard() {
      if (!p.empty()) remove_quietly(p);
    }
  } guard{temp};

  const Method m = method_of(file_name);
  bool unpacked = false;
  if (m == Method::seven_zip) {
    if (auto program = find_7zip()) {
      TX_ASSIGN_OR_RETURN(SevenZip r, run_7zip(*program, archive, temp, observer));
      if (r == SevenZip::paused) return Error(kTextExtractPaused);
      if (r == SevenZip::done) {
        TX_TRY(check_tree(temp, limits));
        unpacked = true;
      } else {
        // 7-Zip may have left part of its output, so the built-in reader starts from an empty
        // folder.
        remove_quietly(temp);
        TX_TRY(tessarix::fs::make_folders(temp));
      }
    }
  }
  if (!unpacked) {
    Status s = unpack(m, archive, temp, observer, limits);
    if (!s.ok()) {
      // Any error that comes while cancel is set is reported as a pause, not as a failure.
      if (observer != nullptr && observer->cancelled()) return Error(kTextExtractPaused);
      return s;
    }
  }
  TX_TRY(place_tree(temp, dest));
  // The staging folder is gone by now, so the guard has nothing to remove.
  guard.p.clear();
  return {};
}

// Copies the tree without replacing files that already exist in the target. Since finished files
// are skipped, a copy that was paused can be run again and goes on from there.
Status copy_dir_recursive(const fs::path& from, const fs::path& to, const std::atomic<bool>& cancel,
                          const std::atomic<bool>& studio_stop) {
  TX_TRY(tessarix::fs::make_folders(to));
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return system_error(ec, from);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return system_error(ec, from);
    if (cancel.load() || studio_stop.load()) return Error(kTextExtractPaused);
    const fs::path& src = it->path();
    fs::path dst = to / src.filename();
    auto st = fs::symlink_status(src, ec);
    if (ec) return system_error(ec, src);
    if (fs::is_directory(st)) {
      TX_TRY(copy_dir_recursive(src, dst, cancel, studio_stop));
      continue;
    }
    if (fs::exists(fs::symlink_status(dst, ec))) continue;
    // The data goes to a temporary name in the same folder and gets its real name only when
    // complete, so a half-copied file never stands under the real name and is never skipped later
    // as finished.
    fs::path temp = to / (".copy-" + util::uuid_v4());
    TempFile guard(temp);
    auto copied = copy_hashing(src, temp);
    if (!copied) return copied.error();
    // A hard link never replaces an existing name.
    if (::link(temp.c_str(), dst.c_str()) != 0) {
      // The name appeared after the check above; it is treated like any file that was there
      // before.
      if (errno == EEXIST) continue;
      return errno_error(dst);
    }
  }
  return {};
}

// Returns the error unchanged unless it shows a full disk, by its error number or by a known
// phrase in its text or any of its causes. A new error then names the folder and keeps the old one
// as its cause.
Error map_disk_full_error(const fs::path& folder, const Error& error) {
  // Our own writes say so by their kind; pip says it only in its output,
  // which is all there is to read of a full disk it met.
  bool full = system_error_number(error) == ENOSPC;
  std::vector<std::string> all{error.text()};
  all.insert(all.end(), error.causes().begin(), error.causes().end());
  for (const auto& l : all) {
    if (l.find("No space left on device") != std::string::npos || l.find("[WinError 112]") != std::string::npos ||
        l.find(std::strerror(ENOSPC)) != std::string::npos)
      full = true;
  }
  if (!full) return error;
  std::string space;
  // If the free space cannot be read, the message simply leaves it out. 5,368,709,120 bytes print
  // as 5.00 GiB.
  if (auto free = free_space(folder)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "，当前可用 %.2f GiB", static_cast<double>(*free) / (1ull << 30));
    space = buf;
  }
  return Error("Python 节点依赖磁盘空间不足。运行库 " + folder.string() + space).because(error);
}

// Collects the matches first and deletes afterwards, so the folder does not change while it is
// listed. With keep 0 every match goes, and a folder that cannot be read removes nothing.
void prune_stale_entries(const fs::path& dir, const std::string& prefix, std::size_t keep) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code t;
    // Links, and entries whose time cannot be read, get the earliest time and so are the first to
    // go.
    auto when = fs::symlink_status(it->path(), t).type() == fs::file_type::symlink
                    ? fs::file_time_type::min()
                    : fs::last_write_time(it->path(), t);
    found.emplace_back(t ? fs::file_time_type::min() : when, it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = keep; i < found.size(); ++i) remove_quietly(found[i].second);
}

}  // namespace tessarix::studio
