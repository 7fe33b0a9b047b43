// Platform and ComfyUI addresses, and the white-space rule of the owner's
// typed texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarix::wire {

// Trims Unicode white space (the ideographic and no-break spaces included)
// at both ends of UTF-8 text.
std::string_view trim_space(std::string_view text);
bool is_blank(std::string_view text);
bool valid_utf8(std::string_view text);

// The origin of an address ("https://host[:port]"), or none. Only https, or
// http on a loopback host; with `loopback_only`, loopback hosts only. No
// credentials, query, fragment or path; "localhost" becomes 127.0.0.1 and a
// default port is dropped, so equal addresses compare equal as text.
std::optional<std::string> normalize_api_url(std::string_view text, bool loopback_only);

// An origin candidate as every origin choice cleans it: white space trimmed,
// final slashes removed; none when nothing, or only "https:" (what is left
// of a bare "https://"), remains.
std::optional<std::string> clean_origin(std::string_view text);

inline constexpr std::string_view kDefaultComfyUrl = "http://127.0.0.1:8188";

}  // namespace tessarix::wire
