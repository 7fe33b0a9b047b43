// The request heads a loopback server refuses with 400 before routing:
// those whose body or target two HTTP readers could take apart differently
// (RFC 9112 §3.2, §6.1). Only "chunked" is understood as a transfer coding,
// and never beside Content-Length; exactly one Host.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <iterator>
#include <string_view>

namespace tessarix::local_api {

inline bool framing_is_ambiguous(const boost::beast::http::fields& fields) {
  namespace http = boost::beast::http;
  if (fields.count(http::field::host) > 1) return true;
  auto codings = fields.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return false;
  if (fields.count(http::field::content_length) > 0) return true;
  if (std::next(codings.first) != codings.second) return true;
  std::string_view value(codings.first->value().data(), codings.first->value().size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return !boost::beast::iequals(boost::beast::string_view(value.data(), value.size()), "chunked");
}

}  // namespace tessarix::local_api
