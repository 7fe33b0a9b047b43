// Whether a media address that a peer handed us may be fetched: https on
// its own port to a host reached only at public addresses, so no reply (and
// no name that resolves differently the second time) can make us reach the
// owner's own network. A test switch also lets loopback hosts through
// (http or https, any port), for fakes on 127.0.0.1.
//
//   TX_TRY(http::check_media_url(link, allow_loopback));
//   request.address_filter = http::public_address_filter(allow_loopback);
#pragma once

#include <string_view>

#include "core/http/address_rule.h"
#include "core/result.h"

namespace tessarix::http {

// The address itself, without asking any resolver. The error's text is the
// reason: "invalid media address", "media address must use https", "media
// address must use the https port", "media host is not a public address"
// (an address literal the public-address rule refuses).
Status check_media_url(std::string_view url, bool allow_loopback);

}  // namespace tessarix::http
