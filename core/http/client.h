// The one HTTP client of both programs, over libcurl.
//
// Safe by default: no redirects followed, no proxy, no User-Agent, TLS peer
// and host verification always on, a body cap enforced while the body
// streams. A non-2xx status is not an error: the Response carries it.
// Error texts and causes never hold a URL's query string (signed links).
//
//   tessarix::http::Client client({.total_timeout = std::chrono::seconds(20)});
//   tessarix::http::Request req;
//   req.method = "POST";
//   req.url = base + "/heartbeat";
//   req.headers.add("Content-Type", "application/json");
//   req.body = payload;
//   req.max_body_bytes = 8 << 20;
//   req.cancel = &stop_flag;                       // std::atomic<bool>
//   auto res = client.send(req);                   // Result<Response>
//   if (!res) { if (kind_of(res.error()) == ErrorKind::kTimeout) ... }
//   else if (res->status == 200) use(res->body);
//
// Downloads: req.sink = FileSink{path}; with req.range = ByteRange{have}
// and FileSink{path, .resume = true}, a 206 reply appends at `have` and a 200
// reply rewrites the file from zero. CallbackSink sees status and headers
// before the first body byte and may refuse the body.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/socket.h>
#include <vector>

#include "core/errors/kinds.h"
#include "core/result.h"
#include "core/text/text.h"

namespace tessarix::http {

struct Header {
  std::string name;
  std::string value;
};

// Header list in wire order; names compare without letter case; a repeated
// header keeps every value.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> list) : list_(list) {}

  void add(std::string name, std::string value);
  // Replaces every header of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value, or none.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Header>& list() const { return list_; }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

 private:
  std::vector<Header> list_;
};

using text::iequals;

// One part of a multipart/form-data body. With `file` set the part's content
// is read from that file while sending (not loaded into memory); otherwise
// `value` is the content. `filename` set makes it a file part.
struct FormPart {
  std::string name = {};
  std::string value = {};
  std::optional<std::string> filename = std::nullopt;
  std::string content_type = {};  // empty: none for fields, octet-stream for files
  std::optional<std::filesystem::path> file = std::nullopt;
};

struct Multipart {
  std::vector<FormPart> parts;

  Multipart& field(std::string name, std::string value);
  Multipart& file_bytes(std::string name, std::string filename, std::string bytes,
                        std::string content_type = "application/octet-stream");
  // Streams the file; its file name is the last component of the path.
  Multipart& file_path(std::string name, std::filesystem::path path,
                       std::string content_type = "application/octet-stream");
};

// "Range: bytes=<start>-[<end>]" (end inclusive).
struct ByteRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end = std::nullopt;
};

// The body stays in Response::body.
struct MemorySink {};

// A 2xx body goes to `path`. With `resume` and a request range, a 206 reply
// whose Content-Range starts at the range start is appended there; a 200
// reply rewrites the file from zero. Without `resume` the file is truncated.
// Non-2xx bodies stay in memory (under the cap) and the file is untouched.
// The file is flushed to disk before send() returns.
struct FileSink {
  std::filesystem::path path = {};
  bool resume = false;
};

// Streaming to the caller. `on_start` runs once status and headers are in,
// before any body byte; an error from either callback stops the transfer and
// is returned unchanged.
struct CallbackSink {
  std::function<Status(int status, const Headers& headers)> on_start = nullptr;
  std::function<Status(std::string_view chunk)> on_data = nullptr;
};

using Sink = std::variant<MemorySink, FileSink, CallbackSink>;

// Decides one redirect: gets the URLs requested so far (first one included)
// and the next URL; an error refuses it and becomes the request's error.
using RedirectPolicy =
    std::function<Status(const std::vector<std::string>& requested, const std::string& next)>;

// Decides whether a connection may be opened to an address, once its name is
// resolved and before connecting: the address judged is the address used,
// so a name that answers differently later gains nothing.
using AddressFilter = std::function<bool(const sockaddr* address)>;

struct Request {
  std::string method = "GET";
  std::string url = {};
  Headers headers = {};
  std::string body = {};  // sent when not empty, or always for POST/PUT/PATCH
  std::optional<Multipart> multipart = std::nullopt;  // replaces `body`
  std::optional<ByteRange> range = std::nullopt;

  // Overrides of the client's settings for this request.
  std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
  std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;
  // Fails with "request timed out" when nothing of the final reply (no
  // line of its head, no body byte) arrives for this long; interim 1xx
  // replies do not count. A slow but moving transfer goes on.
  std::optional<std::chrono::milliseconds> stall_timeout = std::nullopt;
  // A 2xx body over the cap fails with "response too large" (at once when
  // Content-Length announces it); a non-2xx body is silently cut at the cap.
  std::optional<std::uint64_t> max_body_bytes = std::nullopt;
  // A non-2xx body is cut at this when it is smaller than the cap (a
  // download's cap is huge; its error pages need not be).
  std::optional<std::uint64_t> max_error_body_bytes = std::nullopt;

  // Either stops the transfer with "request cancelled"; checked often.
  const std::atomic<bool>* cancel = nullptr;
  std::function<bool()> stop = nullptr;
  // Body bytes received so far and the announced total, when known.
  std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)> progress = nullptr;
  // Called when a connection (TLS included) is up and the request is about
  // to go out, on every hop: a timeout after it is a server that took the
  // request and did not answer.
  std::function<void()> on_connected = nullptr;

  // Every connection this request opens (each redirect's too) is put to
  // this; a refused address is never connected to, and when no other
  // address of the host is left the request fails with "address not allowed".
  AddressFilter address_filter = nullptr;

  Sink sink = MemorySink{};
};

struct Response {
  int status = 0;
  std::string reason;  // from the status line; may be empty (HTTP/2)
  Headers headers;     // of the last response only
  std::string body;    // MemorySink, or a non-2xx reply
  std::uint64_t body_bytes = 0;  // body bytes received, whatever the sink
  std::string url;     // the final URL (after followed redirects)
};

inline constexpr std::uint64_t kDefaultMaxBodyBytes = 8ull << 20;
inline constexpr std::uint64_t kMaxRedirectBodyBytes = 64ull << 10;

struct ClientOptions {
  // From the start of connecting to the last body byte.
  std::chrono::milliseconds total_timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // Proxy named by http_proxy/https_proxy/no_proxy; otherwise none at all.
  bool use_env_proxy = false;
  // Redirects are returned as-is unless this is set; then at most
  // `max_redirects` are followed, each put to `redirect_policy` if given.
  // A followed redirect's body is discarded up to kMaxRedirectBodyBytes;
  // past that its connection is dropped and the redirect followed anyway.
  bool follow_redirects = false;
  int max_redirects = 5;
  RedirectPolicy redirect_policy = nullptr;
  // Connections opened for followed redirects to another origin than the
  // first URL's are put to this as to a request's `address_filter` (the
  // first URL's host is the caller's choice).
  AddressFilter redirect_address_filter = nullptr;
  // Sent with every request (before the request's own).
  Headers default_headers = {};
  // Trust only these CA certificates (PEM) in place of the system's, for
  // tests and pinned peers; verification stays on either way.
  std::optional<std::filesystem::path> ca_file = std::nullopt;
  // Name pins, "HOST:PORT:ADDRESS[,ADDRESS…]": the host is reached only at
  // these addresses, never through a resolver, while TLS still checks the
  // certificate against the host name.
  std::vector<std::string> resolve = {};
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT": connections meant for HOST:PORT go
  // there instead (tests send port 443 to a fake's port).
  std::vector<std::string> connect_to = {};
};

// Thread-safe. Connections are kept alive and reused by later sends of this
// client (and of its copies, which share them): a send takes an idle
// connection to the same host, port and settings, or opens one. Concurrent
// sends each use their own. A transfer that did not end cleanly (cancelled,
// cut, refused by a cap or a callback) closes its connection. Bodies arrive
// exactly as sent: no Accept-Encoding is offered and nothing is decompressed.
class Client {
 public:
  Client();
  explicit Client(ClientOptions options);

  Result<Response> send(const Request& request) const;
  Result<Response> get(std::string url) const;

  const ClientOptions& options() const { return options_; }

  // Handles kept for reuse, each holding its open connections.
  struct Pool;

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

// The fixed texts of the client's errors. Causes carry the method, the URL
// without its query and the transport's own message.
inline constexpr std::string_view kTextTimeout = "request timed out";
inline constexpr std::string_view kTextCancelled = "request cancelled";
inline constexpr std::string_view kTextTooLarge = "response too large";
inline constexpr std::string_view kTextConnect = "could not connect";
inline constexpr std::string_view kTextTls = "secure connection failed";
inline constexpr std::string_view kTextInterrupted = "transfer interrupted";
inline constexpr std::string_view kTextBadUrl = "invalid URL";
inline constexpr std::string_view kTextTooManyRedirects = "too many redirects";
inline constexpr std::string_view kTextWriteFailed = "could not write the download file";
inline constexpr std::string_view kTextBadRange = "range reply does not match the request";
inline constexpr std::string_view kTextNotAllowed = "address not allowed";
inline constexpr std::string_view kTextFailed = "request failed";

enum class ErrorKind {
  kNone,  // not an error of this client
  kTimeout,
  kCancelled,
  kTooLarge,
  kConnect,      // refused, unreachable, name not resolved
  kTls,          // handshake or certificate verification
  kInterrupted,  // the connection broke while sending or receiving
  kBadUrl,
  kTooManyRedirects,
  kWriteFailed,
  kBadRange,
  kNotAllowed,  // an address filter refused every address of the host
  kOther,
};

// The client's kinds and the kinds of HTTP status failures, as numbers of
// Error::kind() (their ranges are in core/errors/kinds.h).
using tessarix::kClientKindBase;
using tessarix::kStatusKindBase;
// The kind the client gave `error` (kept when callers wrap it), or kNone.
ErrorKind kind_of(const Error& error);
// Marks a failure that stands for an HTTP status (a 503 its caller refused).
Error status_failure(Error error, int status);
// The status such a failure stands for, or 0.
int status_of(const Error& error);

// "scheme://host[:port]/path": the URL without user info, query or fragment.
std::string redact_url(std::string_view url);

// `reference` (a Location value) resolved against `base`, as a browser
// follows a redirect; none when either cannot be read.
std::optional<std::string> resolve_url_reference(const std::string& base, const std::string& reference);

// The standard reason phrase of a status ("No Content"), or "".
std::string_view reason_phrase(int status);

}  // namespace tessarix::http
