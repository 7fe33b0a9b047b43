// Plain text steps on bytes and UTF-8: trimming, blank tests, ASCII case.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarix::text {

// The C locale's white space.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

// `s` without leading and trailing bytes from `chars`.
constexpr std::string_view trim(std::string_view s, std::string_view chars = kAsciiSpace) {
  const std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// Equal ignoring ASCII case.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The pieces of `s` between bytes of `separators`, empty ones kept: "a..b"
// split at "." is "a", "", "b"; an empty text is one empty piece.
inline std::vector<std::string_view> split(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = s.find_first_of(separators);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Which letters a hexadecimal text may use.
enum class HexLetters { lower, any };

// Every byte of `s` is a hexadecimal digit, its letters lower case unless
// `letters` is any; an empty text is not one.
constexpr bool is_hex(std::string_view s, HexLetters letters = HexLetters::lower) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = letters == HexLetters::any && c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

// A SHA-256 digest as stored here: 64 lower-case hexadecimal digits.
constexpr bool is_sha256_hex(std::string_view s) { return s.size() == 64 && is_hex(s); }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The code point at s[i] and its length; none for an ill-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> code_point_at(std::string_view s, std::size_t i);

// Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// `s` without leading and trailing Unicode white space; an ill-formed
// sequence ends the trim, so it is kept.
std::string_view trim_unicode_space(std::string_view s);

// Whether `s` holds a CJK unified ideograph (U+4E00 to U+9FFF); ill-formed
// bytes are skipped.
bool has_cjk_ideograph(std::string_view s);

}  // namespace tessarix::text
