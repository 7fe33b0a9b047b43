#include "studio-core/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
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

TempFile::~TempFile() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return system_error(ec, dir);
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
  TempFile guard(temp);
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
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno_error(temp);
  if (out.close() != 0) return errno_error(temp);
  guard.release();
  return util::FileDigest{hash.finish_hex(), total};
}

Status commit_file(const fs::path& temp, const fs::path& target) {
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno_error(temp);
    if (::fsync(fd.get()) != 0) return errno_error(temp);
    if (fd.close() != 0) return errno_error(temp);
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) return system_error(ec, target);
  // The rename is durable only once the folder itself is flushed.
  Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Status write_file_durably(const fs::path& target, std::string_view bytes) {
  tessarix::fs::AtomicWriteOptions options;
  options.temp_prefix = "";
  options.temp_suffix = [] { return util::uuid_v4() + ".part"; };
  options.mode = 0644;
  return tessarix::fs::write_atomic(target, bytes, options);
}

}  // namespace tessarix::studio
