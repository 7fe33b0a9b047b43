// Streaming SHA-256.
//
//   tessarix::util::Sha256 h;
//   h.update(chunk1); h.update(chunk2);
//   std::string hex = h.finish_hex();          // 64 lower-case hex digits
//
//   auto d = tessarix::util::sha256_file(path); // one pass over the file
//   if (d) use(d->hex, d->size);
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tessarix::util {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // Ends the hash; the object starts over afterwards.
  Digest finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex of any bytes.
std::string to_hex(const void* data, std::size_t size);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  return to_hex(bytes.data(), N);
}

std::string sha256_hex(std::string_view bytes);

struct FileDigest {
  std::string hex;
  std::uint64_t size = 0;
};

// Why a path that is no regular file (a FIFO, a device, a folder) is not hashed.
inline constexpr const char* kNotARegularFileText = "not a regular file";

// Why sha256_file refused, for a caller that words the failure itself.
struct FileHashFailure {
  enum class Step { kOpen, kNotRegularFile, kRead };
  Step step = Step::kOpen;
  // The system's error number of the open (its fstat included) or of the
  // read; for a path that is no regular file, EISDIR for a folder and
  // EINVAL for anything else.
  int err = 0;
};

// Hashes the bytes a regular file holds when it is opened, in one read
// pass; anything else is refused without waiting. Fails with "could not
// read file", of the system error's kind where there is one, and says why
// in `failure` when one is given.
Result<FileDigest> sha256_file(const std::filesystem::path& path, FileHashFailure* failure = nullptr);

}  // namespace tessarix::util
