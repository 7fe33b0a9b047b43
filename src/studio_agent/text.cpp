/*
 * Trims, shortens and classifies text for the assistant's tools; trim returns a view into its
 * input, while first_chars returns a copy.
 */
#include "src/studio_agent/text.h"

#include <cctype>

#include "core/json/value.h"
#include "core/text/text.h"
#include "core/util/uuid.h"

namespace tessarix::studio_agent {

std::string_view trim(std::string_view text) { return tessarix::text::trim_unicode_space(text); }
bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    std::size_t len = json::utf8_sequence_length(text, i);
    // Moves by a whole sequence, 3 bytes for a Chinese character, so the cut never splits one. A
    // length of 0 moves one byte, which keeps the loop advancing.
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}

bool is_uuid_any_form(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
  }
  // Two braces around the 36 characters of the hyphenated form make 38.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return util::is_uuid_text(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn)
    return util::is_uuid_text(text.substr(kUrn.size()));
  return util::is_uuid_text(text);
}

}  // namespace tessarix::studio_agent
