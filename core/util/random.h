// Bytes and texts from the system's cryptographic random source (OpenSSL's
// CSPRNG). A failing source stops the program: nothing here may fall back to
// a weaker generator.
//
//   std::string key   = tessarix::util::random_bytes(32);
//   std::string code  = tessarix::util::random_digits(6);     // "042917"
//   std::string name  = tessarix::util::random_alnum(16);     // [A-Za-z0-9]
//   std::string token = tessarix::util::random_token();       // 43 chars
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessarix::util {

void fill_random(void* data, std::size_t size);
std::string random_bytes(std::size_t count);
// Uniform over the alphabet (no modulo bias).
std::string random_alnum(std::size_t length);
std::string random_digits(std::size_t length);
// 32 random bytes as unpadded URL-safe Base64: 43 characters.
std::string random_token();
// Uniform in [0, bound); bound must be above 0.
std::uint64_t random_below(std::uint64_t bound);

}  // namespace tessarix::util
