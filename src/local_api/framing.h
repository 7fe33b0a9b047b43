// The request heads a loopback server refuses with 400 before routing:
// those whose body or target two HTTP readers could take apart differently
// (RFC 9112 §3.2, §6.1). Only "chunked" is understood as a transfer coding,
// never beside Content-Length nor in HTTP/1.0; exactly one Host in HTTP/1.1.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <iterator>
#include <string>
#include <string_view>

namespace tessarix::local_api {

inline bool framing_is_ambiguous(const boost::beast::http::request_header<>& req) {
  namespace http = boost::beast::http;
  const std::size_t hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return true;
  auto codings = req.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return false;
  // An HTTP/1.0 reader knows no transfer coding: the body's end is unsure.
  if (req.version() < 11) return true;
  if (req.count(http::field::content_length) > 0) return true;
  if (std::next(codings.first) != codings.second) return true;
  std::string_view value(codings.first->value().data(), codings.first->value().size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return !boost::beast::iequals(boost::beast::string_view(value.data(), value.size()), "chunked");
}

// Bytes that HTTP cannot read (a broken head or chunk), as against a caller
// that closed, stalled or sent more than a limit: those get no 400.
inline bool is_malformed(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::header_limit && ec != http::error::body_limit;
}

// An absolute-form target ("http://127.0.0.1:8080/v1/models?x") becomes the
// origin form its routes know, and its authority stands in for the Host
// header (RFC 9112 §3.2.2, §3.3), so the loopback check reads what a proxy
// would have sent. False for an absolute form of another scheme.
inline bool take_absolute_form(boost::beast::http::request_header<>& req) {
  namespace http = boost::beast::http;
  std::string_view target(req.target().data(), req.target().size());
  constexpr std::string_view kScheme = "http://";
  if (target.empty() || target.front() == '/' || target == "*") return true;
  const auto colon = target.find("://");
  if (colon == std::string_view::npos) return true;
  if (target.size() < kScheme.size() ||
      !boost::beast::iequals(boost::beast::string_view(target.data(), kScheme.size()), "http://"))
    return false;
  std::string_view rest = target.substr(kScheme.size());
  const auto end = rest.find_first_of("/?");
  std::string authority(rest.substr(0, end));
  std::string origin_form(end == std::string_view::npos ? std::string_view("/") : rest.substr(end));
  if (origin_form.front() == '?') origin_form.insert(origin_form.begin(), '/');
  req.target(origin_form);
  req.set(http::field::host, authority);
  return true;
}

}  // namespace tessarix::local_api
