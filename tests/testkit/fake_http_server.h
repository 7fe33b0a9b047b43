// A scriptable HTTP/1.1 server for tests, on 127.0.0.1 and a free port.
// Every fake peer (compute platform, ComfyUI, cloud API, model hubs) is built
// on it. Replies are written byte by byte as scripted, so tests can send
// broken JSON, duplicate headers, wrong lengths, chunked bodies, stalls and
// closed connections.
//
//   tessarix::testkit::FakeHttpServer server;
//   server.route("GET", "/api/x", Reply::json(200, R"({"code":1})"));
//   server.route("POST", Match::prefix("/jobs/"), {Reply::empty(500), Reply::json(200, "{}")});
//   server.route("GET", "/big", [](const RecordedRequest& r) { return Reply::text(200, r.query); });
//   Reply slow = Reply::text(200, std::string(1 << 20, 'x'));
//   slow.stall_after = 1000;                     // sends 1000 body bytes, then hangs
//   server.route("GET", "/slow", slow);
//   call(server.base_url() + "/api/x");
//   ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
//   EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer t");
//
// A route's reply list answers one reply per call; the last one repeats.
// Adding a route with the same method and pattern replaces the old one;
// otherwise the first route added that matches answers. Unmatched requests
// get 404 "no route". Method "*" matches any method.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarix::testkit {

// One part of a multipart/form-data body.
struct FormPartSeen {
  std::string name;
  std::optional<std::string> filename;
  std::string headers;  // the part's header lines, as sent
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query, not decoded
  std::string query;   // after "?", not decoded; empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // de-chunked

  // First value of a header (name without letter case), or none.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_all(std::string_view name) const;
  // A query parameter's raw value (not decoded), or none.
  std::optional<std::string> query_param(std::string_view name) const;
  // The parts of a multipart/form-data body, in order; empty for any other.
  std::vector<FormPartSeen> form_parts() const;
};

struct Reply {
  int status = 200;
  std::string reason = {};  // empty: the standard phrase
  // Written in order, repeats kept. Content-Length is added unless present
  // here, or the reply is chunked.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};

  // Transfer-Encoding: chunked, `chunk_size` body bytes per chunk.
  bool chunked = false;
  std::size_t chunk_size = 16 * 1024;
  // Announce this length instead of the body's size (for truncated bodies).
  std::optional<std::uint64_t> content_length = std::nullopt;

  // Waits before the status line.
  std::chrono::milliseconds delay{0};
  // Pause after every body write of `write_size` bytes (slow bodies).
  std::chrono::milliseconds write_interval{0};
  std::size_t write_size = 16 * 1024;
  // After this many body bytes, hang until the peer goes or the server stops.
  std::optional<std::size_t> stall_after = std::nullopt;
  // Close the connection after the reply (or after the body is cut short).
  bool close = false;
  // Close the connection without writing anything.
  bool close_without_reply = false;
  // Written as-is instead of everything above (status line included); the
  // connection is then closed.
  std::optional<std::string> raw = std::nullopt;

  // No body.
  static Reply empty(int status);
  static Reply text(int status, std::string body);
  static Reply json(int status, std::string body);
  static Reply bytes(int status, std::string body, std::string content_type);
  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A live connection handed to a raw handler: it may write anything, or take
// the socket over (a websocket fake does).
class RawConnection {
 public:
  virtual ~RawConnection() = default;
  // False once the peer has gone.
  virtual bool write(std::string_view bytes) = 0;
  // Bytes the server had read past the request (the start of the next one).
  virtual std::string leftover() const = 0;
  // Hands the socket's file descriptor over; the server forgets it.
  virtual int release_fd() = 0;
};
using RawHandler = std::function<void(const RecordedRequest&, RawConnection&)>;

class Match {
 public:
  static Match exact(std::string path);
  static Match prefix(std::string prefix);
  // ECMAScript regex over the whole path.
  static Match regex(std::string pattern);
  Match(const char* path) : Match(exact(path)) {}  // NOLINT: implicit by design
  Match(std::string path) : Match(exact(std::move(path))) {}  // NOLINT

  bool matches(std::string_view path) const;
  bool same_as(const Match& other) const { return kind_ == other.kind_ && text_ == other.text_; }

 private:
  enum class Kind { kExact, kPrefix, kRegex };
  Match(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
  std::shared_ptr<const void> regex_;
};

class FakeHttpServer {
 public:
  // Listens at once; the port is free for the test's lifetime.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", no trailing "/".
  std::string base_url() const;

  void route(std::string method, Match match, Reply reply);
  void route(std::string method, Match match, std::vector<Reply> replies);
  void route(std::string method, Match match, Handler handler);
  void route_raw(std::string method, Match match, RawHandler handler);
  void clear_routes();

  // Every request received so far, in arrival order (raw routes included).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  void clear_requests();
  // Connections accepted so far (kept-alive requests share one).
  std::size_t connection_count() const;
  // The most requests answered at once so far (from request read to the
  // reply's last byte).
  std::size_t peak_requests_in_flight() const;
  // True once at least `count` requests arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Stops accepting, wakes stalled replies, closes every connection, joins.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarix::testkit
