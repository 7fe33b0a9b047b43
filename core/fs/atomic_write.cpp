/*
 * Writes a whole file under a temporary name and then moves it to its final name in one step. The
 * public writers all end in write_through_temp and differ in their options, in how they report
 * errors and in whether an existing target may be replaced. The order is fixed: write, sync,
 * close, rename, then sync the folder. A TempFile owns the descriptor and the temporary name until
 * each is given up.
 */
#include "core/fs/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/errors/kinds.h"
#include "core/util/random.h"

namespace tessarix::fs {

namespace fsys = std::filesystem;

std::string system_error_text(std::string_view op, const fsys::path& path, int err) {
  std::string out(op);
  out += ' ';
  out += path.string();
  out += ": ";
  out += std::strerror(err);
  return out;
}

// Each pass drops what was accepted: if 4 of 10 bytes go out, the next write gets the remaining 6.
// Empty input returns 0 without any write.
int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this exit, a write that keeps accepting nothing would loop forever.
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Error system_failure(std::string_view op, const fsys::path& path, int err) {
  return Error(system_error_text(op, path, err)).with_kind(system_kind(err));
}

AtomicWriteOptions desktop_write_options() { return AtomicWriteOptions{}; }

// Flush and the attempt limit keep their defaults, so these files are synced together with their
// folder.
AtomicWriteOptions agent_write_options() {
  AtomicWriteOptions o;
  o.temp_prefix = ".agent-";
  o.temp_suffix = [] { return std::to_string(util::random_below(4294967296ULL)); };
  o.mode = 0600;
  return o;
}

namespace {

enum class Replace { yes, no };

// Closes a descriptor on every path out; the temporary name is removed
// unless the rename consumed it.
struct TempFile {
  int fd = -1;
  fsys::path path;
  bool renamed = false;
  // Runs after the return value is built, so this close and unlink cannot disturb the errno
  // already put in an error. An empty path means no file was created.
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !renamed) ::unlink(path.c_str());
  }
};


Status write_all(int fd, std::string_view bytes, const fsys::path& path) {
  if (int err = write_fully(fd, bytes)) return system_failure("write", path, err);
  return ok_status();
}

Status sync_directory(const fsys::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_failure("open", dir, errno);
  int rc = ::fsync(fd);
  // Saved first because the close below may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return system_failure("sync", dir, err);
  return ok_status();
}

// Returns true when the target was written, false only for Replace::no
// when the target already existed.
Result<bool> write_through_temp(const fsys::path& target, std::string_view bytes,
                                const AtomicWriteOptions& options, Replace replace) {
  // A bare name such as "state.json" passes and is placed in the current directory; "/d/" does
  // not, as it has no file name.
  TX_CHECK(!target.empty() && target.has_filename() && target != target.root_path(),
           "private file has a directory");
  std::error_code ec;
  // A fixed absolute directory keeps the temporary file and the rename in
  // one place even if the working directory changes meanwhile.
  const fsys::path dir = fsys::absolute(target.parent_path().empty() ? "." : target.parent_path(), ec);
  if (ec) return system_failure("resolve", target.parent_path(), ec.value());
  const fsys::path final_path = dir / target.filename();

  TempFile tmp;
  for (int attempt = 0;; ++attempt) {
    // An interrupted open uses up an attempt just as a taken name does. This error has no kind,
    // since no single system error stands behind it.
    if (attempt >= options.max_name_attempts) {
      return Error("create temporary file in " + dir.string() + ": no free name");
    }
    std::string suffix = options.temp_suffix ? options.temp_suffix() : util::random_alnum(6);
    fsys::path candidate = dir / (options.temp_prefix + suffix);
    // O_EXCL makes the open fail on an existing name, even a symbolic link, so the file is new.
    // The process umask can still remove bits from the mode.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
    if (fd >= 0) {
      // The path is recorded only after a successful open, so cleanup cannot delete a file that
      // another writer created.
      tmp.fd = fd;
      tmp.path = std::move(candidate);
      break;
    }
    if (errno == EEXIST || errno == EINTR) continue;
    return system_failure("open", candidate, errno);
  }

  TX_TRY(write_all(tmp.fd, bytes, tmp.path));
  // The sync comes before the rename; otherwise a power cut could leave the final name pointing at
  // incomplete data.
  if (options.flush != AtomicWriteOptions::Flush::none && ::fsync(tmp.fd) != 0)
    return system_failure("sync", tmp.path, errno);
  int fd = tmp.fd;
  // Cleared before the close so that the destructor cannot close the same number again, which
  // another thread may have been given by then.
  tmp.fd = -1;
  // Some file systems report a delayed write error only here, so the result is checked before the
  // target is touched.
  if (::close(fd) != 0) return system_failure("close", tmp.path, errno);

  if (options.before_rename) options.before_rename();

  if (replace == Replace::yes) {
    if (::rename(tmp.path.c_str(), final_path.c_str()) != 0) return system_failure("rename", tmp.path, errno);
  } else if (::renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
    // The existing target is an answer, not an error. renamed is still false, so the destructor
    // removes the temporary file.
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return system_failure("rename", tmp.path, errno);
    // File systems without no-replace renames: a hard link fails the same way.
    if (::link(tmp.path.c_str(), final_path.c_str()) != 0) {
      if (errno == EEXIST) return false;
      return system_failure("link", tmp.path, errno);
    }
    ::unlink(tmp.path.c_str());
  }
  // The temporary name is gone by now, through the rename or the unlink, and the destructor must
  // leave it alone.
  tmp.renamed = true;
  // The rename itself must reach the disk, or a crash could bring back the
  // old content after we reported success.
  if (options.flush == AtomicWriteOptions::Flush::file_and_folder) TX_TRY(sync_directory(dir));
  return true;
}

}  // namespace

Status write_atomic(const fsys::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  // With Replace::yes a successful result is always true, so only the error is passed on.
  auto r = write_through_temp(target, bytes, options, Replace::yes);
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

Status write_file_atomic(const fsys::path& target, std::string_view bytes) {
  return write_file_atomic(target, bytes, desktop_write_options());
}

Status write_file_atomic(const fsys::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  auto s = write_atomic(target, bytes, options);
  if (!s.ok()) return Error(std::string(kDesktopWriteFailedText)).because(s.error());
  return ok_status();
}

Status write_file_atomic_agent(const fsys::path& target, std::string_view bytes) {
  return write_atomic(target, bytes, agent_write_options());
}

// The kernel checks for the target and creates the name in one step, so when several callers race
// for a free name, only one of them gets true.
Result<bool> create_file_atomic(const fsys::path& target, std::string_view bytes,
                                const AtomicWriteOptions& options) {
  return write_through_temp(target, bytes, options, Replace::no);
}

}  // namespace tessarix::fs
