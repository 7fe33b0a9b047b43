// The request and reply helpers every route of the loopback server shares.
#include "src/local_api/route_io.h"

#include <utility>

#include "src/local_api/framing.h"
#include "src/local_api/server.h"

namespace tessarix::local_api {

// Replies are built first and sent by write_reply, which alone decides whether the connection may
// carry another request. That decision rests on the connection's body_read flag, which
// read_request_body sets once a body has arrived whole. A route that needs the body therefore
// reads it before it writes its reply.
http::response<http::string_body> json_reply(http::status status, std::string body) {
  http::response<http::string_body> r{status, 11};
  r.set(http::field::content_type, "application/json");
  r.set(http::field::cache_control, "no-store");
  r.body() = std::move(body);
  return r;
}

http::response<http::string_body> empty_reply(http::status status) {
  http::response<http::string_body> r{status, 11};
  r.set(http::field::cache_control, "no-store");
  return r;
}

net::awaitable<bool> write_reply(Connection& c, const http::request<http::empty_body>& req,
                                 http::response<http::string_body> reply) {
  beast::error_code ec;
  // A connection that gave way writes nothing more.
  if (c.slot.dropped()) co_return false;
  // Keep-alive can only be turned off here: a reply already set to close stays so, and an unread
  // body or a caller without the key also ends it.
  reply.keep_alive(reply.keep_alive() && req.keep_alive() && c.body_read && c.slot.keyed());
  // Sets the length from the body, so a HEAD reply still announces the size it leaves out.
  reply.prepare_payload();
  auto writing = c.slot.writing();
  c.stream.expires_after(server_limits().caller_io);
  if (req.method() == http::verb::head) {
    http::response_serializer<http::string_body> sr(reply);
    co_await http::async_write_header(c.stream, sr, on_error(ec));
  } else {
    co_await http::async_write(c.stream, reply, on_error(ec));
  }
  co_return !ec && reply.keep_alive();
}

net::awaitable<BodyRead> read_request_body(ServerCore& core, Connection& c, RequestHead& head, std::size_t limit,
                                           std::string& body) {
  // A chunked body declares no length and passes here; the parser's body_limit stops it while
  // reading.
  if (auto declared = head.content_length(); declared && *declared > limit) co_return BodyRead::too_large;
  if (core.stopping) co_return BodyRead::stopped;
  beast::error_code ec;
  c.stream.expires_after(server_limits().caller_io);
  // Such a caller may hold its body back until this interim reply, so an oversized length is
  // refused before inviting it.
  if (beast::iequals(head.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    auto writing = c.slot.writing();
    co_await http::async_write(c.stream, go_on, on_error(ec));
    if (ec) co_return BodyRead::unreadable;
  }
  // Takes over the head and what was parsed so far; the caller's `head` must not be used for the
  // request afterwards.
  http::request_parser<http::string_body> parser(std::move(head));
  parser.body_limit(limit);
  // In this phase a stop cancels the read. `stopping` is therefore tested before `ec`, or the
  // cancelled read would be reported as unreadable.
  c.phase = Connection::Phase::reading_body;
  co_await http::async_read(c.stream, c.buffer, parser, on_error(ec));
  c.phase = Connection::Phase::other;
  if (core.stopping) co_return BodyRead::stopped;
  if (ec == http::error::body_limit) co_return BodyRead::too_large;
  if (is_malformed(ec)) co_return BodyRead::malformed;
  if (ec) co_return BodyRead::unreadable;
  c.body_read = true;
  body = std::move(parser.get().body());
  co_return BodyRead::ok;
}

}  // namespace tessarix::local_api
