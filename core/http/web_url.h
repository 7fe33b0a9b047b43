// Absolute web addresses as a browser reads them: scheme and host in lower
// case, a default port dropped, "\" read as "/", dot segments resolved and
// the path percent-encoded, a host beyond ASCII in its IDNA form and an
// IPv4 host in any numeric form written as four decimal parts. Only the
// special schemes (http, https, ws, wss, ftp) are read; anything else is
// refused.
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

#include "core/result.h"

namespace tessarix::http {

struct WebUrl {
  std::string scheme;
  std::string username;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::vector<std::string> path;      // percent-encoded segments, without the leading "/"
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  // The address as text: scheme, "//", credentials, host, port, "/" and the
  // path, then "?query" and "#fragment" when present.
  std::string serialize() const;
};

std::optional<WebUrl> parse_web_url(std::string_view text);
// The same, failing with "invalid URL".
Result<WebUrl> read_web_url(std::string_view text);

// "%XX" escapes decoded; a "%" not followed by two hexadecimal digits stays.
std::string percent_decode(std::string_view text);
// application/x-www-form-urlencoded pairs: split at "&", empty pairs
// skipped, "+" read as a space, escapes decoded.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);
// application/x-www-form-urlencoded text of the pairs, in their order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// One path segment, encoded with the path set plus "/", "%" and "\".
std::string percent_encode_segment(std::string_view segment);

// A host of the loopback interface: "localhost", 127.0.0.0/8 or ::1 (with
// or without the brackets of a URL).
bool is_loopback_host(std::string_view host);
// https anywhere, or plain http to a loopback host (the test peers).
bool is_https_or_loopback(const WebUrl& url);
// The same of an address as text; false when it is no web address.
bool is_https_or_loopback(std::string_view url);

// "scheme://host[:port]" of an address, as a browser compares origins; none
// when it is no web address.
std::optional<std::string> web_origin(std::string_view url);

}  // namespace tessarix::http
