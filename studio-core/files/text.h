// Small text steps of the runtime and engine code: decoding outside
// programs' output, lines, trimming, case.
#pragma once

#include <string>
#include <string_view>

namespace tessarix::studio {

// `bytes` as UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// Up to the first line feed, without a carriage return before it.
std::string first_line(std::string_view text);
// Without leading and trailing ASCII white space.
std::string trim_text(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace tessarix::studio
