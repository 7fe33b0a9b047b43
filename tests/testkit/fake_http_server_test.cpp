/*
 * Drives the fake server with the project's own HTTP client over real loopback connections, so
 * matching, logging, framing and shutdown are checked as a client sees them. Each server test
 * builds its own server and scripts its routes before sending. A helper covers requests that
 * should get a response; tests that expect a transport error use the client directly. The last
 * test covers the temporary directory and program lookup helpers instead.
 */
#include "tests/testkit/fake_http_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/http/client.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::testkit {
namespace {

using namespace std::chrono_literals;

// A transport error is recorded as a test failure and gives an empty Response, so the caller's own
// checks still run. Statuses such as 404 and 500 come back as normal responses.
http::Response call(const FakeHttpServer& server, std::string method, std::string target, std::string body = "") {
  http::Request req;
  req.method = std::move(method);
  req.url = server.base_url() + target;
  req.body = std::move(body);
  req.total_timeout = 3000ms;
  auto res = http::Client().send(req);
  EXPECT_TRUE(res.ok()) << res.error().chain();
  return res.ok() ? std::move(res).value() : http::Response{};
}

TEST(FakeHttpServer, RoutesMatchInOrderAndSequencesAdvance) {
  FakeHttpServer server;
  server.route("GET", "/seq", {Reply::text(500, "first"), Reply::text(200, "second")});
  // Added before the prefix route because "/jobs/12/renew" fits both and the first one added
  // answers. "/jobs/x/renew" fails [0-9]+ and falls through to the prefix.
  server.route("GET", Match::regex("/jobs/[0-9]+/renew"), Reply::text(200, "regex"));
  server.route("GET", Match::prefix("/jobs/"), Reply::text(200, "prefix"));
  server.route("*", "/any", Reply::text(200, "any method"));
  server.route("GET", "/echo", [](const RecordedRequest& r) { return Reply::text(200, r.query_param("v").value_or("-")); });
  server.route("GET", "/swap", Reply::text(200, "old"));
  server.route("GET", "/swap", Reply::text(200, "new"));

  // The rows share one server and run in order: the three GET /seq rows walk through its reply
  // list and then repeat the last entry.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/seq", 500, "first"},        {"GET", "/seq", 200, "second"},
      {"GET", "/seq", 200, "second"},       {"GET", "/jobs/12/renew", 200, "regex"},
      {"GET", "/jobs/x/renew", 200, "prefix"}, {"DELETE", "/any", 200, "any method"},
      {"GET", "/echo?a=1&v=42", 200, "42"}, {"GET", "/swap", 200, "new"},
      {"POST", "/seq", 404, "no route"},    {"GET", "/nothing", 404, "no route"},
  };
  for (const auto& c : cases) {
    auto res = call(server, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  server.clear_routes();
  EXPECT_EQ(call(server, "GET", "/swap").status, 404);
}

TEST(FakeHttpServer, LogsEveryRequest) {
  FakeHttpServer server;
  server.route("POST", "/in", Reply::empty(204));
  std::thread t([&] {
    // Sends late, so that the wait below normally has to block and be woken, not find the request
    // already logged.
    std::this_thread::sleep_for(50ms);
    http::Request req;
    req.method = "POST";
    req.url = server.base_url() + "/in?k=v";
    req.headers.add("X-Custom", "1");
    req.headers.add("X-Custom", "2");
    req.headers.add("Transfer-Encoding", "chunked");
    req.body = "payload";
    (void)http::Client().send(req);
  });
  ASSERT_TRUE(server.wait_for_requests(1, 3000ms));
  t.join();
  // No second request is coming, so this checks that a timeout returns false.
  EXPECT_FALSE(server.wait_for_requests(2, 10ms));
  auto got = server.requests_to("/in");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/in?k=v");
  EXPECT_EQ(got[0].query, "k=v");
  EXPECT_EQ(got[0].body, "payload");  // de-chunked
  EXPECT_EQ(got[0].header_all("x-custom"), (std::vector<std::string>{"1", "2"}));
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(FakeHttpServer, ScriptedBytesReachTheClientUnchanged) {
  FakeHttpServer server;
  // The body is exactly the 13 bytes announced, so the client accepts the reply as complete
  // although its JSON is cut off.
  server.route("GET", "/raw",
               Reply{.raw = "HTTP/1.1 200 OK\r\nX-Dup: 1\r\nX-Dup: 2\r\nContent-Length: 13\r\n\r\n{\"a\":1,\"a\":2,"});
  Reply chunked = Reply::json(200, R"({"code":1,"data":[1,2,3]})");
  chunked.chunked = true;
  // The 25-byte body goes out as six chunks of 4 bytes and one of 1, so the client has to join
  // them.
  chunked.chunk_size = 4;
  server.route("GET", "/chunked", chunked);
  server.route("GET", "/hangup", Reply{.close_without_reply = true});

  auto raw = call(server, "GET", "/raw");
  EXPECT_EQ(raw.body, R"({"a":1,"a":2,)");
  EXPECT_EQ(raw.headers.get_all("X-Dup"), (std::vector<std::string>{"1", "2"}));
  auto ch = call(server, "GET", "/chunked");
  EXPECT_EQ(ch.body, R"({"code":1,"data":[1,2,3]})");
  EXPECT_EQ(ch.headers.get("Transfer-Encoding"), "chunked");

  // Sent without call(), which would record the expected transport error as a failure.
  auto hangup = http::Client().send({.url = server.base_url() + "/hangup"});
  ASSERT_FALSE(hangup.ok());
  EXPECT_EQ(http::kind_of(hangup.error()), http::ErrorKind::kInterrupted) << hangup.error().chain();
}

TEST(FakeHttpServer, RawHandlerOwnsTheConnection) {
  FakeHttpServer server;
  // Content-Length is 8, the size of "/upgrade". After release_fd() the server no longer closes
  // the socket, so the handler has to.
  server.route_raw("GET", "/upgrade", [](const RecordedRequest& r, RawConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.path.size()) + "\r\n\r\n" + r.path);
    int fd = c.release_fd();
    ::close(fd);
  });
  EXPECT_EQ(call(server, "GET", "/upgrade").body, "/upgrade");
}

TEST(FakeHttpServer, StopEndsStalledReplies) {
  auto server = std::make_unique<FakeHttpServer>();
  Reply stall = Reply::text(200, std::string(100, 'x'));
  // The head announces 100 bytes and 10 arrive, so the client keeps waiting until the connection
  // closes.
  stall.stall_after = 10;
  server->route("GET", "/stall", stall);
  Reply late = Reply::text(200, "late");
  late.delay = 60000ms;
  server->route("GET", "/late", late);

  std::vector<std::thread> clients;
  std::atomic<int> failed{0};
  for (const char* p : {"/stall", "/late"}) {
    // The URL is copied into the lambda, because the server object is destroyed while the threads
    // may still be using it.
    clients.emplace_back([&, url = server->base_url() + p] {
      if (!http::Client().send({.url = url, .total_timeout = 60000ms}).ok()) ++failed;
    });
  }
  // Requests are logged before they are answered, so both are known to have arrived although
  // neither reply can finish.
  ASSERT_TRUE(server->wait_for_requests(2, 3000ms));
  auto start = std::chrono::steady_clock::now();
  server.reset();
  // The delay and the client timeouts are 60 s, so ending within 1 s shows that the stop itself
  // woke both workers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 2);
}

TEST(Fixtures, TempDirAndPrograms) {
  // Copied out of the inner scope, so the path can be checked after TempDir's destructor has
  // removed the directory.
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    write_file(dir / "a/b.txt", "hi");
    EXPECT_EQ(read_file(dir / "a/b.txt"), "hi");
    TempDir other;
    EXPECT_NE(other.path(), dir.path());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_FALSE(built_program("testkit_tests").empty());
  EXPECT_TRUE(built_program("no-such-program").empty());
}

}  // namespace
}  // namespace tessarix::testkit
