/*
 * Reduces an address to one comparable text form and supplies the UTF-8 and white-space tests this
 * needs. normalize_api_url works in stages and returns none at the first fault: it trims, scans
 * the characters, splits off the scheme, parses host and port, applies the loopback rule, then
 * rebuilds the text from the parsed parts. decode_utf8 serves both that scan and valid_utf8. The
 * functions keep no state, so they can be called in any order.
 */
#include "src/wire/url.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include "core/text/text.h"

namespace tessarix::wire {
namespace {

// Decodes one UTF-8 code point at `i`; returns its length, 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length; a stray continuation byte gives 0. For E3 80
  // 80, 0xe3 >> 4 is 14, so the length is 3, and the payloads 3, 0 and 0 join to 0x3000.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  return len;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace

std::optional<std::string> clean_origin(std::string_view text) {
  // White space goes first, since a trailing space would hide the slashes from the loop. Scheme
  // and host are not judged here.
  std::string_view t = trim_space(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty() || t == "https:") return std::nullopt;
  return std::string(t);
}

std::string_view trim_space(std::string_view s) { return text::trim_unicode_space(s); }

bool is_blank(std::string_view text) { return trim_space(text).empty(); }

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    // decode_utf8 checks bit patterns, not the value, so surrogates (ED A0 80 gives 0xd800) and
    // values above 0x10ffff are refused here.
    if (len == 0 || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> normalize_api_url(std::string_view raw, bool loopback_only) {
  std::string_view text = trim_space(raw);
  // Counted in bytes after trimming, so surrounding white space does not use up the limit.
  if (text.size() > 255) return std::nullopt;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) return std::nullopt;
    if (text::is_unicode_space(cp) || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == '\\') {
      return std::nullopt;
    }
    i += len;
  }
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, sep)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    scheme.push_back(c);
  }
  std::string_view rest = text.substr(sep + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // One final slash is allowed: "h.com/" passes, "h.com//" and "h.com/api" do not.
  if (slash != std::string_view::npos && slash + 1 != rest.size()) return std::nullopt;
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (scheme != "http" && scheme != "https") return std::nullopt;

  std::string host;
  std::string_view port_text;
  bool has_port = false;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string literal(authority.substr(1, close - 1));
    std::array<unsigned char, 16> addr{};
    if (inet_pton(AF_INET6, literal.c_str(), addr.data()) != 1) return std::nullopt;
    // Writing the parsed bytes back gives one spelling per address: "[0:0:0:0:0:0:0:1]" becomes
    // "::1", the form is_loopback_host compares with.
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (!inet_ntop(AF_INET6, addr.data(), out.data(), out.size())) return std::nullopt;
    host = out.data();
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // An IPv6 address without brackets fails below, because the part before its last colon still
    // holds a colon.
    std::size_t colon = authority.rfind(':');
    std::string_view name = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
      if (!ok) return std::nullopt;
      host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  std::optional<std::uint32_t> port;
  // A colon with nothing after it counts as no port.
  if (has_port && !port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested at each digit, so value never exceeds 655359 and cannot overflow however long the
      // text is.
      if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    port = value;
  }
  bool loopback = is_loopback_host(host);
  if (loopback_only && !loopback) return std::nullopt;
  if (scheme == "http" && !loopback) return std::nullopt;
  if (host == "localhost") host = "127.0.0.1";

  std::uint32_t default_port = scheme == "https" ? 443 : 80;
  std::string out = scheme + "://";
  // Only an IPv6 host holds a colon, and it needs its brackets back.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port && *port != default_port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace tessarix::wire
