/*
 * Makes version 4 UUID text from 16 random bytes, and checks whether a text has the UUID shape.
 * The check looks at length, hyphens and hex digits only, so other versions pass too.
 */
#include "core/util/uuid.h"

#include <cstdint>

#include "core/util/random.h"
#include "core/util/sha256.h"

namespace tessarix::util {

std::string uuid_v4() {
  std::uint8_t b[16];
  fill_random(b, sizeof b);
  // The high four bits become the version: ab turns into 4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become binary 10: ff turns into bf.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = to_hex(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tessarix::util
