/*
 * Thin wrappers over the core JSON and text helpers that return owned strings, plus a first-line
 * cut.
 */
#include "studio-core/files/text.h"

#include "core/json/value.h"
#include "core/text/text.h"
#include "studio-core/files/paths.h"

namespace tessarix::studio {

std::string decode_utf8_lossy(std::string_view bytes) { return json::to_utf8_lossy(bytes); }

std::string first_line(std::string_view text) {
  // Without a "\n" find gives npos and substr keeps everything; "a\r\nb" ends up as "a".
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::string trim_text(std::string_view s) { return std::string(text::trim(s)); }

std::string ascii_lower(std::string_view s) { return text::ascii_lower(s); }

}  // namespace tessarix::studio
