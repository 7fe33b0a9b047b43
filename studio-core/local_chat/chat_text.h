// Text steps shared by the local chat and the prompt expansion.
#pragma once

#include <string_view>

namespace tessarix::studio {

// Without leading and trailing Unicode white space (the owner's text may
// end in an ideographic space as easily as in a line feed).
std::string_view trim_white_space(std::string_view text);

// Whether the text holds a CJK unified ideograph (U+4E00 to U+9FFF).
bool has_cjk_ideograph(std::string_view text);

}  // namespace tessarix::studio
