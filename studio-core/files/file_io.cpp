#include "studio-core/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors/system_error.h"
#include "core/fs/atomic_write.h"
#include "core/util/uuid.h"

namespace tessarix::studio {
FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

namespace {

}  // namespace

Error system_error(const std::error_code& ec, const fs::path& path) {
  return tessarix::system_error(ec).because(path.string());
}

Error errno_error(const fs::path& path) { return errno_error(path, errno); }

Error errno_error(const fs::path& path, int err) {
  return tessarix::system_error(err).because(path.string());
}

namespace {

// Temporary paths that a copy of this process is writing right now.
std::mutex live_mu;
std::multiset<std::string>& live_temps() {
  static std::multiset<std::string> live;
  return live;
}

}  // namespace

TempFile::TempFile(fs::path path) : path_(std::move(path)) {
  std::lock_guard lock(live_mu);
  live_temps().insert(path_.native());
}

TempFile::~TempFile() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  release();
}

void TempFile::release() {
  if (path_.empty()) return;
  std::lock_guard lock(live_mu);
  auto it = live_temps().find(path_.native());
  if (it != live_temps().end()) live_temps().erase(it);
  path_.clear();
}

fs::path copy_temp_path(const fs::path& dir) { return dir / ("." + util::uuid_v4() + ".part"); }

namespace {

// What a killed copy leaves: ".<uuid>.part", a file or a copied tree, and
// ".segments-<uuid>", a folder of segments.
bool left_by_a_copy(std::string_view name, fs::file_type type) {
  constexpr std::string_view kPart = ".part", kSegments = ".segments-";
  const bool file = type == fs::file_type::regular, folder = type == fs::file_type::directory;
  if (name.size() == 1 + 36 + kPart.size() && name.front() == '.' && name.ends_with(kPart))
    return (file || folder) && util::is_uuid_text(name.substr(1, 36));
  if (name.size() == kSegments.size() + 36 && name.starts_with(kSegments))
    return folder && util::is_uuid_text(name.substr(kSegments.size()));
  return false;
}

}  // namespace

void clear_interrupted_copies(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    const std::string name = entry.filename().string();
    if (name.empty() || name.front() != '.') continue;
    std::error_code type_ec;
    auto type = fs::symlink_status(entry, type_ec).type();
    if (type_ec || !left_by_a_copy(name, type)) continue;
    {
      std::lock_guard lock(live_mu);
      if (live_temps().count(entry.native()) > 0) continue;
    }
    std::error_code rm;
    fs::remove_all(entry, rm);
  }
}

Status sync_dir(const fs::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error(dir);
  if (::fsync(fd.get()) != 0) return errno_error(dir);
  if (fd.close() != 0) return errno_error(dir);
  return {};
}

namespace {

// Makes `dir` and its missing parents; each new folder's parent goes to
// `changed`, or is flushed at once without it.
Status make_dirs(const fs::path& dir, std::vector<fs::path>* changed) {
  // The missing folders, innermost first.
  std::vector<fs::path> missing;
  fs::path p = dir.lexically_normal();
  if (!p.empty() && p.filename().empty()) p = p.parent_path();
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return errno_error(p);
      }
      break;
    }
    if (errno != ENOENT) return errno_error(p);
    missing.push_back(p);
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno != EEXIST) return errno_error(*it);
      continue;  // made meanwhile by someone else
    }
    fs::path parent = it->parent_path();
    if (parent.empty()) parent = ".";
    if (changed) {
      changed->push_back(std::move(parent));
    } else {
      TX_TRY(sync_dir(parent));
    }
  }
  return {};
}

}  // namespace

Status create_dirs(const fs::path& dir) { return make_dirs(dir, nullptr); }

Status FolderFlush::create_dirs(const fs::path& dir) { return make_dirs(dir, &dirs_); }

Status FolderFlush::rename(const fs::path& from, const fs::path& target) {
  std::error_code ec;
  fs::rename(from, target, ec);
  if (ec) return system_error(ec, target);
  add(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  return {};
}

void FolderFlush::add(const fs::path& dir) { dirs_.push_back(dir.lexically_normal()); }

Status FolderFlush::flush() {
  std::sort(dirs_.begin(), dirs_.end());
  dirs_.erase(std::unique(dirs_.begin(), dirs_.end()), dirs_.end());
  // Innermost first: a new folder's own entries before its entry in its parent.
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) TX_TRY(sync_dir(*it));
  dirs_.clear();
  return {};
}

Result<std::uint64_t> free_space(const fs::path& dir) {
  std::error_code ec;
  auto info = fs::space(dir, ec);
  if (ec) return system_error(ec, dir);
  return static_cast<std::uint64_t>(info.available);
}

namespace {

// Blocks in flight between reading, hashing and writing.
constexpr size_t kCopyBlock = 4 << 20;
constexpr size_t kCopySlots = 8;
// Writeback is waited for this far behind the last byte written.
constexpr off_t kWritebackLag = off_t{256} << 20;

// Passes blocks from the reader to the hasher to the writer, and empty ones
// back to the reader. Each stage counts the blocks it has finished.
struct CopyRing {
  std::mutex mu;
  std::condition_variable cv;
  // Allocated by the reader on first use and left uninitialised: a small
  // file costs one block's pages it touches, not 32 MiB cleared up front.
  std::array<std::unique_ptr<char[]>, kCopySlots> blocks;
  std::array<size_t, kCopySlots> sizes{};
  std::uint64_t read = 0, hashed = 0, written = 0;
  bool read_done = false, hash_done = false;
  bool failed = false;  // a read or a write failed: every stage stops
  int read_errno = 0, write_errno = 0;

  // Waits until `ready` or a failure; false on a failure.
  template <class Ready>
  bool wait(Ready ready) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return failed || ready(); });
    return !failed;
  }
  template <class Change>
  void update(Change change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }
};

void read_blocks(CopyRing& ring, int fd) {
  for (;;) {
    if (!ring.wait([&] { return ring.read - ring.written < kCopySlots; })) return;
    const size_t slot = ring.read % kCopySlots;
    // Published to the other stages by the count update below.
    if (!ring.blocks[slot]) ring.blocks[slot] = std::make_unique_for_overwrite<char[]>(kCopyBlock);
    char* block = ring.blocks[slot].get();
    size_t got = 0;
    int error = 0;
    while (got < kCopyBlock) {
      ssize_t n = ::read(fd, block + got, kCopyBlock - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (error != 0) {
      ring.update([&] { ring.read_errno = error, ring.failed = true; });
      return;
    }
    ring.update([&] {
      if (got > 0) ring.sizes[slot] = got, ++ring.read;
      if (got < kCopyBlock) ring.read_done = true;
    });
    if (got < kCopyBlock) return;
  }
}

// Writeback of each block starts as soon as it is written, so the final
// fsync finds little left to flush; what lies more than kWritebackLag behind
// is waited for, so dirty pages stay few without starving the disk's queue.
void write_blocks(CopyRing& ring, int fd) {
  off_t at = 0, settled = 0;
  for (;;) {
    bool more = false;
    if (!ring.wait([&] { return (more = ring.written < ring.hashed) || ring.hash_done; })) return;
    if (!more) return;  // everything hashed is written
    const size_t slot = ring.written % kCopySlots;
    const size_t size = ring.sizes[slot];
    if (int error = tessarix::fs::write_fully(fd, {ring.blocks[slot].get(), size})) {
      ring.update([&] { ring.write_errno = error, ring.failed = true; });
      return;
    }
    // Hints only: the fsync at the end reports what failed.
    ::sync_file_range(fd, at, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    at += static_cast<off_t>(size);
    if (kWritebackLag > 0 && at - settled > kWritebackLag) {
      const off_t until = at - kWritebackLag;
      ::sync_file_range(fd, settled, until - settled,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      settled = until;
    }
    ring.update([&] { ++ring.written; });
  }
}

// A file that fits in one block is read, hashed and written in turn on the
// calling thread: two threads of its own would cost more than its bytes.
// It reads on to the end, so a file that grows meanwhile is copied whole.
void copy_small(int in, int out, std::size_t size_hint, util::Sha256& hash, std::uint64_t& total, int& read_errno,
                int& write_errno) {
  const std::size_t capacity = std::clamp<std::size_t>(size_hint + 1, 64 << 10, kCopyBlock);
  auto block = std::make_unique_for_overwrite<char[]>(capacity);
  for (;;) {
    ssize_t n = ::read(in, block.get(), capacity);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return void(read_errno = errno);
    if (n == 0) return;
    hash.update(block.get(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
    if (int error = tessarix::fs::write_fully(out, {block.get(), static_cast<std::size_t>(n)}))
      return void(write_errno = error);
  }
}

}  // namespace

Result<util::FileDigest> copy_hashing(const fs::path& source, const fs::path& temp, CopyFlush flush) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno_error(source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno_error(source);
  FileDescriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return errno_error(temp);
  struct Remove {
    const fs::path* p;
    ~Remove() {
      std::error_code ec;
      if (p) fs::remove(*p, ec);
    }
  } guard{&temp};
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  util::Sha256 hash;
  std::uint64_t total = 0;
  int read_errno = 0, write_errno = 0;
  if (st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) < kCopyBlock) {
    copy_small(in.get(), out.get(), static_cast<std::size_t>(st.st_size), hash, total, read_errno, write_errno);
  } else {
    // Reading, hashing and writing overlap, each on its own thread: the
    // source is read once, into blocks of our own, so the bytes written are
    // exactly the bytes hashed even if the source changes meanwhile.
    CopyRing ring;
    std::thread reader([&] { read_blocks(ring, in.get()); });
    std::thread writer([&] { write_blocks(ring, out.get()); });
    for (;;) {
      bool more = false;
      if (!ring.wait([&] { return (more = ring.hashed < ring.read) || ring.read_done; })) break;
      if (!more) break;  // read to the end, all hashed
      const size_t slot = ring.hashed % kCopySlots;
      hash.update(ring.blocks[slot].get(), ring.sizes[slot]);
      total += ring.sizes[slot];
      ring.update([&] { ++ring.hashed; });
    }
    ring.update([&] { ring.hash_done = true; });
    reader.join();
    writer.join();
    read_errno = ring.read_errno;
    write_errno = ring.write_errno;
  }
  if (read_errno != 0) return errno_error(source, read_errno);
  if (write_errno != 0) return errno_error(temp, write_errno);
  // Flushed through the handle that wrote it: the source's mode may not
  // allow opening the copy for writing again.
  if (flush == CopyFlush::flushed && ::fsync(out.get()) != 0) return errno_error(temp);
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno_error(temp);
  if (out.close() != 0) return errno_error(temp);
  guard.p = nullptr;
  return util::FileDigest{hash.finish_hex(), total};
}

Status commit_file(const fs::path& temp, const fs::path& target) {
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) return system_error(ec, target);
  // The rename is durable only once the folder itself is flushed.
  fs::path parent = target.parent_path();
  return sync_dir(parent.empty() ? fs::path(".") : parent);
}
Status write_file_durably(const fs::path& target, std::string_view bytes,
                          tessarix::fs::AtomicWriteOptions::Flush flush) {
  tessarix::fs::AtomicWriteOptions options;
  options.flush = flush;
  options.temp_prefix = "";
  options.temp_suffix = [] { return util::uuid_v4() + ".part"; };
  options.mode = 0644;
  return tessarix::fs::write_atomic(target, bytes, options);
}

}  // namespace tessarix::studio
