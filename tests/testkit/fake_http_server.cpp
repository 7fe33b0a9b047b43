/*
 * Serves scripted HTTP/1.1 replies on loopback, one thread per connection. The acceptor polls the
 * listening socket and starts a worker for each connection; the worker reads a request, logs it,
 * takes an answer from the route table and writes it, then repeats until the reply or the peer
 * ends the connection. Routes, log, counters, descriptors and worker threads are shared under one
 * mutex, which is not held while handlers run or replies are written. Polls also watch a wake
 * pipe, so stop() can interrupt reads, delays and stalls before it joins the threads.
 */
#include "tests/testkit/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <regex>
#include <thread>

#include "core/http/client.h"

namespace tessarix::testkit {

namespace beast_http = boost::beast::http;

namespace {

// Prints the text for errno, so call it directly after the failed system call, before anything
// else can change errno.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

bool iequal(std::string_view a, std::string_view b) { return http::iequals(a, b); }

}  // namespace

// Takes everything after "boundary=" as the boundary, so that parameter must come last and
// unquoted. Parts are cut out by searching for the delimiter, and a part without a following
// delimiter is dropped.
std::vector<FormPartSeen> RecordedRequest::form_parts() const {
  std::vector<FormPartSeen> parts;
  std::string type = header("Content-Type").value_or("");
  auto b = type.find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary = "--" + type.substr(b + 9);
  auto quoted = [](const std::string& head, const std::string& key) -> std::optional<std::string> {
    auto f = head.find(key + "=\"");
    if (f == std::string::npos) return std::nullopt;
    f += key.size() + 2;
    return head.substr(f, head.find('"', f) - f);
  };
  size_t pos = 0;
  while ((pos = body.find(boundary, pos)) != std::string::npos) {
    // The 2 skips the CRLF after the delimiter. On the closing delimiter it skips the final "--"
    // instead; no blank line follows there, so the next search fails and ends the loop.
    size_t head_start = pos + boundary.size() + 2;
    size_t head_end = body.find("\r\n\r\n", head_start);
    if (head_end == std::string::npos) break;
    size_t next = body.find("\r\n" + boundary, head_end);
    if (next == std::string::npos) break;
    FormPartSeen p;
    p.headers = body.substr(head_start, head_end - head_start);
    // " name=" so that "filename=" is not taken for it.
    p.name = quoted(p.headers, " name").value_or("");
    p.filename = quoted(p.headers, "filename");
    p.content = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(p));
    // Steps over the CRLF only, so that the delimiter which ended this part is found again as the
    // start of the next.
    pos = next + 2;
  }
  return parts;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) out.push_back(v);
  }
  return out;
}

// The first match wins. For "a=1&v=42", "v" gives "42"; a name present without "=" gives an empty
// string, which differs from the nullopt of an absent one.
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::text(int status, std::string body) {
  return bytes(status, std::move(body), "text/plain; charset=utf-8");
}

Reply Reply::json(int status, std::string body) { return bytes(status, std::move(body), "application/json"); }

Reply Reply::bytes(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// Compiles the pattern once, and copies of the Match share the result. A malformed pattern throws
// std::regex_error here, when the route is set up, not while a request is served.
Match::Match(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
  if (kind_ == Kind::kRegex) regex_ = std::make_shared<const std::regex>(text_, std::regex::ECMAScript);
}

Match Match::exact(std::string path) { return Match(Kind::kExact, std::move(path)); }
Match Match::prefix(std::string prefix) { return Match(Kind::kPrefix, std::move(prefix)); }
Match Match::regex(std::string pattern) { return Match(Kind::kRegex, std::move(pattern)); }

bool Match::matches(std::string_view path) const {
  switch (kind_) {
    case Kind::kExact:
      return path == text_;
    case Kind::kPrefix:
      // substr() clamps to the path's length, so a path shorter than the prefix compares unequal.
      // An empty prefix matches every path.
      return path.substr(0, text_.size()) == text_;
    case Kind::kRegex:
      return std::regex_match(path.begin(), path.end(), *static_cast<const std::regex*>(regex_.get()));
  }
  return false;
}

namespace {

// A route is filled with one of replies, handler or raw. find() tests raw first, then handler, and
// otherwise indexes replies, which must therefore not be empty.
struct Route {
  std::string method;
  Match match;
  std::vector<Reply> replies;
  std::size_t next = 0;
  Handler handler;
  RawHandler raw;
};

// What a connection thread does with one request.
struct Answer {
  // Holds copies, so a route may be replaced or cleared while a worker is still answering from it.
  std::optional<Reply> reply;
  Handler handler;
  RawHandler raw;
};

}  // namespace

struct FakeHttpServer::Impl {
  int listen_fd = -1;
  // stop() writes one byte to this pipe; its read end sits in every poll() beside the socket.
  int wake_read = -1;
  int wake_write = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  // Guards the fields below it. `stopping` is atomic instead, because the wait functions read it
  // without the lock.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  std::vector<RecordedRequest> log;
  // Descriptors the server still owns, which stop() shuts down. One must be removed before it is
  // closed, or stop() could hit an unrelated descriptor that got the same number.
  std::list<int> open_fds;
  std::size_t connections = 0;
  std::size_t in_flight = 0, peak_in_flight = 0;
  std::vector<std::thread> workers;

  // Waits up to `ms` (forever when negative) for `fd` to turn readable;
  // false when the server stops first.
  bool wait_readable(int fd, int ms) {
    pollfd p[2] = {{wake_read, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
      // With a negative fd only the wake pipe is polled, which turns the call into a sleep that
      // stop() can cut short.
      int n = ::poll(p, fd >= 0 ? 2 : 1, ms);
      if (n < 0 && errno == EINTR) continue;
      // Tested before n, so a stop wins even when the socket is readable too. A timeout leaves n
      // at 0 and also returns false.
      if (stopping.load() || (p[0].revents != 0)) return false;
      return n > 0;
    }
  }

  // Sleeps, unless the server stops.
  bool pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return !stopping.load();
    wait_readable(-1, static_cast<int>(d.count()));
    return !stopping.load();
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and end the
      // whole test process. send() may also take only part of the bytes, hence the loop.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Holds the connection open until the peer goes or the server stops.
  void stall(int fd) {
    char b[4096];
    while (wait_readable(fd, -1)) {
      // Incoming bytes are read and dropped; left in the socket, they would make every later
      // poll() return at once. A result of 0 means the peer closed.
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return;
    }
  }

  // Choosing a reply and advancing the route's position happen under one lock, so parallel
  // connections to the same route each take their own step in the sequence.
  Answer find(const RecordedRequest& req) {
    std::lock_guard lock(mu);
    for (auto& r : routes) {
      if ((r.method != "*" && r.method != req.method) || !r.match.matches(req.path)) continue;
      if (r.raw) return {std::nullopt, nullptr, r.raw};
      if (r.handler) return {std::nullopt, r.handler, nullptr};
      // With two replies, successive calls see next = 0, 1, 2 and use index 0, 1, 1; next then
      // stays at 2.
      Reply reply = r.replies[std::min(r.next, r.replies.size() - 1)];
      if (r.next < r.replies.size()) ++r.next;
      return {std::move(reply), nullptr, nullptr};
    }
    return {Reply::text(404, "no route"), nullptr, nullptr};
  }

  // Reads one request; false on EOF, a broken request or a stop.
  bool read_request(int fd, std::string& buf, RecordedRequest& out) {
    beast_http::request_parser<beast_http::string_body> parser;
    // Lets put() go on into the body in the same call instead of stopping after the header.
    parser.eager(true);
    // 4 GiB for the body and 1 MiB for the header, well above Beast's defaults, which large test
    // uploads would exceed.
    parser.body_limit(std::uint64_t{1} << 32);
    parser.header_limit(1u << 20);
    bool continued = false;
    for (;;) {
      if (!buf.empty()) {
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
        buf.erase(0, used);
        // need_more only says that the request is incomplete; any other error means it is
        // malformed, and the connection is dropped without a reply.
        if (ec && ec != beast_http::error::need_more) return false;
        if (parser.is_done()) break;
        // Parses what is already buffered before waiting. Polling now could block forever, since
        // the peer may have nothing more to send.
        if (!ec && used > 0) continue;
      }
      // A client that sent "Expect: 100-continue" may hold its body back until this interim reply.
      // It goes out at most once, and not at all when the whole request has already arrived.
      if (parser.is_header_done() && !continued) {
        continued = true;
        auto expect = parser.get().find(beast_http::field::expect);
        if (expect != parser.get().end() && iequal(std::string(expect->value()), "100-continue") &&
            !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
          return false;
        }
      }
      if (!wait_readable(fd, -1)) return false;
      char chunk[64 * 1024];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    const auto& msg = parser.get();
    out.method = std::string(msg.method_string());
    out.target = std::string(msg.target());
    auto q = out.target.find('?');
    out.path = out.target.substr(0, q);
    out.query = q == std::string::npos ? "" : out.target.substr(q + 1);
    for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = msg.body();
    return true;
  }

  // Writes a scripted reply; true when the connection may serve another.
  bool write_reply(int fd, const RecordedRequest& req, const Reply& r) {
    // The order matters: close_without_reply wins over everything, even the delay, while a raw
    // reply still waits for its delay.
    if (r.close_without_reply) return false;
    if (!pause(r.delay)) return false;
    if (r.raw) {
      send_all(fd, *r.raw);
      return false;
    }
    std::string reason = r.reason.empty() ? std::string(http::reason_phrase(r.status)) : r.reason;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
    bool has_length = false, has_te = false;
    for (const auto& [k, v] : r.headers) {
      // A length or encoding header scripted by the test replaces the automatic one, so
      // deliberately wrong framing goes out as written.
      has_length = has_length || iequal(k, "Content-Length");
      has_te = has_te || iequal(k, "Transfer-Encoding");
      head += k + ": " + v + "\r\n";
    }
    if (r.chunked && !has_te) head += "Transfer-Encoding: chunked\r\n";
    if (!r.chunked && !has_length) {
      head += "Content-Length: " + std::to_string(r.content_length.value_or(r.body.size())) + "\r\n";
    }
    if (r.close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!send_all(fd, head)) return false;
    // A HEAD reply keeps the Content-Length of the body it leaves out, and the connection stays
    // usable.
    if (req.method == "HEAD") return !r.close;

    // At least 1, because a step of 0 would never advance `sent`.
    const std::size_t step = std::max<std::size_t>(1, r.chunked ? r.chunk_size : r.write_size);
    std::size_t sent = 0;
    while (sent < r.body.size()) {
      std::size_t n = std::min(step, r.body.size() - sent);
      std::size_t allowed = n;
      // Cuts the write that would cross the limit. With stall_after = 1000 and steps of 400, the
      // third write has sent = 800 and 1200 > 1000, so 200 bytes go out before the hang. In a
      // chunked reply the size line still announces all 400.
      if (r.stall_after && sent + n > *r.stall_after) allowed = *r.stall_after > sent ? *r.stall_after - sent : 0;
      if (r.chunked) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        if (!send_all(fd, size_line)) return false;
      }
      if (!send_all(fd, std::string_view(r.body).substr(sent, allowed))) return false;
      if (allowed < n) {
        stall(fd);
        return false;
      }
      if (r.chunked && !send_all(fd, "\r\n")) return false;
      sent += n;
      if (r.write_interval.count() > 0 && !pause(r.write_interval)) return false;
    }
    // The loop cuts only a body longer than the limit. At or past its end, the hang comes after
    // the last byte but before the final chunk, so a chunked reply stays unfinished.
    if (r.stall_after && *r.stall_after >= r.body.size()) {
      stall(fd);
      return false;
    }
    if (r.chunked && !send_all(fd, "0\r\n\r\n")) return false;
    // After a wrong length the client can't tell where this reply ends. Closing shows it the
    // truncation; on a reused connection it could take the next reply's bytes for this body.
    if (r.content_length && *r.content_length != r.body.size()) return false;
    return !r.close;
  }

  // Points at the `fd` variable of serve() and lives on its stack, so a handler must not keep the
  // reference after it returns. Setting that variable to -1 in release_fd() is what stops serve()
  // from closing the socket.
  struct Raw final : RawConnection {
    Impl* server;
    int* fd;
    std::string rest;
    bool write(std::string_view bytes) override { return *fd >= 0 && send_all(*fd, bytes); }
    std::string leftover() const override { return rest; }
    int release_fd() override {
      int f = *fd;
      server->forget(f);
      *fd = -1;
      return f;
    }
  };

  void forget(int fd) {
    std::lock_guard lock(mu);
    open_fds.remove(fd);
  }

  void serve(int fd) {
    std::string buf;
    for (;;) {
      RecordedRequest req;
      if (!read_request(fd, buf, req)) break;
      {
        // Logged before the answer is chosen, so wait_for_requests() can return while the reply is
        // still delayed or stalled.
        std::lock_guard lock(mu);
        log.push_back(req);
      }
      cv.notify_all();
      Answer a = find(req);
      if (a.raw) {
        Raw conn;
        conn.server = this;
        conn.fd = &fd;
        conn.rest = buf;
        a.raw(req, conn);
        break;
      }
      {
        std::lock_guard lock(mu);
        peak_in_flight = std::max(peak_in_flight, ++in_flight);
      }
      // Runs without the lock, so a handler may call requests() or route(). Several connections
      // can run it at once, so state it shares needs its own locking. It must not call stop(),
      // which joins this very thread.
      Reply reply = a.handler ? a.handler(req) : std::move(*a.reply);
      bool written = write_reply(fd, req, reply);
      {
        std::lock_guard lock(mu);
        --in_flight;
      }
      if (!written) break;
    }
    if (fd >= 0) {
      // Forget first, then close: once closed, the number can be given to a new connection, whose
      // entry would be removed instead.
      forget(fd);
      ::close(fd);
    }
  }

  void accept_loop() {
    for (;;) {
      if (!wait_readable(listen_fd, -1)) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A reply goes out in several writes (head, body, chunks). With Nagle
      // on, a write after the first waits for the peer's ACK, which a
      // kept-alive client delays by up to 40 ms.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      // A connection accepted while the server is stopping is dropped here. If the flag is set
      // just after this test, the worker is still joined, because stop() waits for this thread
      // before it takes the worker list.
      if (stopping.load()) {
        ::close(fd);
        return;
      }
      ++connections;
      open_fds.push_back(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void add(Route r) {
    std::lock_guard lock(mu);
    for (auto& old : routes) {
      if (old.method == r.method && old.match.same_as(r.match)) {
        // Replaces in place, so the new route keeps the old one's rank in the matching order, and
        // its reply sequence starts from the beginning.
        old = std::move(r);
        return;
      }
    }
    routes.push_back(std::move(r));
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe2");
  impl_->wake_read = pipe_fds[0];
  impl_->wake_write = pipe_fds[1];

  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname() below reads back which.
  addr.sin_port = 0;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(impl_->listen_fd, 128) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  impl_->port = ntohs(addr.sin_port);
  // Started last, since the loop uses the pipe and the listening socket at once.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  // Makes stop() repeatable, as the destructor calls it again after an explicit stop. A second
  // caller returns at once, without waiting for the first to finish.
  if (impl_->stopping.exchange(true)) return;
  // The pipe is never drained: every wait sees it readable from now on.
  char b = 1;
  (void)!::write(impl_->wake_write, &b, 1);
  // The acceptor goes first, so that no worker can be added after the list is taken below.
  impl_->acceptor.join();
  // Joined from a local list outside the lock, because workers need the mutex to finish; joining
  // while holding it would deadlock.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Unblocks workers stuck in send() to a peer that does not read.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake_read);
  ::close(impl_->wake_write);
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeHttpServer::route(std::string method, Match match, Reply reply) {
  route(std::move(method), std::move(match), std::vector<Reply>{std::move(reply)});
}

void FakeHttpServer::route(std::string method, Match match, std::vector<Reply> replies) {
  // find() uses replies.size() - 1, which would wrap around for an empty list.
  if (replies.empty()) replies.push_back(Reply::empty(200));
  impl_->add({std::move(method), std::move(match), std::move(replies), 0, nullptr, nullptr});
}

void FakeHttpServer::route(std::string method, Match match, Handler handler) {
  impl_->add({std::move(method), std::move(match), {}, 0, std::move(handler), nullptr});
}

void FakeHttpServer::route_raw(std::string method, Match match, RawHandler handler) {
  impl_->add({std::move(method), std::move(match), {}, 0, nullptr, std::move(handler)});
}

void FakeHttpServer::clear_routes() {
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

std::size_t FakeHttpServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::size_t FakeHttpServer::peak_requests_in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peak_in_flight;
}

// Connection and peak counts are kept. wait_for_requests() looks at the log's size, so it counts
// from zero again after this.
void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

}  // namespace tessarix::testkit
