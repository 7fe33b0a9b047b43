// Absolute web addresses as a browser reads them: scheme and host in lower
// case, a default port dropped, "\" read as "/", dot segments resolved and
// the path percent-encoded. Only the special schemes (http, https, ws, wss,
// ftp) are read; anything else is refused, as are hosts that are not plain
// ASCII.
//
//   auto u = parse_web_url("HTTPS://Example.com:443/a/./b?x=1#f");
//   // u->scheme == "https", u->host == "example.com", !u->port,
//   // u->path == {"a", "b"}, u->query == "x=1", u->fragment == "f"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarix::studio {

struct WebUrl {
  std::string scheme;
  std::string username;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::vector<std::string> path;      // percent-encoded segments, without the leading "/"
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;
};

std::optional<WebUrl> parse_web_url(std::string_view text);

// "%XX" escapes decoded; a "%" not followed by two hexadecimal digits stays.
std::string percent_decode(std::string_view text);
// application/x-www-form-urlencoded pairs: split at "&", empty pairs
// skipped, "+" read as a space, escapes decoded.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);
// One path segment, encoded with the path set plus "/", "%" and "\".
std::string percent_encode_segment(std::string_view segment);

bool is_valid_utf8(std::string_view text);

}  // namespace tessarix::studio
