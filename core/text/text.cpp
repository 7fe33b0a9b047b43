/*
 * Decodes UTF-8 one code point at a time and builds Unicode trimming and an ideograph search on
 * that. The trim walks forward from the front, then backward from the end by guessing where the
 * last code point starts and decoding it again as proof.
 */
#include "core/text/text.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "core/json/value.h"

namespace tessarix::text {
namespace {

// The start of the last code point before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Needs end above 0. Steps back over at most three continuation bytes, the most a UTF-8 sequence
  // has.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

std::optional<std::pair<char32_t, std::size_t>> code_point_at(std::string_view s, std::size_t i) {
  if (i < s.size() && static_cast<std::uint8_t>(s[i]) < 0x80) return std::pair{char32_t(s[i]), std::size_t{1}};
  std::size_t n = json::utf8_sequence_length(s, i);
  if (n == 0) return std::nullopt;
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  // Keeps the payload bits of the lead byte; each later byte adds six. E3 80 80 gives 3, then
  // 0xC0, then 0x3000.
  char32_t cp = n == 1 ? byte(0) : n == 2 ? byte(0) & 0x1F : n == 3 ? byte(0) & 0x0F : byte(0) & 0x07;
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  return std::pair{cp, n};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto cp = code_point_at(s, begin);
    if (!cp || !is_unicode_space(cp->first)) break;
    begin += cp->second;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = previous_start(s, end);
    auto cp = code_point_at(s, start);
    // The code point must end exactly at `end`: in a space followed by a stray 0x80, the space is
    // found but is one byte short, so the trim stops.
    if (!cp || start + cp->second != end || !is_unicode_space(cp->first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool has_cjk_ideograph(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto cp = code_point_at(s, i);
    if (!cp) {
      ++i;
      continue;
    }
    if (cp->first >= 0x4E00 && cp->first <= 0x9FFF) return true;
    i += cp->second;
  }
  return false;
}

}  // namespace tessarix::text
