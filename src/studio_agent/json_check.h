// A quick check that a stored text is one well-formed JSON object, for
// answering a long log with its stored texts as they stand: one bad record
// must not make the whole reply unreadable.
#pragma once

#include <string_view>

namespace tessarix::studio_agent {

// RFC 8259 grammar, well-formed UTF-8 inside strings, nesting at most 128
// levels, only white space around the object. Builds nothing.
bool is_json_object_text(std::string_view text);

}  // namespace tessarix::studio_agent
