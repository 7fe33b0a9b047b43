#include "core/http/client.h"

#include "core/http/async_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdlib>
#include <thread>

#include "tests/testkit/counting_listener.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::http {
namespace {

using namespace std::chrono_literals;
using testkit::FakeHttpServer;
using testkit::Match;
using testkit::RecordedRequest;
using testkit::Reply;

Client fast_client(ClientOptions o = {}) {
  o.total_timeout = 3000ms;
  o.connect_timeout = 1000ms;
  return Client(std::move(o));
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// A resource that answers Range requests the way file hosts do.
testkit::Handler ranged(std::string content) {
  return [content](const RecordedRequest& req) {
    auto range = req.header("Range");
    if (!range) return Reply::bytes(200, content, "application/octet-stream");
    std::uint64_t start = std::stoull(range->substr(6));
    Reply r = Reply::bytes(206, content.substr(start), "application/octet-stream");
    r.header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(content.size() - 1) + "/" +
                                  std::to_string(content.size()));
    return r;
  };
}

TEST(HttpClient, SendsOnlyWhatTheCallerAsksAndReadsTheReply) {
  FakeHttpServer server;
  Reply reply = Reply::json(201, R"({"ok":true})");
  reply.header("Set-Cookie", "a=1").header("set-cookie", "b=2").header("X-Thing", "v");
  server.route("POST", "/api/items", reply);

  Request req;
  req.method = "POST";
  req.url = server.base_url() + "/api/items?x=1";
  req.headers.add("Content-Type", "application/json");
  req.headers.add("X-Tenant-Id", "t1");
  req.body = R"({"a":1})";
  auto res = fast_client({.default_headers = {{"Authorization", "Bearer k"}}}).send(req);
  ASSERT_TRUE(res.ok()) << res.error().chain();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(res->headers.get("x-thing"), "v");
  EXPECT_EQ(res->headers.get_all("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(res->url, req.url);

  ASSERT_EQ(server.request_count(), 1u);
  RecordedRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.query, "x=1");
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(got.header("Authorization"), "Bearer k");
  EXPECT_EQ(got.header("X-Tenant-Id"), "t1");
  EXPECT_FALSE(got.header("User-Agent"));
  EXPECT_FALSE(got.header("Accept"));
  EXPECT_FALSE(got.header("Expect"));
}

TEST(HttpClient, NonSuccessStatusIsAResponseWithItsBody) {
  FakeHttpServer server;
  server.route("GET", "/gone", Reply::text(404, "nope"));
  server.route("POST", "/empty", Reply::empty(204));
  auto res = fast_client().send(get(server.base_url() + "/gone"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "nope");

  Request post = get(server.base_url() + "/empty");
  post.method = "POST";
  res = fast_client().send(post);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(server.requests_to("/empty")[0].header("Content-Length"), "0");
}

TEST(HttpClient, MultipartFieldsAndStreamedFile) {
  FakeHttpServer server;
  server.route("POST", "/upload", Reply::json(200, "{}"));
  testkit::TempDir dir;
  testkit::write_file(dir / "clip.mp4", "FILEBYTES");

  Request req = get(server.base_url() + "/upload");
  req.method = "POST";
  req.multipart = Multipart{};
  req.multipart->file_bytes("image", "in.png", std::string("\x89PNG\0x", 6))
      .field("overwrite", "true")
      .file_path("ref", dir / "clip.mp4", "video/mp4");
  auto res = fast_client().send(req);
  ASSERT_TRUE(res.ok()) << res.error().chain();

  RecordedRequest got = server.requests()[0];
  std::string type = got.header("Content-Type").value_or("");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  const std::string& b = got.body;
  auto image = b.find("name=\"image\"; filename=\"in.png\"");
  auto field = b.find("name=\"overwrite\"\r\n\r\ntrue\r\n");
  auto file = b.find("name=\"ref\"; filename=\"clip.mp4\"\r\nContent-Type: video/mp4\r\n\r\nFILEBYTES\r\n");
  EXPECT_NE(image, std::string::npos) << b;
  EXPECT_NE(b.find(std::string("\x89PNG\0x", 6)), std::string::npos);
  EXPECT_NE(field, std::string::npos) << b;
  EXPECT_NE(file, std::string::npos) << b;
  EXPECT_LT(image, field);
  EXPECT_LT(field, file);
}

TEST(HttpClient, TimeLimits) {
  FakeHttpServer server;
  Reply late = Reply::text(200, "late");
  late.delay = 2000ms;
  server.route("GET", "/late", late);
  Reply stalled = Reply::text(200, std::string(100000, 'x'));
  stalled.stall_after = 5000;
  server.route("GET", "/stalled", stalled);

  for (const char* path : {"/late", "/stalled"}) {
    Request req = get(server.base_url() + path);
    req.total_timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto res = fast_client().send(req);
    ASSERT_FALSE(res.ok()) << path;
    EXPECT_EQ(res.error().text(), kTextTimeout) << res.error().chain();
    EXPECT_EQ(kind_of(res.error()), ErrorKind::kTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << path;
  }
}

// The stall limit ends only a transfer that stopped moving: a slow body
// that keeps arriving runs past it, a silent one fails soon after it.
TEST(HttpClient, StallLimit) {
  FakeHttpServer server;
  Reply slow = Reply::text(200, std::string(10 * 1024, 'x'));
  slow.write_size = 1024;
  slow.write_interval = 100ms;  // about 1 s in all
  server.route("GET", "/slow", slow);
  Reply stalled = Reply::text(200, std::string(100000, 'x'));
  stalled.stall_after = 5000;
  server.route("GET", "/stalled", stalled);

  Request moving = get(server.base_url() + "/slow");
  moving.stall_timeout = 400ms;
  moving.total_timeout = 10000ms;
  auto ok = fast_client().send(moving);
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  EXPECT_EQ(ok->body.size(), 10u * 1024);

  // Interim replies are no progress: a server that only ever says
  // "102 Processing" has stalled as much as a silent one.
  server.route_raw("GET", "/interim", [](const testkit::RecordedRequest&, testkit::RawConnection& c) {
    for (int i = 0; i < 40 && c.write("HTTP/1.1 102 Processing\r\n\r\n"); ++i) std::this_thread::sleep_for(100ms);
  });
  for (const char* path : {"/stalled", "/interim"}) {
    Request silent = get(server.base_url() + path);
    silent.stall_timeout = 300ms;
    silent.total_timeout = 10000ms;
    auto start = std::chrono::steady_clock::now();
    auto res = fast_client().send(silent);
    ASSERT_FALSE(res.ok()) << path;
    EXPECT_EQ(kind_of(res.error()), ErrorKind::kTimeout) << path << ": " << res.error().chain();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms) << path;
  }
}

TEST(HttpClient, ConnectFailures) {
  auto refused = fast_client().send(get("http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(kind_of(refused.error()), ErrorKind::kConnect) << refused.error().chain();

  // A listener that never accepts, with its one-slot queue taken: the
  // kernel drops further handshakes, like a black-holed address.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(50ms);
  Request req = get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
  req.connect_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto hole = fast_client().send(req);
  ASSERT_FALSE(hole.ok());
  EXPECT_EQ(kind_of(hole.error()), ErrorKind::kTimeout) << hole.error().chain();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  for (int c : fillers) ::close(c);
  ::close(fd);

  auto bad = fast_client().send(get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(kind_of(bad.error()), ErrorKind::kBadUrl) << bad.error().chain();
}

TEST(HttpClient, BodyCapHoldsWhileStreaming) {
  FakeHttpServer server;
  const std::size_t cap = 1000;
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool ok;
  } cases[] = {
      {"length at cap", cap, false, true},
      {"length over cap", cap + 1, false, false},
      {"chunked at cap", cap, true, true},
      {"chunked over cap", cap + 1, true, false},
  };
  for (const auto& c : cases) {
    Reply r = Reply::bytes(200, std::string(c.size, 'b'), "application/octet-stream");
    r.chunked = c.chunked;
    r.chunk_size = 100;
    server.route("GET", "/body", r);
    for (bool to_file : {false, true}) {
      testkit::TempDir dir;
      Request req = get(server.base_url() + "/body");
      req.max_body_bytes = cap;
      if (to_file) req.sink = FileSink{dir / "out"};
      auto res = fast_client().send(req);
      ASSERT_EQ(res.ok(), c.ok) << c.name;
      if (c.ok) {
        EXPECT_EQ(res->body_bytes, c.size);
        EXPECT_EQ(to_file ? testkit::read_file(dir / "out").size() : res->body.size(), c.size) << c.name;
      } else {
        EXPECT_EQ(res.error().text(), kTextTooLarge) << c.name;
      }
    }
  }
  // An error reply's body is cut at the cap, but the status still arrives.
  server.route("GET", "/err", Reply::text(500, std::string(5000, 'e')));
  Request req = get(server.base_url() + "/err");
  req.max_body_bytes = 10;
  auto res = fast_client().send(req);
  ASSERT_TRUE(res.ok()) << res.error().chain();
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, std::string(10, 'e'));
}

TEST(HttpClient, RedirectsAreReturnedUnlessAsked) {
  FakeHttpServer server;
  server.route("GET", "/a", Reply::empty(302).header("Location", "/b?sig=1"));
  server.route("GET", "/b", Reply::text(200, "at b"));
  server.route("GET", "/loop", Reply::empty(301).header("Location", "/loop"));

  auto res = fast_client().send(get(server.base_url() + "/a"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.get("Location"), "/b?sig=1");
  EXPECT_EQ(server.request_count(), 1u);

  std::vector<std::string> seen;
  ClientOptions follow{.follow_redirects = true,
                       .redirect_policy = [&](const std::vector<std::string>& requested, const std::string& next) {
                         seen = requested;
                         seen.push_back(next);
                         return ok_status();
                       }};
  res = fast_client(follow).send(get(server.base_url() + "/a"));
  ASSERT_TRUE(res.ok()) << res.error().chain();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "at b");
  EXPECT_EQ(res->url, server.base_url() + "/b?sig=1");
  EXPECT_EQ(seen, (std::vector<std::string>{server.base_url() + "/a", server.base_url() + "/b?sig=1"}));

  follow.redirect_policy = [](const auto&, const auto&) -> Status { return Error("redirect to an unlisted host"); };
  res = fast_client(follow).send(get(server.base_url() + "/a"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "redirect to an unlisted host");
  EXPECT_EQ(res.error().chain().find("sig="), std::string::npos) << res.error().chain();

  follow.redirect_policy = nullptr;
  res = fast_client(follow).send(get(server.base_url() + "/loop"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(kind_of(res.error()), ErrorKind::kTooManyRedirects);
}

TEST(HttpClient, AFollowedRedirectsBodyIsNotReadOnAndOn) {
  FakeHttpServer server;
  std::atomic<std::uint64_t> sent{0};
  server.route_raw("GET", "/endless", [&](const RecordedRequest&, testkit::RawConnection& c) {
    if (!c.write("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 1000000000000\r\n\r\n")) return;
    const std::string block(64 * 1024, 'z');
    while (sent < (8ull << 30) && c.write(block)) sent += block.size();
  });
  server.route("GET", "/b", Reply::text(200, "at b"));

  auto began = std::chrono::steady_clock::now();
  auto res = fast_client({.follow_redirects = true}).send(get(server.base_url() + "/endless"));
  ASSERT_TRUE(res.ok()) << res.error().chain();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "at b");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  // What the socket buffers took, not gigabytes.
  EXPECT_LT(sent.load(), 64ull << 20);
}

TEST(HttpClient, AddressFiltersJudgeTheAddressConnectedTo) {
  testkit::CountingListener inner("127.0.0.2");
  ASSERT_NE(inner.port(), 0);
  const std::string inside = "http://127.0.0.2:" + std::to_string(inner.port()) + "/x";
  FakeHttpServer server;
  server.route("GET", "/away", Reply::empty(302).header("Location", inside));
  server.route("GET", "/here", Reply::empty(302).header("Location", "/b"));
  server.route("GET", "/b", Reply::text(200, "at b"));
  const AddressFilter refuse_loopback = [](const sockaddr* a) {
    return !(a->sa_family == AF_INET &&
             (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127);
  };

  Request direct = get(inside);
  direct.address_filter = refuse_loopback;
  auto res = fast_client().send(direct);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(kind_of(res.error()), ErrorKind::kNotAllowed) << res.error().chain();

  // The first URL is the caller's; a redirect elsewhere is judged before
  // connecting, one back to the same origin is not.
  ClientOptions follow{.follow_redirects = true, .redirect_address_filter = refuse_loopback};
  res = fast_client(follow).send(get(server.base_url() + "/away"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(kind_of(res.error()), ErrorKind::kNotAllowed) << res.error().chain();
  res = fast_client(follow).send(get(server.base_url() + "/here"));
  ASSERT_TRUE(res.ok()) << res.error().chain();
  EXPECT_EQ(res->body, "at b");

  Request allowed = get(server.base_url() + "/b");
  allowed.address_filter = [](const sockaddr*) { return true; };
  res = fast_client().send(allowed);
  ASSERT_TRUE(res.ok()) << res.error().chain();
  EXPECT_EQ(res->body, "at b");

  EXPECT_EQ(inner.connections(), 0u);
}

TEST(HttpClient, RangeResumeIntoFile) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += static_cast<char>('a' + i % 26);
  FakeHttpServer server;
  server.route("GET", "/ranged", ranged(content));
  server.route("GET", "/whole", Reply::bytes(200, content, "application/octet-stream"));
  Reply wrong = Reply::bytes(206, content.substr(10), "application/octet-stream");
  wrong.header("Content-Range", "bytes 10-4999/5000");
  server.route("GET", "/wrong", wrong);

  testkit::TempDir dir;
  auto part = dir / "file.part";
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"/ranged", true}, {"/whole", true}, {"/wrong", false}};
  for (const auto& c : cases) {
    testkit::write_file(part, content.substr(0, 1200));
    Request req = get(server.base_url() + c.path);
    req.range = ByteRange{1200};
    req.max_body_bytes = 1 << 20;
    req.sink = FileSink{part, true};
    std::uint64_t last_done = 0;
    req.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) { last_done = done; };
    auto res = fast_client().send(req);
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=1200-");
    ASSERT_EQ(res.ok(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(testkit::read_file(part), content) << c.path;
      EXPECT_EQ(last_done, res->body_bytes);
    } else {
      EXPECT_EQ(kind_of(res.error()), ErrorKind::kBadRange);
      EXPECT_EQ(testkit::read_file(part), content.substr(0, 1200));  // untouched
    }
  }
  // A non-2xx reply leaves the file alone.
  testkit::write_file(part, "keep");
  Request req = get(server.base_url() + "/missing");
  req.sink = FileSink{part};
  auto res = fast_client().send(req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(testkit::read_file(part), "keep");
}

TEST(HttpClient, CancelStopsALongDownload) {
  FakeHttpServer server;
  Reply slow = Reply::bytes(200, std::string(1 << 20, 's'), "application/octet-stream");
  slow.write_size = 1024;
  slow.write_interval = 20ms;
  server.route("GET", "/slow", slow);
  Reply stalled = Reply::text(200, std::string(1000, 'x'));
  stalled.stall_after = 10;
  server.route("GET", "/stall", stalled);

  for (const char* path : {"/slow", "/stall"}) {
    std::atomic<bool> cancel{false};
    Request req = get(server.base_url() + path);
    req.cancel = &cancel;
    req.total_timeout = 20000ms;
    std::thread t([&] {
      std::this_thread::sleep_for(200ms);
      cancel = true;
    });
    auto start = std::chrono::steady_clock::now();
    auto res = Client().send(req);
    t.join();
    ASSERT_FALSE(res.ok()) << path;
    EXPECT_EQ(res.error().text(), kTextCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << path;
  }
  // A stop probe works the same, and a request cancelled up front sends nothing.
  server.clear_requests();
  Request req = get(server.base_url() + "/slow");
  req.stop = [] { return true; };
  auto res = fast_client().send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(kind_of(res.error()), ErrorKind::kCancelled);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, KeepsConnectionsAliveAndAnswersAtOnce) {
  FakeHttpServer server;
  server.route("GET", "/a", Reply::json(200, R"({"a":1})"));
  server.route("POST", "/b", [](const RecordedRequest& r) { return Reply::text(200, "got " + r.body); });
  Client client = fast_client();

  // Sequential sends, over copies too, share one connection, and a
  // kept-alive request is answered without waiting on delayed ACKs.
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    Request req = get(server.base_url() + "/a");
    if (i % 2 == 1) {
      req.method = "POST";
      req.url = server.base_url() + "/b";
      req.body = std::to_string(i);
    }
    Client copy = client;
    auto start = std::chrono::steady_clock::now();
    auto res = (i % 3 == 0 ? copy : client).send(req);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(res.ok()) << res.error().chain();
    EXPECT_EQ(res->body, i % 2 == 1 ? "got " + std::to_string(i) : R"({"a":1})");
  }
  EXPECT_EQ(server.connection_count(), 1u);
  std::sort(ms.begin() + 1, ms.end());
  EXPECT_LT(ms[ms.size() / 2], 20.0);

  // Another client has connections of its own.
  ASSERT_TRUE(fast_client().send(get(server.base_url() + "/a")).ok());
  EXPECT_EQ(server.connection_count(), 2u);

  // Sends at once each use their own connection.
  server.route("GET", "/slow", [] {
    Reply r = Reply::text(200, "slow");
    r.delay = 100ms;
    return r;
  }());
  std::thread other([&] { EXPECT_TRUE(client.send(get(server.base_url() + "/slow")).ok()); });
  auto res = client.send(get(server.base_url() + "/slow"));
  other.join();
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(server.connection_count(), 3u);
}

TEST(HttpClient, AConnectionLeftMidReplyIsNotReused) {
  // Each case ends a transfer early; the next request on the same client
  // must get its own reply on a fresh connection.
  FakeHttpServer server;
  server.route("GET", "/ok", Reply::text(200, "fine"));
  server.route("GET", "/big", Reply::text(200, std::string(200000, 'b')));
  Reply chunked = Reply::text(200, std::string(200000, 'c'));
  chunked.chunked = true;
  chunked.chunk_size = 1000;
  server.route("GET", "/chunked", chunked);
  server.route("GET", "/error", Reply::text(500, std::string(200000, 'e')));
  server.route("GET", "/closes", [] {
    Reply r = Reply::text(200, "bye");
    r.close = true;
    return r;
  }());
  Reply slow = Reply::text(200, std::string(100000, 's'));
  slow.write_size = 100;
  slow.write_interval = 5ms;
  server.route("GET", "/slow", slow);

  struct Case {
    const char* path;
    std::uint64_t cap;
    bool cancel;
    bool ok;
  } cases[] = {
      {"/big", 1000, false, false},      // over the cap, announced
      {"/chunked", 1000, false, false},  // over the cap while streaming
      {"/error", 1000, false, true},     // error body cut at the cap
      {"/closes", 1000, false, true},    // the server closes after replying
      {"/slow", 1 << 20, true, false},   // cancelled mid-body
  };
  for (const Case& c : cases) {
    Client client = fast_client();
    ASSERT_TRUE(client.send(get(server.base_url() + "/ok")).ok());
    std::size_t before = server.connection_count();
    std::atomic<bool> cancel{false};
    Request req = get(server.base_url() + c.path);
    req.max_body_bytes = c.cap;
    req.cancel = &cancel;
    req.progress = [&](std::uint64_t done, auto) {
      if (c.cancel && done > 1000) cancel = true;
    };
    EXPECT_EQ(client.send(req).ok(), c.ok) << c.path;
    auto next = client.send(get(server.base_url() + "/ok"));
    ASSERT_TRUE(next.ok()) << c.path << ": " << next.error().chain();
    EXPECT_EQ(next->body, "fine") << c.path;
    EXPECT_EQ(server.connection_count(), before + 1) << c.path;
  }
}

TEST(HttpClient, ErrorTextsNeverCarryTheQuery) {
  FakeHttpServer server;
  Reply cut = Reply::text(200, "short");
  cut.content_length = 100;
  server.route("GET", "/cut", cut);
  Reply late = Reply::text(200, "x");
  late.delay = 1000ms;
  server.route("GET", "/late", late);
  server.route("GET", "/big", Reply::text(200, std::string(100, 'x')));

  const std::string q = "?X-Signature=SECRET123&token=SECRET456";
  for (std::string url : {"http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/f" + q,
                          server.base_url() + "/cut" + q, server.base_url() + "/late" + q,
                          server.base_url() + "/big" + q, "http://user:SECRETPW@127.0.0.1:1/f" + q,
                          "ftp://example.invalid/f" + q}) {
    Request req = get(url);
    req.total_timeout = 200ms;
    req.max_body_bytes = 10;
    auto res = fast_client().send(req);
    ASSERT_FALSE(res.ok()) << url;
    EXPECT_EQ(res.error().chain().find("SECRET"), std::string::npos) << res.error().chain();
    EXPECT_NE(res.error().chain().find("GET "), std::string::npos) << res.error().chain();
  }
  Request req = get(server.base_url() + "/cut" + q);
  auto res = fast_client().send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(kind_of(res.error()), ErrorKind::kInterrupted) << res.error().chain();
}

TEST(HttpClient, CallbackSinkSeesHeadersFirstAndCanRefuse) {
  FakeHttpServer server;
  Reply r = Reply::bytes(200, std::string(3000, 'c'), "application/octet-stream");
  r.chunked = true;
  r.chunk_size = 1000;
  server.route("GET", "/c", r);

  std::string got;
  int status = 0;
  Request req = get(server.base_url() + "/c");
  req.sink = CallbackSink{[&](int s, const Headers& h) -> Status {
                            status = s;
                            EXPECT_TRUE(got.empty());
                            EXPECT_EQ(h.get("Transfer-Encoding"), "chunked");
                            return ok_status();
                          },
                          [&](std::string_view chunk) -> Status {
                            got += chunk;
                            return ok_status();
                          }};
  auto res = fast_client().send(req);
  ASSERT_TRUE(res.ok()) << res.error().chain();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, std::string(3000, 'c'));
  EXPECT_TRUE(res->body.empty());

  got.clear();
  std::get<CallbackSink>(req.sink).on_data = [](std::string_view) -> Status { return Error("disk full"); };
  res = fast_client().send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "disk full");
}

TEST(HttpClient, ProxyOnlyFromTheEnvironmentAndOnlyWhenAsked) {
  FakeHttpServer target;
  FakeHttpServer proxy;
  target.route("GET", "/t", Reply::text(200, "direct"));
  proxy.route("GET", Match::prefix("http://"), Reply::text(200, "via proxy"));
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ::setenv("no_proxy", "", 1);

  auto direct = fast_client().send(get(target.base_url() + "/t"));
  auto proxied = fast_client({.use_env_proxy = true}).send(get(target.base_url() + "/t"));
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(direct.ok() && proxied.ok());
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(proxied->body, "via proxy");
  EXPECT_EQ(proxy.request_count(), 1u);
}

// A throwaway self-signed certificate for 127.0.0.1.
void write_self_signed(const std::filesystem::path& cert, const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

TEST(HttpClient, RefusesAnUntrustedCertificate) {
  testkit::TempDir dir;
  write_self_signed(dir / "cert.pem", dir / "key.pem");
  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);

  auto res = fast_client().send(get("https://127.0.0.1:" + std::to_string(port) + "/x"));
  server.stop();
  t.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(kind_of(res.error()), ErrorKind::kTls) << res.error().chain();
}

}  // namespace
}  // namespace tessarix::http

namespace tessarix::http {
namespace {

// Transfers side by side: a stalled one and a slow one hold up no other,
// the cancel flag and the stall limit cut theirs, a 3xx is the answer,
// and stop() ends what is left.
TEST(AsyncHttpClient, TransfersRunSideBySideAndEachEndsItsOwnWay) {
  FakeHttpServer server;
  Reply hang = Reply::text(200, "never all of it");
  hang.stall_after = 3;
  Reply slow = Reply::text(200, "late");
  slow.delay = 3s;
  server.route("GET", "/hang", hang);
  server.route("GET", "/slow", slow);
  server.route("GET", "/quick", Reply::text(200, "quick"));
  server.route("GET", "/moved", Reply::empty(302).header("Location", "/quick"));

  AsyncClient client({.total_timeout = 10s, .connect_timeout = 1s});
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> ended;  // path -> body, or the error
  auto send = [&](std::string path, std::function<void(Request&)> tune = nullptr) {
    Request r = get(server.base_url() + path);
    if (tune) tune(r);
    client.send(std::move(r), [&, path](Result<Response> res) {
      std::lock_guard lock(mu);
      ended[path] = res.ok() ? std::to_string(res->status) + " " + res->body : "error: " + res.error().text();
      cv.notify_all();
    });
  };
  auto wait_for = [&](const std::string& path) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return ended.count(path) > 0; }) ? ended[path] : "still running";
  };

  std::atomic<bool> cancel{false};
  send("/hang", [&](Request& r) { r.cancel = &cancel; });
  send("/hang?stall", [](Request& r) { r.stall_timeout = 300ms; });
  send("/slow");
  auto started = std::chrono::steady_clock::now();
  send("/quick");
  send("/moved");
  EXPECT_EQ(wait_for("/quick"), "200 quick");
  EXPECT_EQ(wait_for("/moved"), "302 ");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(wait_for("/hang?stall"), "error: " + std::string(kTextTimeout));
  cancel = true;
  EXPECT_EQ(wait_for("/hang"), "error: " + std::string(kTextCancelled));
  EXPECT_EQ(client.in_flight(), 1u);

  client.stop();
  EXPECT_EQ(wait_for("/slow"), "error: " + std::string(kTextCancelled));
  send("/quick?after");
  EXPECT_EQ(wait_for("/quick?after"), "error: " + std::string(kTextCancelled));
  EXPECT_EQ(client.in_flight(), 0u);
}

}  // namespace
}  // namespace tessarix::http
