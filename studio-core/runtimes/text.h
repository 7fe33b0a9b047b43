// Small text steps of the runtime code: lines, trimming, case. Outside
// programs' output is decoded with decode_utf8_lossy (engines/command_runner.h).
#pragma once

#include <string>
#include <string_view>

namespace tessarix::studio {

// Up to the first line feed, without a carriage return before it.
std::string first_line(std::string_view text);
// Without leading and trailing ASCII white space.
std::string trim_text(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace tessarix::studio
