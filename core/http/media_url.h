// Whether a media address that a peer handed us may be fetched: https on
// its own port to a host reached only at public addresses, so no reply (and
// no name that resolves differently the second time) can make us reach the
// owner's own network. A test switch also lets loopback hosts through
// (http or https, any port), for fakes on 127.0.0.1.
//
//   TX_TRY(http::check_media_url(link, allow_loopback));
//   request.address_filter = http::media_address_filter(allow_loopback);
#pragma once

#include <sys/socket.h>

#include <string_view>

#include "core/http/client.h"
#include "core/result.h"

namespace tessarix::http {

// The address itself, without asking any resolver. The error's text is the
// reason: "invalid media address", "media address must use https", "media
// address must use the https port", "media host is not a public address"
// (an address literal).
Status check_media_url(std::string_view url, bool allow_loopback);

// For every connection of the fetch: public addresses only (loopback too
// when allowed). A refusal fails the request with ErrorKind::kNotAllowed.
AddressFilter media_address_filter(bool allow_loopback);

// Not loopback, private, link-local, carrier-grade NAT, multicast or
// unspecified (IPv4 and IPv6).
bool public_address(const sockaddr* address);

}  // namespace tessarix::http
