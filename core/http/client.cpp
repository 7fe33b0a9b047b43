/*
 * Sends HTTP requests through libcurl, either one at a time with redirects followed on request, or
 * many together on a worker thread. Both ways fill a Transfer, let configure_hop point a curl
 * handle at it, and have hop_result turn what the callbacks recorded into a Response or an Error.
 * A blocking send borrows a pooled handle and loops over hops, carrying URL, method, headers and
 * remaining time along. The async side queues jobs under a mutex, and its thread alone drives the
 * shared multi handle. Curl keeps raw pointers into the Transfer, request and HopSetup, so these
 * must outlive the hop.
 */
#include "core/http/client.h"

#include "core/fs/atomic_write.h"
#include "core/http/async_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace tessarix::http {

namespace {

using Clock = std::chrono::steady_clock;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Must run before the first curl handle is made. call_once makes simultaneous first callers wait
// until the one initialisation is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { TX_CHECK(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl_global_init"); });
}

// A CR or LF would end the header line early and begin another one, and a NUL would cut the C
// string handed to curl_slist_append.
bool valid_header_part(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Accepts plain decimal digits and nothing else: a sign, a space, an empty string or more than 20
// characters gives nullopt. Twenty is the digit count of UINT64_MAX.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. For 18446744073709551615 the last digit is 5 and
    // the bound equals v, which passes; with a last digit of 6 the bound is one lower than v and
    // the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view trim(std::string_view s) { return text::trim(s, " \t\r\n"); }

// Scheme, host and port of a URL, lower-cased, for "same origin" tests.
std::string origin_of(std::string_view url) {
  std::string r = redact_url(url);
  auto p = r.find("://");
  if (p == std::string::npos) return r;
  auto slash = r.find('/', p + 3);
  std::string o = r.substr(0, slash);
  std::transform(o.begin(), o.end(), o.begin(), lower);
  return o;
}

// Removes every trace of the URLs' queries from a transport message.
std::string scrub(std::string text, const std::string& url) {
  auto q = url.find_first_of("?#");
  if (q == std::string::npos) return text;
  for (const std::string& secret : {url, url.substr(q)}) {
    // A bare "?" or "#" carries nothing, and removing it would strip that character from the whole
    // message.
    if (secret.size() <= 1) continue;
    for (auto p = text.find(secret); p != std::string::npos; p = text.find(secret, p)) {
      text.replace(p, secret.size(), "");
    }
  }
  return text;
}

// A failure of the client itself, with its kind set from its fixed text.
Error client_error(std::string_view text) {
  // The text is the lookup key and must equal one of the constants; other texts get kOther.
  // kind_of() undoes the offset added below.
  static const std::pair<std::string_view, ErrorKind> kTexts[] = {
      {kTextTimeout, ErrorKind::kTimeout},
      {kTextCancelled, ErrorKind::kCancelled},
      {kTextTooLarge, ErrorKind::kTooLarge},
      {kTextConnect, ErrorKind::kConnect},
      {kTextTls, ErrorKind::kTls},
      {kTextInterrupted, ErrorKind::kInterrupted},
      {kTextBadUrl, ErrorKind::kBadUrl},
      {kTextTooManyRedirects, ErrorKind::kTooManyRedirects},
      {kTextWriteFailed, ErrorKind::kWriteFailed},
      {kTextBadRange, ErrorKind::kBadRange},
      {kTextNotAllowed, ErrorKind::kNotAllowed},
      {kTextFailed, ErrorKind::kOther},
  };
  ErrorKind kind = ErrorKind::kOther;
  for (const auto& [t, k] : kTexts)
    if (t == text) kind = k;
  return Error(std::string(text)).with_kind(kClientKindBase + static_cast<int>(kind));
}

// A file the body could not be written to: the system's error number is
// the kind when there is one, so a full disk reads as one to every caller.
Error write_failure(int err, const std::string& path = "") {
  // The caller passes err in as a value because errno may change before the message is built.
  Error e = client_error(kTextWriteFailed);
  if (!path.empty()) e.because(path);
  e.because(std::strerror(err));
  if (int kind = system_kind(err)) e.with_kind(kind);
  return e;
}

// One transfer (one hop of a redirect chain) and everything its callbacks
// need. Lives on send()'s stack.
struct Transfer {
  // Borrowed, and needed by the callbacks until the hop ends. A blocking send points it at the
  // caller's request, the async client at the job's own copy.
  const Request* req = nullptr;
  // Upper bound on a successful body in bytes, and also a ceiling for the kept part of an error
  // reply.
  std::uint64_t cap = 0;
  bool final_hop = true;  // false: a redirect we will follow, body discarded
  // When false, as the async client sets it, final_hop stays true and a 3xx is handed back as the
  // response.
  bool follow = false;
  // Both, when set, must let an address through before it is connected to.
  const AddressFilter* filters[2] = {nullptr, nullptr};
  // Tells only that some address was refused. Another address may still have connected, so
  // hop_result also looks at curl's result.
  bool address_refused = false;

  int status = 0;
  std::string reason;
  Headers headers;
  bool headers_done = false;
  // Taken from the header; empty when it was missing or not a plain number, so progress callbacks
  // must cope with an unknown total.
  std::optional<std::uint64_t> content_length;

  std::string body;
  // Counts what this transfer delivered. In a resumed download it starts at 0, while file_at
  // starts at the resume offset.
  std::uint64_t body_bytes = 0;
  bool to_file = false;
  // Owned here. finish_file() closes it on success and resets it to -1; on other ways out the
  // destructor does.
  int fd = -1;
  // File bytes written so far, and up to where write-back was started.
  std::uint64_t file_at = 0, synced_to = 0;

  // Why a callback stopped the transfer.
  std::optional<Error> stopped;
  // The flags from here on explain an early end. Curl would report a callback's refusal as a plain
  // write error, so hop_result reads these before the curl code.
  bool too_large = false;
  bool cancelled = false;
  bool stalled = false;
  // Marks a cut that is not a failure: hop_result accepts the write error that follows from it and
  // returns the shortened body.
  bool truncated_error_body = false;
  // A redirect's body grew past what is worth reading: the hop ends there.
  std::uint64_t discarded = 0;
  bool redirect_body_cut = false;
  // Starts at construction, so a stall timeout also covers name lookup and connecting. After that,
  // header lines and body pieces move it forward.
  Clock::time_point last_activity = Clock::now();

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  // Either signal is enough: the shared flag or the stop function. It is polled from the body
  // callback and on each turn of the driving loops, so stop() should be quick.
  bool is_cancelled() const {
    return (req->cancel != nullptr && req->cancel->load()) || (req->stop && req->stop());
  }

  bool success_status() const { return status >= 200 && status <= 299; }

  // Curl calls this once per header line, line ending included. A false return makes header_cb
  // abort the transfer.
  bool on_header_line(std::string_view line) {
    last_activity = Clock::now();
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: an interim 1xx or a new response; start over.
      headers = Headers();
      headers_done = false;
      content_length.reset();
      // "HTTP/1.1 404 Not Found" leaves "404 Not Found" after the first space; the second space
      // then splits it into status 404 and reason "Not Found".
      auto sp = line.find(' ');
      if (sp == std::string_view::npos) return true;
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      status = static_cast<int>(parse_u64(rest.substr(0, std::min(sp2, rest.size()))).value_or(0));
      reason = sp2 == std::string_view::npos ? "" : std::string(trim(rest.substr(sp2 + 1)));
      return true;
    }
    if (trim(line).empty()) {
      // The blank line after an interim 1xx must not count as the end of the headers. headers_done
      // guards against a second blank line, such as the one after chunked trailers, which would
      // open the sink again.
      if (status >= 200 && !headers_done) {
        headers_done = true;
        return on_headers_done();
      }
      return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (iequals(name, "Content-Length")) content_length = parse_u64(value);
    headers.add(std::move(name), std::move(value));
    return true;
  }

  // The order matters: a redirect or an error reply returns before the sink is touched, and an
  // oversized announcement is refused before a file is opened and truncated.
  bool on_headers_done() {
    // With follow set, a 302 with Location is an intermediate hop. A 304 without one is final and
    // reaches the caller.
    final_hop = !(follow && status >= 300 && status <= 399 && headers.has("Location"));
    if (!final_hop) return true;
    if (!success_status()) return true;
    // A HEAD reply may announce the length of a body it does not send, so its Content-Length is no
    // reason to refuse it.
    if (content_length && *content_length > cap && req->method != "HEAD") {
      too_large = true;
      return false;
    }
    if (const auto* cb = std::get_if<CallbackSink>(&req->sink)) {
      if (cb->on_start) {
        Status s = cb->on_start(status, headers);
        if (!s.ok()) {
          // The callback's own error is kept and becomes the outcome of the send, in place of
          // curl's write error.
          stopped = std::move(s).error();
          return false;
        }
      }
    } else if (const auto* fs = std::get_if<FileSink>(&req->sink)) {
      return open_file(*fs);
    }
    return true;
  }

  // Chooses the write offset. Only a resumed range request answered with 206 continues an existing
  // file; a 200 carries the whole body, so the file is rewritten from 0.
  bool open_file(const FileSink& fs) {
    std::uint64_t at = 0;
    if (fs.resume && req->range && status == 206) {
      auto cr = headers.get("Content-Range");
      std::optional<std::uint64_t> start;
      if (cr && cr->rfind("bytes ", 0) == 0) {
        std::string_view v(*cr);
        v.remove_prefix(6);
        // From "bytes 1000-1999/5000" the part before the dash gives 1000. A missing or unreadable
        // value leaves start empty and fails the check below.
        start = parse_u64(trim(v.substr(0, v.find('-'))));
      }
      // Bytes from a different offset would be written in the wrong place, so the mismatch stops
      // the transfer before the file is opened.
      if (!start || *start != req->range->start) {
        stopped = client_error(kTextBadRange)
                      .because("Content-Range " + cr.value_or("missing") + ", asked from " +
                               std::to_string(req->range->start));
        return false;
      }
      at = *start;
    }
    fd = ::open(fs.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Truncating to the offset drops bytes an earlier attempt left beyond it, so no old tail
    // survives a shorter body. The seek then puts the next write at that offset.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(at)) != 0 ||
        ::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) {
      // Saved at once, because building the error could overwrite errno. An fd that did open is
      // closed by the destructor.
      const int err = errno;
      stopped = write_failure(err, fs.path.string());
      return false;
    }
    to_file = true;
    file_at = synced_to = at;
    return true;
  }

  // Sorts each piece by the kind of reply: redirect bodies are counted and dropped, error bodies
  // are kept in memory, and only successful ones reach the sink and the cap check.
  bool on_body(const char* data, std::size_t n) {
    last_activity = Clock::now();
    if (is_cancelled()) {
      cancelled = true;
      return false;
    }
    // A short redirect body is read to its end so that the connection can be used again; past the
    // limit, dropping the connection is cheaper.
    if (!final_hop) {
      discarded += n;
      if (discarded <= kMaxRedirectBodyBytes) return true;
      redirect_body_cut = true;
      return false;
    }
    if (!success_status()) {
      // An error reply's body is kept for the caller, cut at the cap.
      const std::uint64_t limit = std::min(cap, req->max_error_body_bytes.value_or(cap));
      // Room is what still fits under the limit. With a limit of 100, 90 bytes held and a piece of
      // 30, it is 10: those are kept, the other 20 are dropped and the transfer stops.
      std::size_t room = body.size() < limit ? static_cast<std::size_t>(std::min<std::uint64_t>(limit - body.size(), n)) : 0;
      body.append(data, room);
      body_bytes += room;
      if (room < n) {
        truncated_error_body = true;
        return false;
      }
      return true;
    }
    // Checked before delivery, so a piece that would cross the cap is not passed on even in part.
    // With a cap of 100 and 90 received, a piece of 10 passes and one of 11 ends the transfer.
    if (body_bytes + n > cap) {
      too_large = true;
      return false;
    }
    body_bytes += n;
    if (to_file) {
      // A nonzero return is the error number; zero means all n bytes were written.
      if (int err = tessarix::fs::write_fully(fd, {data, n})) {
        stopped = write_failure(err);
        return false;
      }
      file_at += n;
      // Write-back starts while the body streams, so the final fsync waits
      // only for the last piece instead of the whole file.
      constexpr std::uint64_t kWriteBackStep = 8u << 20;
      // The step is 8u << 20, or 8388608 bytes. The call's result is ignored because it is only a
      // head start: the fsync in finish_file() decides whether the data reached the disk.
      if (file_at - synced_to >= kWriteBackStep) {
        (void)::sync_file_range(fd, static_cast<off_t>(synced_to), static_cast<off_t>(file_at - synced_to),
                                SYNC_FILE_RANGE_WRITE);
        synced_to = file_at;
      }
    } else if (const auto* cb = std::get_if<CallbackSink>(&req->sink)) {
      if (cb->on_data) {
        Status s = cb->on_data(std::string_view(data, n));
        if (!s.ok()) {
          stopped = std::move(s).error();
          return false;
        }
      }
    } else {
      body.append(data, n);
    }
    // Runs after the piece was stored or handed over, so the count covers delivered bytes.
    // Redirect and error bodies return earlier and report no progress.
    if (req->progress) req->progress(body_bytes, content_length);
    return true;
  }

  // Does nothing when no file was opened. Otherwise fsync brings out write errors the kernel had
  // deferred, and its errno is saved before close() can replace it.
  Status finish_file() {
    if (fd < 0) return {};
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    // Keeps the destructor from closing the same number again, which by then could belong to
    // another open file.
    fd = -1;
    if (rc != 0) return write_failure(e);
    return {};
  }
};

// Curl takes any return other than the byte count as an order to abort, and ends the transfer with
// CURLE_WRITE_ERROR.
std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->on_header_line(std::string_view(data, size * n)) ? size * n : 0;
}

// Follows the same contract as header_cb: 0 for a nonempty piece stops the transfer, while an
// empty piece returns its own length of 0 and goes on.
std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->on_body(data, size * n) ? size * n : 0;
}

// Runs after the name is resolved, for each address tried: what is judged
// here is what gets connected to.
curl_socket_t open_socket_cb(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    // A null or empty filter lets the address pass, and both filters must agree when both are set.
    // CURL_SOCKET_BAD fails this address alone, so curl may go on to the next one.
    for (const AddressFilter* f : t->filters) {
      if (f != nullptr && *f && !(*f)(&address->addr)) {
        t->address_refused = true;
        return CURL_SOCKET_BAD;
      }
    }
  }
  // SOCK_CLOEXEC keeps the connection from leaking into programs the process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// One deleter with an overload per curl type, so header lists and forms can share it in
// unique_ptr.
struct CurlDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// The URL is redacted and the detail scrubbed here, so callers may pass the full URL and curl's
// raw message. An empty detail adds nothing.
Error with_context(Error e, const std::string& method, const std::string& url, std::string detail) {
  std::move(e).because(method + " " + redact_url(url));
  if (!detail.empty()) std::move(e).because(scrub(std::move(detail), url));
  return e;
}

// Groups curl's codes into the client's own kinds. A write error caused by our callbacks has
// normally been explained by hop_result before this is reached.
Error error_for(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return client_error(kTextTimeout);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return client_error(kTextConnect);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return client_error(kTextTls);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return client_error(kTextBadUrl);
    // These mean that a connection existed but broke off or gave an unusable reply, unlike the
    // connect group above.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return client_error(kTextInterrupted);
    default:
      return client_error(kTextFailed);
  }
}

// Methods for which an empty body is still sent as a body of length 0.
bool has_body_method(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

void Headers::add(std::string name, std::string value) {
  list_.push_back({std::move(name), std::move(value)});
}

// The old entries go first, while name is still intact; the move comes after. The new value lands
// at the end of the list, not in the old place.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

// Drops every entry whose name matches without regard to case, not just the first.
void Headers::remove(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return iequals(h.name, name); });
}

// Gives the first match in list order. For a header that may repeat, such as Set-Cookie, get_all
// returns the rest too.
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
  // Having neither a filename nor a file marks a plain form field; configure_hop sends it without
  // a file name or default content type.
  parts.push_back({std::move(name), std::move(value), std::nullopt, "", std::nullopt});
  return *this;
}

Multipart& Multipart::file_bytes(std::string name, std::string filename, std::string bytes,
                                 std::string content_type) {
  parts.push_back({std::move(name), std::move(bytes), std::move(filename), std::move(content_type), std::nullopt});
  return *this;
}

Multipart& Multipart::file_path(std::string name, std::filesystem::path path, std::string content_type) {
  // Taken before the path is moved into the part below. The file itself is not opened here, so an
  // unreadable one is reported when the request is set up.
  std::string filename = path.filename().string();
  parts.push_back({std::move(name), "", std::move(filename), std::move(content_type), std::move(path)});
  return *this;
}

std::string redact_url(std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  auto scheme_end = u.find("://");
  std::size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The search for the path starts after "://", so the slashes of the scheme are not taken for it.
  // Without a scheme the authority starts at 0.
  auto path_start = u.find('/', auth_start);
  std::string_view authority = u.substr(auth_start, path_start == std::string_view::npos ? u.npos : path_start - auth_start);
  // The last "@" is the separator, so a user part that itself holds an "@" is removed whole.
  auto at = authority.rfind('@');
  std::string out(u.substr(0, auth_start));
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (path_start != std::string_view::npos) out += u.substr(path_start);
  return out;
}

// Takes the kind base off again. Zero, negative or too large results come from other sources of
// errors and give kNone; the bound relies on kOther being the highest value.
ErrorKind kind_of(const Error& error) {
  const int k = error.kind() - kClientKindBase;
  if (k <= 0 || k > static_cast<int>(ErrorKind::kOther)) return ErrorKind::kNone;
  return static_cast<ErrorKind>(k);
}

Error status_failure(Error error, int status) {
  return std::move(error).with_kind(kStatusKindBase + status);
}

// Reverses status_failure: a 404 stored as the base plus 404 comes back as 404. Anything outside
// 100 to 999 gives 0, meaning no status.
int status_of(const Error& error) {
  const int s = error.kind() - kStatusKindBase;
  return s >= 100 && s <= 999 ? s : 0;
}

// The views point at string literals and stay valid for good. An unlisted status gives an empty
// phrase.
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

  // Guards idle alone. A handle that was taken out belongs to one send, which uses it without the
  // lock.
  std::mutex mu;
  std::vector<Handle> idle;

  ~Pool() {
    for (Handle& h : idle) close(h);
  }

  // Clears the struct after freeing, so closing it twice is harmless. Null members are skipped,
  // which take() needs when just one of its two handles could be made.
  static void close(Handle& h) {
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    h = {};
  }

  Handle take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // The handle returned last is used first, as its connections are the most likely to be
        // still open.
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handle h{curl_multi_init(), curl_easy_init()};
    // A failure gives back an empty handle, and the caller must test easy for null before using
    // it.
    if (h.multi == nullptr || h.easy == nullptr) {
      close(h);
      return h;
    }
    // Connections to a few hosts (a redirect's target, say) stay open.
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 4L);
    return h;
  }

  void give_back(Handle h) {
    // Done before the handle becomes visible to others, so the next send finds no option or
    // pointer from this request.
    curl_easy_reset(h.easy);
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    // The pool was full. Closing happens outside the lock, so other sends do not wait for sockets
    // to shut down.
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

// What a configured easy handle points into; lives as long as its transfer.
struct HopSetup {
  // Zeroed so that it reads as an empty string when curl wrote no message; with_context then adds
  // no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Curl stores the pointers to these lists and does not copy them, so freeing one during the
  // transfer would leave the handle with a dangling list.
  std::unique_ptr<curl_slist, CurlDeleter> list, pins, redirects;
  std::unique_ptr<curl_mime, CurlDeleter> mime;
};

// Sets up one hop on `c`. `url` and `method`/`body` may differ from the
// request's after a redirect.
Status configure_hop(const ClientOptions& opt, const Request& req, Transfer& t, const std::string& method,
                     const std::string& url, bool send_body, const Headers& headers, std::chrono::milliseconds total,
                     CURL* c, HopSetup& s) {
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.errbuf);
  // Without it curl may use signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by send() itself, so that the address filter, the redirect policy and
  // the removal of credentials apply to each hop.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A lookup that never answers must not hold up the end of its transfer
  // (nor the other transfers of a shared multi handle).
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket_cb);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  if (opt.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, opt.ca_file->c_str());
  for (const auto& [entries, list, option] :
       {std::tuple{&opt.resolve, &s.pins, CURLOPT_RESOLVE}, std::tuple{&opt.connect_to, &s.redirects, CURLOPT_CONNECT_TO}}) {
    for (const std::string& entry : *entries) {
      // On failure curl returns null and leaves the old list alone, so the list keeps its owner
      // until the check has passed.
      curl_slist* n = curl_slist_append(list->get(), entry.c_str());
      TX_CHECK(n != nullptr, "curl_slist_append");
      // Appending to a nonempty list returns the same head. Without the release, reset() would
      // free the list it is about to hold.
      list->release();
      list->reset(n);
    }
    if (*list) curl_easy_setopt(c, option, list->get());
  }
  // An empty proxy turns off every proxy, the environment's included.
  if (!opt.use_env_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Curl reads 0 as no limit, so a zero or negative time is raised to 1 ms and runs out almost at
  // once.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, total.count())));
  auto connect = req.connect_timeout.value_or(opt.connect_timeout);
  // Here 0 would select curl's own default, so the same floor of 1 ms applies.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, connect.count())));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Big bodies to files move in larger pieces (as curl's own tool does):
  // fewer callbacks and writes per byte.
  if (std::holds_alternative<FileSink>(req.sink)) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);

  auto append = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(s.list.get(), line.c_str());
    TX_CHECK(n != nullptr, "curl_slist_append");
    s.list.release();
    s.list.reset(n);
  };
  bool has_accept = false;
  for (const auto& h : headers) {
    // Bad headers fail the request before anything is sent. A colon in the name would move the
    // point where name and value split. The message gives the name and leaves out the value.
    if (h.name.empty() || !valid_header_part(h.name) || !valid_header_part(h.value) ||
        h.name.find(':') != std::string::npos) {
      return client_error(kTextFailed).because("invalid header " + h.name);
    }
    if (iequals(h.name, "Accept")) has_accept = true;
    // For curl, "Name:" with no value means remove this header, while "Name;" sends it with an
    // empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // libcurl adds these on its own; we send only what callers ask for.
  if (!has_accept) append("Accept:");
  // An empty Expect stops curl from announcing 100-continue on larger bodies and waiting for the
  // peer's go-ahead.
  append("Expect:");
  if (req.range) {
    // Both ends are inclusive: 100 and 199 give "bytes=100-199", 200 bytes. Without an end,
    // "bytes=100-" asks for the rest.
    append("Range: bytes=" + std::to_string(req.range->start) + "-" +
           (req.range->end ? std::to_string(*req.range->end) : ""));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, s.list.get());

  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // NOBODY both selects HEAD and tells curl not to wait for the body that Content-Length
    // announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // This changes just the method word. Whether a body goes along is decided by the options
    // below, so a DELETE with an empty body sends none.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A form takes precedence over req.body when both are set.
    if (send_body && req.multipart) {
      s.mime.reset(curl_mime_init(c));
      for (const auto& p : req.multipart->parts) {
        curl_mimepart* part = curl_mime_addpart(s.mime.get());
        curl_mime_name(part, p.name.c_str());
        if (p.file) {
          // Fails when the file cannot be read, which reports a bad path before the request goes
          // out.
          if (curl_mime_filedata(part, p.file->c_str()) != CURLE_OK) {
            return client_error(kTextFailed).because("could not read " + p.file->string());
          }
        } else {
          // The size is passed explicitly, so the value may hold NUL bytes.
          curl_mime_data(part, p.value.data(), p.value.size());
        }
        // Must come after curl_mime_filedata, which sets a file name of its own from the path.
        if (p.filename) curl_mime_filename(part, p.filename->c_str());
        if (!p.content_type.empty()) {
          curl_mime_type(part, p.content_type.c_str());
        } else if (p.filename) {
          curl_mime_type(part, "application/octet-stream");
        }
      }
      curl_easy_setopt(c, CURLOPT_MIMEPOST, s.mime.get());
    } else if (send_body && (!req.body.empty() || has_body_method(method))) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // Curl does not copy this buffer, so the request's body must stay unchanged until the hop
      // ends. The explicit size set before lets it contain NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    } else if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
  }

  return ok_status();
}

// The outcome of a hop that ended with `result`.
Result<Response> hop_result(const Request& req, Transfer& t, CURLcode result, const std::string& method,
                            const std::string& url, CURL* c, const char* errbuf) {
  auto fail = [&](Error e) { return with_context(std::move(e), method, url, errbuf); };
  // Our own reasons are tested before curl's code, because the loops pass CURLE_OK for transfers
  // they cut short and a callback's refusal shows up as a mere write error.
  if (t.cancelled) return with_context(client_error(kTextCancelled), method, url, "");
  if (t.stalled) {
    // stall_timeout holds a value here, since stalled is set only after comparing against it.
    return with_context(client_error(kTextTimeout), method, url,
                        "nothing received for " + std::to_string(req.stall_timeout->count()) + " ms");
  }
  if (t.stopped) return with_context(std::move(*t.stopped), method, url, "");
  if (t.too_large) {
    return with_context(client_error(kTextTooLarge), method, url,
                        "over " + std::to_string(t.cap) + " bytes");
  }
  if (t.address_refused && result == CURLE_COULDNT_CONNECT) {
    return with_context(client_error(kTextNotAllowed), method, url, "every address of the host was refused");
  }
  // A write error counts as success when we caused it on purpose, by cutting a long error body or
  // a long redirect body. Any other code is a failure.
  if (result != CURLE_OK && !((t.truncated_error_body || t.redirect_body_cut) && result == CURLE_WRITE_ERROR)) {
    return fail(error_for(result));
  }
  // The peer closed without a complete set of final headers, so there is no status worth
  // returning.
  if (!t.headers_done) return fail(client_error(kTextInterrupted));
  // Must precede the Response: a success for a file sink means that fsync has accepted the data.
  if (auto s = t.finish_file(); !s.ok()) return with_context(std::move(s).error(), method, url, "");

  Response r;
  r.status = t.status;
  r.reason = t.reason;
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  r.body_bytes = t.body_bytes;
  char* eff = nullptr;
  // The string belongs to the easy handle, so it is copied into r.url before the handle is reset
  // or freed.
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
  r.url = eff != nullptr ? eff : url;
  if (!t.final_hop) {
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    // The resolved Location travels in the body slot of a hop response.
    r.body = next != nullptr ? next : "";
    // A hop cut short before its end leaves curl without the target.
    if (r.body.empty())
      if (auto location = r.headers.get("Location"))
        r.body = resolve_url_reference(url, *location).value_or("");
  }
  return r;
}

// Runs one hop on the handle's own multi.
Result<Response> perform_hop(const ClientOptions& opt, const Request& req, Transfer& t,
                             const std::string& method, const std::string& url, bool send_body,
                             const Headers& headers, std::chrono::milliseconds total,
                             const Client::Pool::Handle& handle) {
  CURL* c = handle.easy;
  CURLM* multi = handle.multi;
  // Declared before the guard below, so it is destroyed after it.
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
      // This code has no case of its own in error_for, so a failing multi handle is reported as a
      // general failure.
      result = CURLE_FAILED_INIT;
      break;
    }
    // No transfer is running, so ours has ended. Its result comes only through the message queue;
    // leaving without reading it would turn a failure into CURLE_OK.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // Looked at after the check for completion, so a transfer that has already finished is not
    // reported as cancelled.
    if (t.is_cancelled()) {
      t.cancelled = true;
      break;
    }
    if (req.stall_timeout && Clock::now() - t.last_activity > *req.stall_timeout) {
      t.stalled = true;
      break;
    }
    // Returns on socket activity or after 20 ms, which bounds how late a cancel or a stall is
    // noticed.
    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  // An unfinished transfer's connection is closed here, not kept.
  curl_multi_remove_handle(multi, c);

  // Runs while the handle still holds its state; the guard resets it only after this value has
  // been built.
  return hop_result(req, t, result, method, url, c, s.errbuf);
}

}  // namespace

Result<Response> Client::send(const Request& req) const {
  global_init();
  const auto total = req.total_timeout.value_or(options_.total_timeout);
  // Fixed once for the whole chain. With a total of 30 s and a first hop of 12 s, the next hop
  // gets at most 18 s.
  const auto deadline = Clock::now() + total;
  const std::uint64_t cap = req.max_body_bytes.value_or(options_.max_body_bytes);

  // Caller headers are added to the defaults and do not replace them, so a name present in both is
  // sent twice.
  Headers headers = options_.default_headers;
  for (const auto& h : req.headers) headers.add(h.name, h.value);

  std::string method = req.method;
  std::string url = req.url;
  bool send_body = true;
  // The URLs asked so far, in order. Its size also counts the redirects, and the redirect policy
  // gets to see it.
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
  // The local shared_ptr is declared first and so outlives the lease, which needs the pool to
  // return its handle.
  Lease lease{*pool, pool->take()};
  if (lease.handle.easy == nullptr) return client_error(kTextFailed).because("could not start a transfer");

  for (;;) {
    // Each hop gets a new Transfer, so no status, header, flag or open file carries over.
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
    // A Location that could not be resolved ends the chain, and the caller gets the 3xx reply
    // itself with an empty body.
    if (next.empty()) return r;
    // With max_redirects at 2, two redirects are followed: after the third reply of this kind the
    // size is 3 and the send fails. At 0 the first redirect already fails.
    if (static_cast<int>(requested.size()) > options_.max_redirects) {
      return with_context(client_error(kTextTooManyRedirects), method, req.url, "");
    }
    if (options_.redirect_policy) {
      // Asked before the next hop is set up, so a refused target is never contacted.
      Status s = options_.redirect_policy(requested, next);
      if (!s.ok()) return with_context(std::move(s).error(), method, url, "redirect to " + redact_url(next));
    }
    // A 303 always goes on as GET; 301 and 302 do so only after a POST. A 307 or 308 repeats
    // method and body.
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
  // The flag lets a scheme curl does not support pass the parser. Such a target is still refused
  // by the protocol list when its hop starts.
  if (curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  // Curl allocated the string, so it is copied first and then released with curl's own function.
  curl_free(out);
  return text;
}

// ---- Transfers side by side -------------------------------------------------

struct AsyncClient::Impl {
  // Held by unique_ptr so that its address stays the same while it moves between queue, map and
  // finish(); curl has pointers into req, t and setup.
  struct Job {
    Request req;
    Done done;
    Transfer t;
    HopSetup setup;
    CURL* easy = nullptr;
    ~Job() {
      if (easy != nullptr) curl_easy_cleanup(easy);
    }
  };

  ClientOptions options;
  CURLM* multi = nullptr;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Job>> incoming;
  // Raised in send() and lowered in end(), so it covers queued jobs as well as running ones.
  std::size_t in_flight = 0;
  bool stopping = false;
  std::thread thread;
  // Only the client's thread touches these.
  std::map<CURL*, std::unique_ptr<Job>> running;

  // Owns the job until it reaches running. On each failure before that the job goes to end(), so
  // its callback still hears about it.
  void start(std::unique_ptr<Job> job) {
    Transfer& t = job->t;
    t.req = &job->req;
    t.cap = job->req.max_body_bytes.value_or(options.max_body_bytes);
    t.follow = false;
    t.filters[0] = &job->req.address_filter;
    job->easy = curl_easy_init();
    if (job->easy == nullptr) return end(std::move(job), client_error(kTextFailed).because("could not start a transfer"));
    Headers headers = options.default_headers;
    for (const auto& h : job->req.headers) headers.add(h.name, h.value);
    auto total = job->req.total_timeout.value_or(options.total_timeout);
    if (auto s = configure_hop(options, job->req, t, job->req.method, job->req.url, true, headers, total, job->easy,
                               job->setup);
        !s.ok()) {
      return end(std::move(job), std::move(s).error());
    }
    if (curl_multi_add_handle(multi, job->easy) != CURLM_OK)
      return end(std::move(job), client_error(kTextFailed).because("could not start a transfer"));
    // Read before the job is moved: arguments may be evaluated in any order, so job->easy within
    // the emplace call could find an empty pointer.
    CURL* key = job->easy;
    running.emplace(key, std::move(job));
  }

  // Takes a transfer out of the multi handle and reports how it ended.
  void finish(CURL* easy, CURLcode code) {
    auto node = running.extract(easy);
    if (node.empty()) return;
    std::unique_ptr<Job> job = std::move(node.mapped());
    // The handle must leave the multi before end() destroys the job and with it the easy handle.
    curl_multi_remove_handle(multi, easy);
    auto result = hop_result(job->req, job->t, code, job->req.method, job->req.url, easy, job->setup.errbuf);
    end(std::move(job), std::move(result));
  }

  void end(std::unique_ptr<Job> job, Result<Response> result) {
    // Taken out first so that the job, with its handle and buffers, is gone before user code runs.
    // The callback also runs without mu, so it may call send() or in_flight().
    Done done = std::move(job->done);
    job.reset();
    {
      std::lock_guard lock(mu);
      --in_flight;
    }
    if (done) done(std::move(result));
  }

  void loop() {
    for (;;) {
      std::vector<std::unique_ptr<Job>> fresh;
      bool stop;
      {
        std::lock_guard lock(mu);
        // Swapping keeps the lock short: jobs are started, and callbacks run, after it is
        // released.
        fresh.swap(incoming);
        stop = stopping;
      }
      for (auto& job : fresh) {
        if (stop) {
          Error cut = client_error(kTextCancelled).because(job->req.method + " " + redact_url(job->req.url));
          end(std::move(job), std::move(cut));
        } else {
          start(std::move(job));
        }
      }
      if (stop) break;
      int left = 0;
      curl_multi_perform(multi, &left);
      // Both fields are passed by value, since removing the handle inside finish() makes msg
      // invalid.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      // Flags and stalls are looked at on every turn, as a lone send does.
      std::vector<CURL*> cut;
      for (auto& [easy, job] : running) {
        Transfer& t = job->t;
        if (t.is_cancelled()) {
          t.cancelled = true;
        } else if (job->req.stall_timeout && Clock::now() - t.last_activity > *job->req.stall_timeout) {
          t.stalled = true;
        }
        if (t.cancelled || t.stalled) cut.push_back(easy);
      }
      // The code does not matter here, as hop_result looks at cancelled and stalled first.
      for (CURL* easy : cut) finish(easy, CURLE_OK);
      // Wakes on socket activity, on curl_multi_wakeup from send() or stop(), or after 50 ms for
      // the next look at the flags.
      curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    std::vector<CURL*> all;
    for (auto& [easy, job] : running) {
      // Makes hop_result report a cancellation for transfers still open at shutdown.
      job->t.cancelled = true;
      all.push_back(easy);
    }
    for (CURL* easy : all) finish(easy, CURLE_OK);
  }
};

AsyncClient::AsyncClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->multi = curl_multi_init();
  TX_CHECK(impl_->multi != nullptr, "curl_multi_init");
  Impl* impl = impl_.get();
  // Started last, because the loop reads options and multi at once and without a lock. It holds a
  // plain pointer to Impl, which does not move when the unique_ptr does.
  impl_->thread = std::thread([impl] { impl->loop(); });
}

AsyncClient::~AsyncClient() {
  // The thread must have ended before the multi handle it polls is freed.
  stop();
  curl_multi_cleanup(impl_->multi);
}

void AsyncClient::send(Request request, Done done) {
  auto job = std::make_unique<Impl::Job>();
  job->req = std::move(request);
  job->done = std::move(done);
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      ++impl_->in_flight;
      impl_->incoming.push_back(std::move(job));
    }
  }
  // A job still held here was not moved into the queue, so the client had stopped. Its callback
  // runs on the caller's thread, after the lock is released.
  if (job) {
    if (job->done)
      job->done(client_error(kTextCancelled).because(job->req.method + " " + redact_url(job->req.url)));
    return;
  }
  // Without this a new job could wait up to 50 ms for the loop's poll to end.
  curl_multi_wakeup(impl_->multi);
}

std::size_t AsyncClient::in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->in_flight;
}

void AsyncClient::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  // After a first join the thread is no longer joinable, so the destructor may call stop() again.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

}  // namespace tessarix::http
