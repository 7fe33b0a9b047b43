// Base64 (RFC 4648), standard or URL-safe alphabet. Decoding is strict: no
// white space, padding exactly as the alphabet's form asks, no stray bits.
//
//   std::string b = tessarix::util::base64_encode(bytes);
//   auto raw = tessarix::util::base64_decode(b);           // Result<string>
//   auto t = tessarix::util::base64_encode(bytes, tessarix::util::kBase64UrlUnpadded);
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tessarix::util {

struct Base64Form {
  bool url_safe = false;  // "-_" in place of "+/"
  bool padded = true;     // "=" to a multiple of four
};
inline constexpr Base64Form kBase64Standard{false, true};
inline constexpr Base64Form kBase64UrlUnpadded{true, false};

std::string base64_encode(std::string_view bytes, Base64Form form = kBase64Standard);
// Fails with "invalid base64".
Result<std::string> base64_decode(std::string_view text, Base64Form form = kBase64Standard);

}  // namespace tessarix::util
