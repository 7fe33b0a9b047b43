// Small text steps of the runtime code: outside programs' output read as
// UTF-8 with bad bytes replaced, lines and trimming.
#pragma once

#include <string>
#include <string_view>

namespace tessarix::studio {

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Up to the first line feed, without a carriage return before it.
std::string first_line(std::string_view text);
// Without leading and trailing ASCII white space.
std::string trim_text(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace tessarix::studio
