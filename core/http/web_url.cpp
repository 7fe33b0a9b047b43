/*
 * Splits the text of an absolute web address into a WebUrl, writes one back as text, and answers
 * questions about hosts and origins. parse_web_url consumes its input from the left (scheme,
 * credentials, host and port, path, query, fragment) and gives no result as soon as a part cannot
 * be read. Host text goes through read_host, which decodes it, converts it to ASCII and may turn
 * it into an IPv4 address. The loopback and origin checks on address text parse it first, so they
 * judge the normalised form and not the spelling given. The functions share no mutable state.
 */
#include "core/http/web_url.h"

#include "core/http/address_rule.h"
#include "core/http/client.h"
#include "core/text/text.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tessarix::http {
namespace {

// A scheme parse_web_url accepts, with the default port that it leaves out of WebUrl::port. Names
// must be in lower case, since they are compared with a lowered scheme.
struct SpecialScheme {
  std::string_view name;
  std::uint16_t port;
};
constexpr std::array<SpecialScheme, 5> kSpecial = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

// The value of a hexadecimal digit, or -1 for any other character. ipv4_number also uses it for
// decimal and octal, rejecting digits at or above its radix.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes past ASCII can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The "%" is deliberately outside this set and the query set: escapes already in an address stay
// as they are instead of being escaped twice.
bool in_path_set(unsigned char c) {
  return c < 0x20 || c > 0x7e || std::string_view(" \"#<>?`{}").find(static_cast<char>(c)) != std::string_view::npos;
}

bool in_query_set(unsigned char c) {
  return c < 0x20 || c > 0x7e || std::string_view(" \"#<>'").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so a UTF-8 "é" (C3 A9) that the set covers becomes "%C3%A9".
template <class Pred>
std::string encode(std::string_view s, Pred in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Dot segments are recognised in escaped form too, so "/a/%2E%2e/b" resolves just like "/a/../b".
bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits and so reads as 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Past 32 bits it stays too large, without overflowing.
    n = std::min<std::uint64_t>(n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d),
                                std::uint64_t(1) << 33);
  }
  return n;
}

// One trailing dot is dropped, so "8.8.4.4." has four parts.
std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> parts = tessarix::text::split(host, ".");
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::string_view last = labels(host).back();
  return all_digits(last) || (!last.empty() && ipv4_number(last));
}

// A host that ends in a number is an IPv4 address in any of the forms a
// browser reads ("134744072", "0x08080808", "8.8.4.4.", "127.1"), written
// back as four decimal parts; what cannot be one is no host.
std::optional<std::string> read_ipv4(std::string_view host) {
  auto parts = labels(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t address = numbers.back();
  // The last part fills all bytes the earlier ones leave: below 2^32 when alone, below 2^8 as the
  // fourth. For "127.1" the limit is 2^24, and 1 + (127 << 24) gives 127.0.0.1.
  if (address >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// A name with letters beyond ASCII, in its ASCII (punycode) form by the
// IDNA rules browsers follow (UTS #46, non-transitional); text that is
// not UTF-8 is refused by the library.
std::optional<std::string> idna_to_ascii(const std::string& name) {
  char* ascii = nullptr;
  int rc = idn2_to_ascii_8z(name.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || !ascii) {
    // The library allocates the result, so it is released on both paths; on success only after it
    // has been copied.
    idn2_free(ascii);
    return std::nullopt;
  }
  std::string out = ascii;
  idn2_free(ascii);
  return out;
}

// The host as a browser reads it: percent escapes decoded, a name beyond
// ASCII made ASCII, letters in lower case, an IPv4 form normalised.
std::optional<std::string> read_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  // A bracketed host is kept with its brackets and skips the decoding and name checks below; only
  // hexadecimal digits, ":" and "." may stand inside.
  if (raw.front() == '[') {
    if (raw.size() < 3 || raw.back() != ']') return std::nullopt;
    for (char c : raw.substr(1, raw.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    return lower(raw);
  }
  // Decoding comes before every other check, so "%3127.1" is seen as "127.1" and ends up as
  // 127.0.0.1.
  std::string host = percent_decode(raw);
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    auto ascii = idna_to_ascii(host);
    if (!ascii) return std::nullopt;
    host = std::move(*ascii);
  }
  host = lower(host);
  if (host.empty()) return std::nullopt;
  // Checked after decoding and IDNA conversion, since either can produce a delimiter. Decoding
  // runs once only: "a%2541" becomes "a%41" and is refused for its "%".
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos)
      return std::nullopt;
  }
  if (ends_in_number(host)) return read_ipv4(host);
  return host;
}

}  // namespace

// A single pass whose output is not read again: "%2541" gives "%41", not "A".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string t(s);
    // "+" must be replaced before the escapes are decoded, or the plus that "%2B" stands for would
    // turn into a space as well.
    std::replace(t.begin(), t.end(), '+', ' ');
    return percent_decode(t);
  };
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      // Only the first "=" separates, so "a=b=c" gives "a" and "b=c"; a pair without one gets an
      // empty value.
      out.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto one = [](std::string_view s) {
    std::string out;
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
        out += ch;
      } else if (ch == ' ') {
        out += '+';
      } else {
        out += encode(std::string_view(&ch, 1), [](unsigned char) { return true; });
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Even an empty pair writes "=", so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += one(key) + "=" + one(value);
  }
  return out;
}

std::string percent_encode_segment(std::string_view segment) {
  // Escaping "/", "\" and "%" as well keeps the text one segment and lets it decode to what was
  // given: "a/50%" becomes "a%2F50%25".
  return encode(segment, [](unsigned char c) { return in_path_set(c) || c == '/' || c == '%' || c == '\\'; });
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  // Leading and trailing controls and spaces go, tabs and newlines anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::string_view in = input;

  auto colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(in[0])))
    return std::nullopt;
  for (char c : in.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  WebUrl url;
  url.scheme = lower(in.substr(0, colon));
  auto special = std::find_if(kSpecial.begin(), kSpecial.end(),
                              [&](const SpecialScheme& s) { return s.name == url.scheme; });
  if (special == kSpecial.end()) return std::nullopt;
  in.remove_prefix(colon + 1);
  while (!in.empty() && (in.front() == '/' || in.front() == '\\')) in.remove_prefix(1);

  std::string_view authority = in.substr(0, in.find_first_of("/\\?#"));
  in.remove_prefix(authority.size());
  // The last "@" starts the host, while the first ":" before it starts the password. Both
  // credentials are stored as written, without decoding.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    auto c = info.find(':');
    url.username = std::string(info.substr(0, c));
    if (c != std::string_view::npos) url.password = std::string(info.substr(c + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  bool has_port = false;
  // A ":" with a "]" after it belongs to an IPv6 address: "[::1]" has no port, "[::1]:8080" has
  // one.
  if (auto c = authority.rfind(':'); c != std::string_view::npos && authority.find(']', c) == std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    has_port = true;
  }
  auto h = read_host(host);
  if (!h) return std::nullopt;
  url.host = std::move(*h);
  // A ":" with nothing after it is accepted as no port.
  if (has_port && !port.empty()) {
    if (!all_digits(port)) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : port) {
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit keeps n from overflowing however long the text is, and still
      // allows leading zeros.
      if (n > 65535) return std::nullopt;
    }
    if (n != special->port) url.port = static_cast<std::uint16_t>(n);
  }

  std::string_view path = in.substr(0, in.find_first_of("?#"));
  in.remove_prefix(path.size());
  if (!path.empty()) path.remove_prefix(1);  // the leading "/" or "\"
  const std::vector<std::string_view> raw = tessarix::text::split(path, "/\\");
  for (std::size_t i = 0; i < raw.size(); ++i) {
    bool last = i + 1 == raw.size();
    if (is_double_dot(raw[i])) {
      // A ".." at the root has nothing to remove and is ignored, so a path never climbs above its
      // host.
      if (!url.path.empty()) url.path.pop_back();
      // A final dot segment leaves an empty one to keep the trailing slash: "/a/b/.." becomes
      // {"a", ""}, written as "/a/".
      if (last) url.path.emplace_back();
    } else if (is_single_dot(raw[i])) {
      if (last) url.path.emplace_back();
    } else {
      url.path.push_back(encode(raw[i], in_path_set));
    }
  }

  if (!in.empty() && in.front() == '?') {
    // The position of "#" counts the "?" at index 0, hence the minus one: in "?x=1#f" it is 4, and
    // the query is 3 long.
    std::string_view q = in.substr(1, in.find('#') == std::string_view::npos ? std::string_view::npos : in.find('#') - 1);
    url.query = encode(q, in_query_set);
    in.remove_prefix(1 + q.size());
  }
  if (!in.empty() && in.front() == '#') url.fragment = std::string(in.substr(1));
  return url;
}

}  // namespace tessarix::http

namespace tessarix::http {

Result<WebUrl> read_web_url(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url) return Error(std::string(kTextBadUrl));
  return *url;
}

std::string WebUrl::serialize() const {
  std::string out = scheme + "://";
  // An empty password differs from an absent one: it still writes its ":", so "u:@" survives a
  // round trip.
  if (!username.empty() || password) {
    out += username;
    if (password) out += ":" + *password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  for (const auto& segment : path) out += "/" + segment;
  if (path.empty()) out += "/";
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Brackets are removed first because WebUrl::host keeps them on an IPv6 address.
bool is_loopback_host(std::string_view raw) {
  std::string host(raw);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return iequals(host, "localhost") || loopback_address(host);
}

// Compares the scheme exactly, relying on the lower case parse_web_url stores; ws and wss do not
// qualify, even on loopback.
bool is_https_or_loopback(const WebUrl& url) {
  return url.scheme == "https" || (url.scheme == "http" && is_loopback_host(url.host));
}

bool is_https_or_loopback(std::string_view url) {
  auto parsed = parse_web_url(url);
  return parsed && is_https_or_loopback(*parsed);
}

std::optional<std::string> web_origin(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed) return std::nullopt;
  return parsed->scheme + "://" + parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
}

}  // namespace tessarix::http
