/*
 * Wraps an OpenSSL digest context as a reusable hasher and builds the text and file helpers on it.
 * Failures inside OpenSSL abort the program, while file trouble comes back as an Error with an
 * optional step and error number. Files are read in chunks, so their size does not decide the
 * memory used.
 */
#include "core/util/sha256.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/errors/system_error.h"

namespace tessarix::util {

namespace {

// Fetched once: a digest named at each start is looked up again each time,
// which costs more than hashing a short text.
const EVP_MD* sha256_method() {
  // Kept for the life of the process; if the fetch fails, the built-in method is used instead.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method != nullptr ? method : EVP_sha256();
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    TX_CHECK(ctx != nullptr, "EVP_MD_CTX_new");
    reset();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void reset() { TX_CHECK(EVP_DigestInit_ex2(ctx, sha256_method(), nullptr) == 1, "sha256 init"); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;
// A moved-from hasher has a null impl_ and must be assigned a new one before it hashes again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  // An empty string_view may hold a null pointer, which therefore never reaches OpenSSL.
  if (size == 0) return;
  TX_CHECK(EVP_DigestUpdate(impl_->ctx, data, size) == 1, "sha256 update");
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Sha256::Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  TX_CHECK(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) == 1 && len == out.size(),
           "sha256 final");
  // A finalized context takes no more data until it is initialized again.
  impl_->reset();
  return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string to_hex(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

Result<FileDigest> sha256_file(const std::filesystem::path& path, FileHashFailure* failure) {
  int fd = -1;
  // Every failure after the open leaves through here, so the descriptor is closed once. The chain
  // reads: could not read file, the path, the cause.
  auto fail = [&](FileHashFailure::Step step, int err, Error cause) {
    if (fd >= 0) ::close(fd);
    if (failure != nullptr) *failure = {step, err};
    return Error("could not read file").because(path.string()).because(std::move(cause));
  };
  auto failed = [&](FileHashFailure::Step step) {
    // Saved first, because the close and the string building that follow may change errno.
    const int err = errno;
    return fail(step, err, system_error(err));
  };
  // Opened without blocking and hashed only when the descriptor is a
  // regular file: a FIFO or device here would wait, or read, for ever.
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(FileHashFailure::Step::kOpen);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(FileHashFailure::Step::kOpen);
  if (!S_ISREG(st.st_mode))
    return fail(FileHashFailure::Step::kNotRegularFile, S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                Error(kNotARegularFileText));
  // Only the bytes it had when opened: a file that keeps growing still ends.
  const auto limit = static_cast<std::uint64_t>(st.st_size);
  Sha256 h;
  FileDigest d;
  std::vector<char> buf(1 << 20);
  while (d.size < limit) {
    // For a 1.5 MiB file the first read asks for 1 MiB and the next for at most what remains.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - d.size));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(FileHashFailure::Step::kRead);
    // The file shrank while being read; d.size then counts the bytes really hashed, not the size
    // seen at open.
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
    d.size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  d.hex = h.finish_hex();
  return d;
}

}  // namespace tessarix::util
