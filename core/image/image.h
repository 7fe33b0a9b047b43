// Decoding whole PNG, JPEG and WebP images, to prove that a file is the
// image it claims to be and to learn its size.
//
//   auto size = tessarix::image::decode_image(bytes, "png");  // Result<ImageSize>
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace tessarix::image {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// By default images above this many pixels are refused before their pixels
// are decoded.
inline constexpr std::uint64_t kMaxPixels = 16384ull * 16384ull;

// Decodes every pixel. The format comes from the leading bytes; when they
// match none, from `format_hint` ("png", "jpg"/"jpeg", "webp"). Fails with
// the decoder's message for corrupt, cut-off or unsupported data.
Result<ImageSize> decode_image(std::string_view bytes, std::string_view format_hint = {},
                               std::uint64_t max_pixels = kMaxPixels);

}  // namespace tessarix::image
