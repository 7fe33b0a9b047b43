#include "core/fs/read_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/fs/atomic_write.h"

namespace tessarix::fs {

namespace {
void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}
}  // namespace

Result<std::optional<std::string>> read_file_prefix(const std::filesystem::path& path, std::size_t limit) {
  const std::string name = path.string();
  // O_NONBLOCK keeps a FIFO in the file's place from blocking the open;
  // it changes nothing for a regular file.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    return system_failure("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return system_failure("open", path, err);
  }
  std::string out;
  out.reserve(std::min<std::size_t>(limit, static_cast<std::size_t>(st.st_size)));
  char buf[65536];
  // Only the part of the buffer a read filled holds file bytes: a small file
  // leaves the rest untouched, and wiping all of it on every read of a
  // polled file would cost more than the read.
  std::size_t filled = 0;
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, filled);
      wipe(out);
      return system_failure("read", path, err);
    }
    if (n == 0) break;
    filled = std::max(filled, static_cast<std::size_t>(n));
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (filled > 0) OPENSSL_cleanse(buf, filled);
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto read = read_file_prefix(path, std::numeric_limits<std::size_t>::max());
  if (!read.ok() || !read->has_value()) return std::nullopt;
  return std::move(**read);
}

ReadAt read_fully_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
  ReadAt r;
  while (r.got < size) {
    ssize_t n = ::pread(fd, out + r.got, size - r.got, static_cast<off_t>(offset + r.got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = errno;
      break;
    }
    if (n == 0) break;
    r.got += static_cast<std::size_t>(n);
  }
  return r;
}

}  // namespace tessarix::fs
