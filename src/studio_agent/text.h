// Text steps of the assistant: limits count Unicode code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarix::studio_agent {

// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// The first `count` code points of well-formed UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);
// Any of the usual UUID forms: 32 hex digits, hyphenated, in braces, or
// "urn:uuid:" and the hyphenated form.
bool is_uuid_any_form(std::string_view text);

}  // namespace tessarix::studio_agent
