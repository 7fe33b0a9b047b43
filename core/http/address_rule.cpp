#include "core/http/address_rule.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace tessarix::http {

namespace {

enum class Reach { kPublic, kLoopback, kRefused };

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | std::uint32_t(d);
}

struct Block {
  std::uint32_t net;
  int bits;
};

// The IPv4 special-purpose blocks that are not globally reachable, with
// multicast and the reserved block above it (the limited broadcast too).
constexpr Block kRefusedV4[] = {
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},  {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},    {v4(192, 0, 2, 0), 24},   {v4(192, 88, 99, 0), 24},
    {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},   {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 3},
};

Reach judge_v4(std::uint32_t a) {
  if ((a >> 24) == 127) return Reach::kLoopback;
  for (const Block& b : kRefusedV4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - b.bits);
    if ((a & mask) == b.net) return Reach::kRefused;
  }
  return Reach::kPublic;
}

std::uint32_t v4_at(const std::uint8_t* b) {
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | std::uint32_t(b[3]);
}

bool zeros(const std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

Reach judge_v6(const std::uint8_t* b) {
  if (zeros(b, 15) && b[15] == 1) return Reach::kLoopback;
  // IPv4 carried in IPv6 reaches whatever a translator or relay makes of
  // it, so none is public. A mapped loopback address is this machine's own
  // loopback all the same.
  if (zeros(b, 10) && b[10] == 0xff && b[11] == 0xff)
    return judge_v4(v4_at(b + 12)) == Reach::kLoopback ? Reach::kLoopback : Reach::kRefused;
  if (b[0] == 0x20 && b[1] == 0x02) return Reach::kRefused;  // 6to4
  // Outside global unicast: compatible ::/96 and NAT64 64:ff9b::/96 among them.
  if ((b[0] & 0xe0) != 0x20) return Reach::kRefused;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return Reach::kRefused;  // IETF protocol assignments
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return Reach::kRefused;  // documentation
  if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0) return Reach::kRefused;            // documentation
  return Reach::kPublic;
}

Reach judge(const sockaddr* sa) {
  if (sa == nullptr) return Reach::kRefused;
  if (sa->sa_family == AF_INET) return judge_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  if (sa->sa_family == AF_INET6) return judge_v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  return Reach::kRefused;
}

Reach judge(std::string_view literal) {
  const std::string text(literal);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return judge_v4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return judge_v6(a6.s6_addr);
  return Reach::kRefused;
}

}  // namespace

bool public_address(const sockaddr* address) { return judge(address) == Reach::kPublic; }
bool public_address(std::string_view literal) { return judge(literal) == Reach::kPublic; }
bool loopback_address(const sockaddr* address) { return judge(address) == Reach::kLoopback; }
bool loopback_address(std::string_view literal) { return judge(literal) == Reach::kLoopback; }

AddressFilter public_address_filter(bool allow_loopback) {
  return [allow_loopback](const sockaddr* address) {
    const Reach r = judge(address);
    return r == Reach::kPublic || (allow_loopback && r == Reach::kLoopback);
  };
}

}  // namespace tessarix::http
