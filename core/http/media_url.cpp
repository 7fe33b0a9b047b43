#include "core/http/media_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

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

bool loopback_host(const std::string& host) {
  if (lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool literal_address(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool loopback_address(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return false;
}

bool literal_public(const std::string& host);

}  // namespace

bool public_address(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xff;
    if (b0 == 0 || b0 == 10 || b0 == 127 || b0 >= 224) return false;
    if (b0 == 169 && b1 == 254) return false;
    if (b0 == 172 && (b1 & 0xf0) == 16) return false;
    if (b0 == 192 && b1 == 168) return false;
    if (b0 == 100 && (b1 & 0xc0) == 64) return false;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_SITELOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a) || IN6_IS_ADDR_V4MAPPED(&a))
      return false;
    if ((a.s6_addr[0] & 0xfe) == 0xfc) return false;  // unique local
    return true;
  }
  return false;
}

namespace {

bool literal_public(const std::string& host) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    return false;
  }
  return public_address(reinterpret_cast<const sockaddr*>(&storage));
}

}  // namespace

Status check_media_url(std::string_view url, bool allow_loopback) {
  std::string u(trim(url));
  auto sep = u.find("://");
  if (sep == std::string::npos) return Error("invalid media address");
  std::string scheme = lower(u.substr(0, sep));
  std::string rest = u.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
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
  if (loopback_host(host) && allow_loopback) {
    if (scheme != "http" && scheme != "https") return Error("media address must use https");
    return ok_status();
  }
  if (scheme != "https") return Error("media address must use https");
  // Another port could reach a service that only looks like a web server.
  if (!port.empty() && port != "443") return Error("media address must use the https port");
  if (literal_address(host) && !literal_public(host)) return Error("media host is not a public address");
  return ok_status();
}

AddressFilter media_address_filter(bool allow_loopback) {
  return [allow_loopback](const sockaddr* address) {
    return public_address(address) || (allow_loopback && loopback_address(address));
  };
}

}  // namespace tessarix::http
