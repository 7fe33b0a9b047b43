/*
 * Trims Unicode white space and finds CJK ideographs by walking the UTF-8 text code point by code
 * point.
 */
#include "studio-core/local_chat/chat_text.h"

#include <cstdint>
#include <optional>

#include "core/json/value.h"
#include "core/text/text.h"

namespace tessarix::studio {

namespace {

using text::code_point_at;

}  // namespace

std::string_view trim_white_space(std::string_view s) { return text::trim_unicode_space(s); }

bool has_cjk_ideograph(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto cp = code_point_at(text, i);
    if (!cp) {
      // An undecodable byte is skipped alone, so an ideograph after it is still found.
      ++i;
      continue;
    }
    if (cp->first >= 0x4E00 && cp->first <= 0x9FFF) return true;
    i += cp->second;
  }
  return false;
}

}  // namespace tessarix::studio
