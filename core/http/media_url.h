// Whether a media address that a peer handed us may be fetched: https to
// a host whose every address is public, so no reply can make us reach the
// owner's own network. A test switch also lets loopback hosts through
// (http or https), for fakes on 127.0.0.1.
#pragma once

#include <sys/socket.h>

#include <string_view>

#include "core/result.h"

namespace tessarix::http {

// The error's text is the reason: "invalid media address", "media address
// must use https", "media host not found", "media host is not a public
// address".
Status check_media_url(std::string_view url, bool allow_loopback);

// Not loopback, private, link-local, carrier-grade NAT, multicast or
// unspecified (IPv4 and IPv6).
bool public_address(const sockaddr* address);

}  // namespace tessarix::http
