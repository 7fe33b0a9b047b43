/*
 * Judges a media URL from its text alone and answers with ok or a fixed error text.
 * check_media_url trims the input, splits off scheme, authority, host and port by hand, then
 * applies the rules in order: loopback exception, https, port, address literal. The first rule
 * broken decides the text. A host name passes without being resolved, so its addresses have to be
 * judged when connecting.
 */
#include "core/http/media_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "core/http/web_url.h"

namespace tessarix::http {

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// inet_pton takes an IPv6 literal without brackets, so the caller strips them first.
bool literal_address(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

Status check_media_url(std::string_view url, bool allow_loopback) {
  std::string u(trim(url));
  auto sep = u.find("://");
  if (sep == std::string::npos) return Error("invalid media address");
  std::string scheme = lower(u.substr(0, sep));
  std::string rest = u.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // Searches the authority alone, so an '@' in a path or query is fine.
  if (authority.find('@') != std::string::npos) return Error("invalid media address");
  std::string host = authority;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return Error("invalid media address");
    std::string after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return Error("invalid media address");
    if (!after.empty()) port = after.substr(1);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return Error("invalid media address");
  if (is_loopback_host(host) && allow_loopback) {
    if (scheme != "http" && scheme != "https") return Error("media address must use https");
    return ok_status();
  }
  if (scheme != "https") return Error("media address must use https");
  // Another port could reach a service that only looks like a web server.
  if (!port.empty() && port != "443") return Error("media address must use the https port");
  if (literal_address(host) && !public_address(host)) return Error("media host is not a public address");
  return ok_status();
}

}  // namespace tessarix::http
