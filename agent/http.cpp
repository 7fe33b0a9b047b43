/*
 * Normalizes service addresses, sends HTTP exchanges and escapes text for URLs. An address goes
 * through client_url once, and request then sends to URLs built on the result. Statuses outside
 * 200-299 become an Error whose text is "HTTP" and the number, with a cause added for a disabled
 * device; status_of and device_disabled read these two marks back, so their wording and the
 * parsing must change together.
 */
#include "agent/http.h"
#include "agent/text.h"

#include <cctype>

#include "core/http/web_url.h"
#include "core/json/record.h"

namespace tessarix::agent {

namespace {

// The body of a refused platform request, read only to spot a disabled
// device.
struct RefusalReply {
  // Optional so that a missing code stays distinct from 0; only an explicit 0 counts as the
  // disabled refusal.
  std::optional<int64_t> code;
  std::string msg;
};

// Built once on the first call and then shared, so the returned reference stays valid.
const json::Record<RefusalReply>& refusal_record() {
  static const auto r = json::Record<RefusalReply>("refusal")
                            .keyed_only()
                            .optional("code", &RefusalReply::code)
                            .defaulted("msg", &RefusalReply::msg, json::OrNull<std::string>{});
  return r;
}

}  // namespace

// The http:: qualifier matters: without it the function would call itself.
bool is_loopback_host(const std::string& raw) { return http::is_loopback_host(raw); }

Result<std::string> client_url(const std::string& raw, bool loopback_required) {
  std::string s = trim(raw);
  auto sep = s.find("://");
  // Refusing an empty scheme here also makes scheme[0] below valid.
  if (sep == std::string::npos || sep == 0) return Error(kInvalidAddress);
  std::string scheme = lower(s.substr(0, sep));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return Error(kInvalidAddress);
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return Error(kInvalidAddress);
  std::string rest = s.substr(sep + 3);
  // Checked before the split at the slash, so a query or fragment is caught whether or not a path
  // precedes it.
  if (rest.find_first_of("?#") != std::string::npos) return Error(kInvalidAddress);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  // A lone trailing slash is dropped, while a longer path is refused, since callers append their
  // own path to the result.
  if (!path.empty() && path != "/") return Error(kInvalidAddress);
  if (authority.find('@') != std::string::npos || authority.empty()) return Error(kInvalidAddress);

  std::string host, port;
  // An IPv6 literal keeps its brackets, which separate its colons from the port's: "[::1]:8188"
  // gives host "[::1]" and port "8188".
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Error(kInvalidAddress);
    host = authority.substr(0, close + 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error(kInvalidAddress);
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    // A colon left in the host means an IPv6 literal without brackets, where host and port cannot
    // be told apart.
    if (host.find(':') != std::string::npos) return Error(kInvalidAddress);
  }
  if (host.empty() || host == "[]") return Error(kInvalidAddress);
  // An empty port passes, so "host:" is accepted and loses its colon in the result.
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return Error(kInvalidAddress);
  // Must precede the loopback test, which recognizes IP literals and not this name.
  if (lower(host) == "localhost") host = "127.0.0.1";

  bool loopback = is_loopback_host(host);
  // Comes before the scheme rule, so a remote http address reports the loopback requirement when
  // both are broken.
  if (loopback_required && !loopback) return Error(kLoopbackRequired);
  if (scheme != "https" && !(scheme == "http" && loopback)) return Error(kHttpsRequired);
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

http::Client new_http_client(bool use_env_proxy, std::chrono::milliseconds total_timeout) {
  http::ClientOptions o;
  o.total_timeout = total_timeout;
  // The connect phase never gets more than the total: 5 s in all leaves 5 s to connect, 180 s
  // leaves 10 s.
  o.connect_timeout = std::min<std::chrono::milliseconds>(total_timeout, std::chrono::seconds(10));
  o.use_env_proxy = use_env_proxy;
  // A 3xx reply therefore reaches request as a status error, and the token goes to no other
  // address.
  o.follow_redirects = false;
  return http::Client(std::move(o));
}

Error status_error(int status, bool disabled) {
  Error e("HTTP " + std::to_string(status));
  if (disabled) e.because(kDeviceDisabledCause);
  return e;
}

std::optional<int> status_of(const Error& e) {
  // Accepts exactly "HTTP " and three digits, so "HTTP 403" gives 403 and "HTTP 4031" gives
  // nothing; stoi cannot fail on what remains.
  auto parse = [](const std::string& t) -> std::optional<int> {
    if (t.size() < 6 || t.rfind("HTTP ", 0) != 0) return std::nullopt;
    std::string digits = t.substr(5);
    if (digits.size() != 3) return std::nullopt;
    for (char c : digits)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return std::stoi(digits);
  };
  if (auto s = parse(e.text())) return s;
  // The error's own text wins; the causes are searched for a status that was wrapped in another
  // error.
  for (const auto& c : e.causes())
    if (auto s = parse(c)) return s;
  return std::nullopt;
}

bool device_disabled(const Error& e) {
  for (const auto& c : e.causes())
    if (c == kDeviceDisabledCause) return true;
  return false;
}

Result<Reply> request(const std::atomic<bool>* cancel, const http::Client& client,
                      const std::string& method, const std::string& url, const std::string& token,
                      const std::string& tenant, std::optional<std::string> json_body,
                      std::uint64_t limit) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.cancel = cancel;
  if (json_body) {
    req.headers.add("Content-Type", "application/json");
    req.body = std::move(*json_body);
  }
  if (!token.empty()) req.headers.add("Authorization", "Bearer " + token);
  if (!tenant.empty()) req.headers.add("X-Tenant-Id", tenant);
  // One byte over the limit tells "too large" from "exactly the limit"; the
  // client's own cap turns that into its error.
  req.max_body_bytes = limit;
  TX_ASSIGN_OR_RETURN(http::Response res, client.send(req));
  if (res.status < 200 || res.status > 299) {
    bool disabled = false;
    if (res.status == 403 && !token.empty()) {
      // Parses at most the first 4096 bytes. A longer JSON reply is cut short, fails to parse and
      // counts as an ordinary 403.
      auto reply = json::read_text<RefusalReply>(std::string_view(res.body).substr(0, 4096), refusal_record());
      disabled = reply.ok() && reply->code == 0 && reply->msg == "设备已停用";
    }
    return status_error(res.status, disabled);
  }
  return Reply{res.status, std::move(res.body)};
}

namespace {

// Works on bytes, so each byte of a multibyte UTF-8 character gets its own escape: C3 A9 becomes
// "%C3%A9". The unsigned type keeps both table indexes within 0 to 15.
std::string percent_escape(const std::string& s, bool space_as_plus) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// "a b" becomes "a%20b" here but "a+b" in escape_query; a literal plus is "%2B" in both, so it
// cannot be taken for a space.
std::string escape_segment(const std::string& s) { return percent_escape(s, false); }
std::string escape_query(const std::string& s) { return percent_escape(s, true); }

}  // namespace tessarix::agent
