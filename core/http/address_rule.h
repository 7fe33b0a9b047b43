// The one public-address rule of every fetch whose address someone else
// gave us (a job's media, a cloud result, a benchmark asset, a redirect of
// the platform or the release server, a reference image): only addresses
// the public internet reaches, so no link can make us reach the owner's own
// network or a special-use service.
//
// Refused are the special-purpose blocks that are not globally reachable
// (IPv4: this network, private, shared, loopback, link-local, the IETF's
// 192.0.0.0/24, documentation, benchmarking, the old 6to4 relay, multicast
// and reserved; IPv6: everything outside 2000::/3, and in it 2001::/23,
// 2001:db8::/32, 2002::/16 and 3fff::/20). An IPv6 address that carries an
// IPv4 one (mapped ::ffff:0:0/96, compatible ::/96, NAT64 64:ff9b::/96,
// 6to4 2002::/16) is refused whatever it carries: 64:ff9b::a00:1 is the
// LAN's 10.0.0.1 on a DNS64 network.
//
//   request.address_filter = http::public_address_filter(allow_loopback);
#pragma once

#include <sys/socket.h>

#include <string_view>

#include "core/http/client.h"

namespace tessarix::http {

bool public_address(const sockaddr* address);
// An IPv4 or IPv6 literal; false for anything else.
bool public_address(std::string_view literal);

// 127.0.0.0/8 or ::1, also an IPv4-mapped 127.0.0.0/8.
bool loopback_address(const sockaddr* address);
bool loopback_address(std::string_view literal);

// For every connection of a fetch: public addresses only, and loopback
// ones too when `allow_loopback` (fakes on 127.0.0.1, or a platform the
// owner put on loopback). A refusal fails the request with
// ErrorKind::kNotAllowed.
AddressFilter public_address_filter(bool allow_loopback);

}  // namespace tessarix::http
