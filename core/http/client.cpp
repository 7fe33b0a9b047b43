#include "core/http/client.h"

#include "core/http/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tessarix::http {

namespace {

// Scheme, host and port of a URL, lower-cased, for "same origin" tests.
std::string origin_of(std::string_view url) {
  std::string r = redact_url(url);
  auto p = r.find("://");
  if (p == std::string::npos) return r;
  auto slash = r.find('/', p + 3);
  return text::ascii_lower(std::string_view(r).substr(0, slash));
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  list_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return iequals(h.name, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& h : list_) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : list_) {
    if (iequals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

Multipart& Multipart::field(std::string name, std::string value) {
  parts.push_back({std::move(name), std::move(value), std::nullopt, "", std::nullopt});
  return *this;
}

Multipart& Multipart::file_bytes(std::string name, std::string filename, std::string bytes,
                                 std::string content_type) {
  parts.push_back({std::move(name), std::move(bytes), std::move(filename), std::move(content_type), std::nullopt});
  return *this;
}

Multipart& Multipart::file_path(std::string name, std::filesystem::path path, std::string content_type) {
  std::string filename = path.filename().string();
  parts.push_back({std::move(name), "", std::move(filename), std::move(content_type), std::move(path)});
  return *this;
}

std::string redact_url(std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  auto scheme_end = u.find("://");
  std::size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto path_start = u.find('/', auth_start);
  std::string_view authority = u.substr(auth_start, path_start == std::string_view::npos ? u.npos : path_start - auth_start);
  auto at = authority.rfind('@');
  std::string out(u.substr(0, auth_start));
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (path_start != std::string_view::npos) out += u.substr(path_start);
  return out;
}

ErrorKind kind_of(const Error& error) {
  const int k = error.kind() - kClientKindBase;
  if (k <= 0 || k > static_cast<int>(ErrorKind::kOther)) return ErrorKind::kNone;
  return static_cast<ErrorKind>(k);
}

Error status_failure(Error error, int status) {
  return std::move(error).with_kind(kStatusKindBase + status);
}

int status_of(const Error& error) {
  const int s = error.kind() - kStatusKindBase;
  return s >= 100 && s <= 999 ? s : 0;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

struct Client::Pool {
  // A multi handle keeps the connections its transfers opened; the easy
  // handle is reset between sends and keeps none of a request's settings.
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };
  // Idle handles kept beyond this are closed: more sends at once than this
  // are rare, and each kept handle holds open sockets.
  static constexpr std::size_t kMaxIdle = 4;

  std::mutex mu;
  std::vector<Handle> idle;

  ~Pool() {
    for (Handle& h : idle) close(h);
  }

  static void close(Handle& h) {
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    h = {};
  }

  Handle take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handle h{curl_multi_init(), curl_easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      close(h);
      return h;
    }
    // Connections to a few hosts (a redirect's target, say) stay open.
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 4L);
    return h;
  }

  void give_back(Handle h) {
    curl_easy_reset(h.easy);
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    close(h);
  }
};

Client::Client() : pool_(std::make_shared<Pool>()) {}
Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}

Result<Response> Client::get(std::string url) const {
  Request r;
  r.url = std::move(url);
  return send(r);
}

namespace {

// Runs one hop on the handle's own multi.
Result<Response> perform_hop(const ClientOptions& opt, const Request& req, Transfer& t,
                             const std::string& method, const std::string& url, bool send_body,
                             const Headers& headers, std::chrono::milliseconds total,
                             const Client::Pool::Handle& handle) {
  CURL* c = handle.easy;
  CURLM* multi = handle.multi;
  HopSetup s;
  // The handle outlives this hop: drop every pointer into this frame before
  // the header list and the form are freed.
  struct Reset {
    CURL* c;
    ~Reset() { curl_easy_reset(c); }
  } reset{c};
  TX_TRY(configure_hop(opt, req, t, method, url, send_body, headers, total, c, s));
  // The multi interface lets us look at the cancel flag every few
  // milliseconds, even while the peer sends nothing.
  if (curl_multi_add_handle(multi, c) != CURLM_OK) {
    return client_error(kTextFailed).because("could not start a transfer");
  }
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (t.is_cancelled()) {
      t.cancelled = true;
      break;
    }
    if (req.stall_timeout && Clock::now() - t.last_activity > *req.stall_timeout) {
      t.stalled = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  // An unfinished transfer's connection is closed here, not kept.
  curl_multi_remove_handle(multi, c);

  return hop_result(req, t, result, method, url, c, s.errbuf);
}

}  // namespace

Result<Response> Client::send(const Request& req) const {
  global_init();
  const auto total = req.total_timeout.value_or(options_.total_timeout);
  const auto deadline = Clock::now() + total;
  const std::uint64_t cap = req.max_body_bytes.value_or(options_.max_body_bytes);

  Headers headers = options_.default_headers;
  for (const auto& h : req.headers) headers.add(h.name, h.value);

  std::string method = req.method;
  std::string url = req.url;
  bool send_body = true;
  std::vector<std::string> requested;

  // One handle serves every hop; it goes back to the pool, connections and
  // all, on every way out.
  struct Lease {
    Pool& pool;
    Pool::Handle handle;
    ~Lease() {
      if (handle.easy != nullptr) pool.give_back(handle);
    }
  };
  // A moved-from client still works, on connections of its own.
  std::shared_ptr<Pool> pool = pool_ ? pool_ : std::make_shared<Pool>();
  Lease lease{*pool, pool->take()};
  if (lease.handle.easy == nullptr) return client_error(kTextFailed).because("could not start a transfer");

  for (;;) {
    Transfer t;
    t.req = &req;
    t.cap = cap;
    t.follow = options_.follow_redirects;
    t.filters[0] = &req.address_filter;
    // A redirect back to the first URL's own origin goes where the caller chose.
    if (!requested.empty() && origin_of(url) != origin_of(req.url)) t.filters[1] = &options_.redirect_address_filter;
    if (t.is_cancelled()) return with_context(client_error(kTextCancelled), method, url, "");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return with_context(client_error(kTextTimeout), method, url, "");

    TX_ASSIGN_OR_RETURN(Response r, perform_hop(options_, req, t, method, url, send_body, headers, left, lease.handle));
    requested.push_back(url);
    if (t.final_hop) return r;

    std::string next = std::move(r.body);
    if (next.empty()) return r;
    if (static_cast<int>(requested.size()) > options_.max_redirects) {
      return with_context(client_error(kTextTooManyRedirects), method, req.url, "");
    }
    if (options_.redirect_policy) {
      Status s = options_.redirect_policy(requested, next);
      if (!s.ok()) return with_context(std::move(s).error(), method, url, "redirect to " + redact_url(next));
    }
    if (r.status == 303 || ((r.status == 301 || r.status == 302) && method == "POST")) {
      method = "GET";
      send_body = false;
    }
    // Credentials go only to the origin they were meant for.
    if (origin_of(next) != origin_of(url)) {
      headers.remove("Authorization");
      headers.remove("Cookie");
    }
    url = std::move(next);
  }
}

std::optional<std::string> resolve_url_reference(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace tessarix::http
