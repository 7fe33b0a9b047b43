/*
 * Recognizes PNG and JPEG by their leading bytes and accepts them only if they decode within the
 * pixel limit.
 */
#include "agent/image_check.h"

#include <cstring>

#include "core/image/image.h"

namespace tessarix::agent {

bool image_acceptable(const std::string& bytes) {
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The size test comes first, so memcmp never reads past a short input.
  bool png = bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0;
  bool jpeg = bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xff &&
              static_cast<unsigned char>(bytes[1]) == 0xd8 &&
              static_cast<unsigned char>(bytes[2]) == 0xff;
  if (!png && !jpeg) return true;
  return image::decode_image(bytes, {}, kMaxResultPixels).ok();
}

}  // namespace tessarix::agent
