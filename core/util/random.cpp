/*
 * Draws everything from OpenSSL's RAND_bytes through fill_random, which aborts on failure, so
 * callers get no error to handle. Random texts pick each character with random_below, and tokens
 * encode raw bytes.
 */
#include "core/util/random.h"

#include <openssl/rand.h>

#include <climits>

#include "core/result.h"
#include "core/util/base64.h"

namespace tessarix::util {

void fill_random(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    // RAND_bytes takes its length as an int, so larger requests are split.
    int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    TX_CHECK(RAND_bytes(p, chunk) == 1, "the system's random source failed");
    p += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  fill_random(out.data(), count);
  return out;
}

std::uint64_t random_below(std::uint64_t bound) {
  TX_CHECK(bound > 0, "random_below(0)");
  // Rejects the top partial block so every value is equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    std::uint64_t v = 0;
    fill_random(&v, sizeof v);
    // With bound 10, 2^64 leaves a remainder of 6, so the six highest values are drawn again;
    // otherwise digits 0 to 5 would come up slightly more often.
    if (v <= limit) return v % bound;
  }
}

namespace {
std::string random_from(std::string_view alphabet, std::size_t length) {
  std::string out(length, '\0');
  for (auto& c : out) c = alphabet[random_below(alphabet.size())];
  return out;
}
}  // namespace

std::string random_alnum(std::size_t length) {
  return random_from("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", length);
}

std::string random_digits(std::size_t length) { return random_from("0123456789", length); }

std::string random_token() { return base64_encode(random_bytes(32), kBase64UrlUnpadded); }

}  // namespace tessarix::util
