#include "studio-core/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "core/fs/atomic_write.h"
#include "core/util/uuid.h"

namespace tessarix::studio {
namespace {

constexpr size_t kBlock = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Error system_error(const std::error_code& ec, const fs::path& path) {
  return Error(ec.message()).because(path.string());
}

Error errno_error(const fs::path& path) {
  return Error(std::strerror(errno)).because(path.string());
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
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error(dir);
  if (::fsync(fd.get()) != 0) return errno_error(dir);
  if (fd.close() != 0) return errno_error(dir);
  return {};
}

Status create_dirs(const fs::path& dir) {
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
    TX_TRY(sync_dir(parent.empty() ? fs::path(".") : parent));
  }
  return {};
}

Result<std::uint64_t> free_space(const fs::path& dir) {
  std::error_code ec;
  auto info = fs::space(dir, ec);
  if (ec) return system_error(ec, dir);
  return static_cast<std::uint64_t>(info.available);
}

Result<util::FileDigest> copy_hashing(const fs::path& source, const fs::path& temp) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno_error(source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno_error(source);
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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
  std::vector<char> buf(kBlock);
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(source);
    if (n == 0) break;
    hash.update(buf.data(), static_cast<size_t>(n));
    if (!write_all(out.get(), buf.data(), static_cast<size_t>(n))) return errno_error(temp);
    total += static_cast<std::uint64_t>(n);
  }
  // Flushed through the handle that wrote it: the source's mode may not
  // allow opening the copy for writing again.
  if (::fsync(out.get()) != 0) return errno_error(temp);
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
Status write_file_durably(const fs::path& target, std::string_view bytes) {
  tessarix::fs::AtomicWriteOptions options;
  options.temp_prefix = "";
  options.temp_suffix = [] { return util::uuid_v4() + ".part"; };
  options.mode = 0644;
  return tessarix::fs::write_atomic(target, bytes, options);
}

}  // namespace tessarix::studio
