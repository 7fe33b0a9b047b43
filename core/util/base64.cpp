/*
 * Converts between bytes and Base64 by shifting bits through an integer, 24 at a time when
 * encoding and six at a time when decoding. The form picks the alphabet and the padding rule for
 * both directions.
 */
#include "core/util/base64.h"

#include <array>
#include <cstdint>

namespace tessarix::util {

namespace {
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int, 256> reverse_table(std::string_view alphabet) {
  std::array<int, 256> t{};
  // 0 is the value of 'A', so bytes outside the alphabet need a mark of their own.
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}
}  // namespace

std::string base64_encode(std::string_view bytes, Base64Form form) {
  const std::string_view a = form.url_safe ? kUrl : kStd;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char so that bytes from 0x80 up are not sign-extended into their
  // neighbours' bits.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the last four bits being zero: "M" gives "TQ==". Two bytes fill
  // three, with two zero bits: "Ma" gives "TWE=".
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (form.padded) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    if (form.padded) out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text, Base64Form form) {
  static const auto kStdRev = reverse_table(kStd);
  static const auto kUrlRev = reverse_table(kUrl);
  const auto& rev = form.url_safe ? kUrlRev : kStdRev;
  auto bad = [] { return Error("invalid base64"); };

  if (form.padded) {
    if (text.size() % 4 != 0) return bad();
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // At most two '=' are removed; a third stays in the text and fails the table lookup.
    text.remove_suffix(pad);
    if (pad != 0 && text.size() % 4 != 4 - pad) return bad();
  } else if (text.size() % 4 == 1) {
    // A single character left over carries six bits, too few for a byte.
    return bad();
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return bad();
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Over four characters the pending bits run 6, 4, 2, 0, so three bytes come out. Older bits
    // shifted off the top of acc have already been written.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return bad();
  return out;
}

}  // namespace tessarix::util
