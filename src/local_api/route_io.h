// What every route of the loopback server reads its request and writes its
// reply with: the body read under a limit, whole replies and their common
// shapes, and header lookups.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before asio, which needs std::exchange

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/local_api/exchange.h"

namespace tessarix::local_api {

// An awaited operation leaves its error in `ec` instead of throwing.
inline auto on_error(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// The request body, read with `limit` bytes at most (checked while reading;
// a declared length over it is refused before reading anything). `malformed`:
// the chunked framing is broken, so nothing after it can be read either.
enum class BodyRead { ok, too_large, unreadable, malformed, stopped };
net::awaitable<BodyRead> read_request_body(ServerCore& core, Connection& c, RequestHead& head, std::size_t limit,
                                           std::string& body);

// Writes a complete reply; false when the caller could not be written to.
net::awaitable<bool> write_reply(Connection& c, const http::request<http::empty_body>& req,
                                 http::response<http::string_body> reply);

// A reply with `Content-Type: application/json` and `Cache-Control: no-store`.
http::response<http::string_body> json_reply(http::status status, std::string body);

// A reply of `status` alone, with `Cache-Control: no-store`.
http::response<http::string_body> empty_reply(http::status status);

// The value of the request's header `name`, if it has one.
template <class Name>
std::optional<std::string_view> header_of(const http::request<http::empty_body>& req, Name name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return text_of(it->value());
}

}  // namespace tessarix::local_api
