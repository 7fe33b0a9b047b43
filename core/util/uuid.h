// Random (version 4) UUIDs as 36-character lower-case text,
// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
//
//   std::string id = tessarix::util::uuid_v4();
#pragma once

#include <string>
#include <string_view>

namespace tessarix::util {

std::string uuid_v4();
// True for any hyphenated 8-4-4-4-12 hex UUID text (either letter case).
bool is_uuid_text(std::string_view text);

}  // namespace tessarix::util
