// Unsigned counts read from text and added up, where a value from outside
// (a header, a file name, a peer's sizes) may be as large as it likes.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tessarix::util {

// a + b, or the largest value where the sum would not fit: a total of
// sizes that only has to say "too much".
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

// The value of `s` when it is only ASCII digits (no sign, no space) and
// fits in 64 bits; none for an empty text, any other byte or an overflow.
constexpr std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace tessarix::util
