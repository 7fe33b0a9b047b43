/*
 * Tests the local API, mostly end to end: a studio fixture starts a test engine and the server in
 * this process, and callers reach it over loopback sockets. Serving puts the two together in the
 * order needed, the model first and then the API. Requests go through call, which uses an HTTP
 * client, or through raw_exchange and raw sockets where framing, timing or an unfinished request
 * matters. Engine behaviour is set by a JSON value, and time limits through server_limits(), which
 * the whole process shares and ShortLimits puts back after each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <future>
#include <thread>

#include "core/util/sha256.h"
#include "src/local_api/key_channel.h"
#include "src/local_api/llm_request_check.h"
#include "src/local_api/server.h"
#include "src/local_api/settings.h"
#include "studio-core/testing/engine_slot.h"
#include "tests/fakes/wait.h"
#include "tests/local_api_doubles/local_api_fixture.h"
#include "tests/testkit/file_limit.h"
#include "tests/testkit/raw_socket.h"

namespace tessarix::local_api {
namespace {

using namespace std::chrono_literals;
using testing::LocalApiFixture;
using testing::free_loopback_port;
using testkit::connect_loopback;
using testkit::count_of;
using testkit::raw_conversation;
using ::testing::HasSubstr;
using json::Value;
namespace fs = std::filesystem;

// Each test keeps its own limits; the defaults are minutes long.
struct ShortLimits {
  ShortLimits() {
    // The test's client writes with plain send(): an early reply and close
    // must fail its write, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    // Starts from the defaults, then shortens the linger. A test that needs other limits sets them
    // after its ShortLimits exists, or they would be overwritten here.
    server_limits() = ServerLimits{};
    server_limits().linger = 300ms;
  }
  ~ShortLimits() { server_limits() = ServerLimits{}; }
};

struct Reply {
  int status = 0;  // 0: no reply (connection failed or cut)
  std::string body;
  httplib::Headers headers;
  // Gives the first value of a header that came more than once, and an empty string for one that
  // is absent.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Sends one request on a connection of its own and gathers the reply. The body pieces also go to
// on_chunk as they arrive, which is how tests measure streaming. Any failure, even after the
// status line came, gives a Reply with status 0 and nothing of what was received, so a cut stream
// and a refused connection look alike to the caller.
Reply call(std::uint16_t port, const std::string& method, const std::string& path, httplib::Headers headers = {},
           std::string body = "", std::function<void(const std::string&)> on_chunk = nullptr) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(20, 0);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(headers);
  // A POST gets a content type even with an empty body; one the test set itself is kept, so a test
  // can send "text/plain" and see what the engine is given.
  if (!body.empty() || method == "POST") {
    req.body = std::move(body);
    if (!req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
  }
  std::string received;
  // With a receiver set, the client hands the body here and not to res.body, so the text returned
  // is gathered in received.
  req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
    received.append(data, n);
    if (on_chunk) on_chunk(std::string(data, n));
    return true;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  Reply out;
  if (!cli.send(req, res, err)) return out;
  out.status = res.status;
  out.body = received;
  out.headers = res.headers;
  return out;
}

// A caller on a plain socket: sends `head`, then `piece` after `piece`
// (until `max_body` bytes) while it watches for the reply, and returns the
// first bytes of the reply with how much of the body went out before it.
struct RawExchange {
  std::string reply;
  std::size_t sent = 0;
};
RawExchange raw_exchange(std::uint16_t port, const std::string& head, const std::string& piece = "",
                         std::size_t max_body = 0) {
  RawExchange out;
  int fd = connect_loopback(port);
  if (fd < 0) return out;
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buf[4096];
  // Bounds the whole exchange, so a server that neither answers nor closes cannot hang the test.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reading comes before each write and never blocks, so a refusal sent in the middle of an
    // upload is noticed at once and `sent` stays close to what had gone out by then.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.reply.append(buf, std::size_t(n));
      // The blank line ends the reply's head, which is all these tests look at; the body may be
      // missing or partial.
      if (out.reply.find("\r\n\r\n") != std::string::npos) break;
      continue;
    }
    if (n == 0) break;
    // The offset into the piece is what has been sent modulo its size: with pieces of 65545 bytes
    // and 70000 sent, the next write starts 4455 bytes into the second piece. A full socket buffer
    // gives EAGAIN, and the loop turns back to reading.
    if (out.sent < max_body) {
      // A short write goes on where it stopped, so chunks stay well framed.
      const std::size_t at = out.sent % piece.size();
      ssize_t w = ::send(fd, piece.data() + at, piece.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) out.sent += std::size_t(w);
      if (w < 0 && errno != EAGAIN) break;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ::close(fd);
  return out;
}

// `extra` must be whole header lines, each ending in "\r\n", because the blank line that closes
// the head is added straight after it.
std::string request_head(std::uint16_t port, const std::string& first_line, const std::string& key,
                         const std::string& extra) {
  return first_line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + key +
         "\r\nContent-Type: application/json\r\n" + extra + "\r\n";
}

httplib::Headers bearer(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

// Passes the Messages check as well as being a chat request, so one body serves all the
// language-model routes.
const std::string kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
const std::string kStreamedChat = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// A studio with its model running and the API serving.
struct Serving : LocalApiFixture {
  // Declared as a member so that the limits are in place before the constructor's body starts the
  // server: the fixture base is built first, then the members in order, then the body runs.
  ShortLimits limits;
  std::uint16_t at = free_loopback_port();
  // The model starts before the API is turned on, so a test's first request already finds an
  // engine. Failures are recorded with EXPECT because ASSERT returns from its function and cannot
  // be used in a constructor.
  explicit Serving(const Value& engine = Value::object()) : LocalApiFixture(engine) {
    auto started = start_model();
    EXPECT_TRUE(started.ok()) << started.error().chain();
    auto configured = configure(true, at);
    EXPECT_TRUE(configured.ok()) << configured.error().chain();
  }
  Reply get(const std::string& path, httplib::Headers h) { return call(at, "GET", path, std::move(h)); }
  Reply post(const std::string& path, std::string body, httplib::Headers h) {
    return call(at, "POST", path, std::move(h), std::move(body));
  }
  // The key is asked for at each call, so a chat sent after a key change carries the new one.
  Reply chat(std::string body = kChat) { return post("/v1/chat/completions", std::move(body), bearer(key())); }
};

TEST(LocalApiKeys, BearerAndApiKeyHeadersAreReadAsTheyStand) {
  const std::string key = "sk-local-abc";
  struct Case {
    std::string authorization;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer sk-local-abc", "sk-local-abc"},
      {"bearer sk-local-abc", "sk-local-abc"},
      {"BEARER sk-local-abc", "sk-local-abc"},
      {"Bearer  sk-local-abc", " sk-local-abc"},  // the second space is the token's
      {"Bearersk-local-abc", std::nullopt},
      {"Basic sk-local-abc", std::nullopt},
      {"Token sk-local-abc", std::nullopt},
      {"Bearer sk-local-\x80" "abc", std::nullopt},
      {"Bearer \tx", "\tx"},
  };
  // The scheme may be in any letter case, but exactly one space is taken off: what follows a
  // second space, or a tab, belongs to the token and will simply not match a key.
  for (const auto& c : cases) EXPECT_EQ(bearer_token(c.authorization), c.token) << c.authorization;
  EXPECT_TRUE(keys_equal(key, key));
  // The same length with only the last byte different, then one byte longer, one byte shorter, and
  // nothing at all.
  EXPECT_FALSE(keys_equal("sk-local-abd", key));
  EXPECT_FALSE(keys_equal("sk-local-abcd", key));
  EXPECT_FALSE(keys_equal("sk-local-ab", key));
  EXPECT_FALSE(keys_equal("", key));

  KeyChannel keys(key);
  using A = Access;
  EXPECT_EQ(check_llm_access(keys, "Bearer " + key, std::nullopt), A::allowed);
  EXPECT_EQ(check_llm_access(keys, std::nullopt, key), A::allowed);
  // The headers are judged apart, so a wrong bearer token does not spoil a right x-api-key; the
  // next line shows the reverse.
  EXPECT_EQ(check_llm_access(keys, "Bearer x", key), A::allowed);
  EXPECT_EQ(check_llm_access(keys, "Bearer " + key, "x"), A::allowed);
  EXPECT_EQ(check_llm_access(keys, "Bearer x", "x"), A::refused);
  EXPECT_EQ(check_llm_access(keys, std::nullopt, std::nullopt), A::refused);
  keys.publish("sk-local-new");
  // Publishing replaces the key at once: there is no time in which both the old and the new one
  // pass.
  EXPECT_EQ(check_llm_access(keys, "Bearer " + key, std::nullopt), A::refused);
  EXPECT_EQ(check_llm_access(keys, "Bearer sk-local-new", std::nullopt), A::allowed);
  // Stopped: every caller hears so, a wrong key as much as the right one.
  keys.stop();
  EXPECT_EQ(check_llm_access(keys, "Bearer wrong", std::nullopt), A::stopped);
  EXPECT_EQ(check_llm_access(keys, "Bearer sk-local-new", std::nullopt), A::stopped);
  keys.publish("sk-local-again");  // a stop is final
  EXPECT_EQ(check_llm_access(keys, "Bearer sk-local-again", std::nullopt), A::stopped);
  KeyChannel empty("");
  EXPECT_EQ(check_llm_access(empty, "Bearer ", ""), A::refused);
}

TEST(LocalApiProxy, OnlyTheCurrentKeyInEitherHeaderPasses) {
  Serving t;
  std::string key = t.key();
  // Differs from the key in its last character alone and keeps its length; the choice between "x"
  // and "y" makes sure that it does differ.
  std::string last_off = key.substr(0, key.size() - 1) + (key.back() == 'x' ? "y" : "x");
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {bearer(key), 200},
      {{{"Authorization", "bearer " + key}}, 200},
      {{{"Authorization", "BEARER " + key}}, 200},
      {{{"x-api-key", key}}, 200},
      {{{"Authorization", "Bearer wrong"}, {"x-api-key", key}}, 200},
      {{{"Authorization", "Bearer " + key}, {"x-api-key", "wrong"}}, 200},
      {{{"Authorization", "Bearer  " + key}}, 401},
      {{{"Authorization", "Bearer" + key}}, 401},
      {{{"Authorization", "Basic " + key}}, 401},
      {{{"Authorization", "Bearer " + key + "\x80"}, {"x-api-key", key}}, 200},
      {{{"Authorization", "Bearer " + key + "\x80"}}, 401},
      {bearer(last_off), 401},
      {bearer(key + "0"), 401},
      {{{"x-api-key", key + "0"}}, 401},
      {{}, 401},
  };
  // The two cases with the byte 0x80 belong together: it makes the bearer value unreadable as a
  // token, which counts as no token, so the request passes on its x-api-key and gets 401 without
  // one.
  for (const auto& c : cases) {
    Reply r = t.get("/v1/models", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
  }
  // The model's id in the list shows that the engine answered: the proxy's own list, given when no
  // model runs, is empty.
  Reply listed = t.get("/v1/models", bearer(key));
  EXPECT_THAT(listed.body, HasSubstr(t.model_id()));
}

TEST(LocalApiProxy, ErrorsTakeTheFormOfTheApiThePathBelongsTo) {
  Serving t;
  // Compared as exact text, so the order of the members is part of the check: "message" before
  // "type", and "error" before the outer "type".
  const std::string openai = R"({"error":{"message":"API Key 无效或缺失。","type":"authentication_error"}})";
  const std::string anthropic =
      R"({"error":{"message":"API Key 无效或缺失。","type":"authentication_error"},"type":"error"})";
  // The form is chosen by the path without its query, so "/v1/messages?beta=true" must get the
  // Anthropic form too.
  for (auto [path, body] : {std::pair{"/v1/chat/completions", openai}, {"/v1/responses", openai},
                            {"/v1/messages", anthropic}, {"/v1/messages?beta=true", anthropic}}) {
    Reply r = t.post(path, kChat, {{"x-api-key", "nope"}});
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, body) << path;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
}

TEST(LocalApiProxy, ForwardsThePathQueryAndBodyWithTheEnginesOwnKeyOnly) {
  Serving t(Value{{"reply", "hello"}});
  // The key goes in both headers, so that a copy left in either would show at the engine. The
  // content type is wrong on purpose: the proxy sets its own, application/json.
  httplib::Headers h = {{"Authorization", "Bearer " + t.key()}, {"x-api-key", t.key()},
                        {"anthropic-version", "2023-06-01"}, {"anthropic-beta", "tools-1"},
                        {"Origin", "https://evil.example"}, {"X-Other", "1"}, {"Content-Type", "text/plain"}};
  Reply r = call(t.at, "POST", "/v1/messages?beta=true&x=%20y", h, kChat);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("hello"));
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The engine reflects the Origin with credentials allowed; none of it passes.
  for (const auto& [name, value] : r.headers) EXPECT_FALSE(name.starts_with("Access-Control")) << name;

  auto requests = t.engine_requests();
  ASSERT_FALSE(requests.empty());
  const Value& seen = requests.back();
  EXPECT_EQ(seen["path"], "/v1/messages");
  // The escape %20 must arrive as it was sent: the target is forwarded as text, not decoded and
  // built again.
  EXPECT_EQ(seen["query"], "beta=true&x=%20y");
  EXPECT_EQ(seen["body_sha256"], util::sha256_hex(kChat));
  const Value& hd = seen["headers"];
  EXPECT_EQ(hd["content-type"], "application/json");
  // The engine takes a key of its own. It must get a bearer token, but not the one the caller
  // used.
  EXPECT_NE(hd["authorization"], "Bearer " + t.key());
  EXPECT_THAT(hd["authorization"].get<std::string>(), ::testing::StartsWith("Bearer "));
  EXPECT_FALSE(hd.contains("x-api-key"));
  EXPECT_FALSE(hd.contains("origin"));
  EXPECT_FALSE(hd.contains("x-other"));
  EXPECT_EQ(hd["anthropic-version"], "2023-06-01");
  EXPECT_EQ(hd["anthropic-beta"], "tools-1");
}

TEST(LocalApiProxy, EngineStatusesAndBodiesPassUnchanged) {
  // The script is used up one entry per chat: 404 for the first, 500 for the second, and then
  // normal answers.
  Serving t(Value{{"script", Value::array({{{"status", 404}}, {{"status", 500}}})}});
  Reply a = t.chat();
  EXPECT_EQ(a.status, 404);
  // The spaces after the colons are the engine's. The proxy's own errors are written without them,
  // so this text shows that the body was passed on and not composed again.
  EXPECT_EQ(a.body, R"({"error": {"code": 404, "message": "refused"}})");
  EXPECT_EQ(t.chat().status, 500);
  EXPECT_EQ(t.chat().status, 200);
}

TEST(LocalApiProxy, BodiesAreCappedAtFourMebibytesWhileTheyAreRead) {
  Serving t;
  const std::size_t cap = 4u << 20;
  // Not JSON at all, yet it is expected to reach the engine: on the OpenAI paths malformed text
  // goes on, so only the size is under test here.
  std::string whole(cap, 'a');
  Reply ok = t.chat(whole);
  EXPECT_EQ(ok.status, 200);
  auto requests = t.engine_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["body_length"], cap);
  EXPECT_EQ(requests.back()["body_sha256"], util::sha256_hex(whole));

  const std::string too_large =
      R"({"error":{"message":"请求内容超过 4 MiB，或无法读取。","type":"invalid_request_error"}})";
  // One byte over the cap, which shows that the cap itself is still allowed.
  Reply over = t.chat(whole + "a");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, too_large);

  // A chunked upload has no length to refuse up front: it is refused at the
  // cap, while the caller is still sending, and memory stays bounded.
  auto rss_kib = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // The peak resident size, in KiB on Linux. It never falls, so the growth between two readings
    // covers any short-lived buffer in between, not just what is held at the end.
    return u.ru_maxrss;
  };
  // Read after the uploads above, so their memory is already in the peak and does not count
  // towards the growth.
  long before = rss_kib();
  // The size line "10000" is hexadecimal for the 65536 bytes that follow it. raw_exchange repeats
  // this piece, so the upload stays well framed for as long as it lasts.
  std::string chunk = "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
  auto chunked = raw_exchange(t.at, request_head(t.at, "POST /v1/chat/completions HTTP/1.1", t.key(),
                                                 "Transfer-Encoding: chunked\r\n"),
                              chunk, std::size_t(1) << 30);
  EXPECT_THAT(chunked.reply, ::testing::StartsWith("HTTP/1.1 413")) << chunked.reply;
  // A gigabyte is on offer and the cap is 4 MiB; the bound of 64 MiB leaves room for what the
  // socket buffers take in before the refusal is seen.
  EXPECT_LT(chunked.sent, 64u << 20);
  // A declared gigabyte is refused before any of it is read.
  auto declared = raw_exchange(t.at, request_head(t.at, "POST /v1/chat/completions HTTP/1.1", t.key(),
                                                  "Content-Length: 1073741824\r\n"),
                               std::string(1 << 20, 'x'), std::size_t(1) << 30);
  EXPECT_THAT(declared.reply, ::testing::StartsWith("HTTP/1.1 413")) << declared.reply;
  EXPECT_LT(declared.sent, 64u << 20);
  // Both sides are in KiB, so the peak may grow by less than 64 MiB over the two refused uploads.
  EXPECT_LT(rss_kib() - before, 64 * 1024);
  EXPECT_EQ(t.chat().status, 200);  // the server goes on
}

TEST(LocalApiProxy, WithoutARunningModelOnlyTheModelListAnswersAndItIsEmpty) {
  // The bare fixture, without start_model: the API is on but has no engine to ask.
  LocalApiFixture t;
  ShortLimits limits;
  std::uint16_t at = free_loopback_port();
  ASSERT_TRUE(t.configure(true, at).ok());
  Reply models = call(at, "GET", "/v1/models", bearer(t.key()));
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.body, R"({"data":[],"object":"list"})");
  // The key is checked before an engine is looked for, so a wrong one gets 401 even though the
  // right one would only get an empty list.
  EXPECT_EQ(call(at, "GET", "/v1/models", bearer("wrong")).status, 401);
  Reply chat = call(at, "POST", "/v1/messages", bearer(t.key()), kChat);
  EXPECT_EQ(chat.status, 503);
  EXPECT_EQ(chat.body,
            R"({"error":{"message":"请先在 AI Studio 的模型运行页启动本地模型。","type":"api_error"},"type":"error"})");
}

TEST(LocalApiProxy, StreamsAsTheEngineProducesAndCutsWhatTheEngineCuts) {
  Serving t(Value{{"tokens", Value::array({"a", "b", "c", "d"})}, {"token_interval_ms", 150}});
  auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> first;
  // Notes when the first fragment arrives, by looking for its quoted text in each piece of the
  // stream.
  Reply r = call(t.at, "POST", "/v1/chat/completions", bearer(t.key()), kStreamedChat, [&](const std::string& c) {
    if (!first && c.find("\"a\"") != std::string::npos) first = std::chrono::steady_clock::now() - started;
  });
  auto total = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_THAT(r.body, HasSubstr("[DONE]"));
  ASSERT_TRUE(first);
  // Four fragments 150 ms apart put about 450 ms between the first and the last. A relay that held
  // the answer back would deliver them together and leave no such gap.
  EXPECT_LT(*first + 300ms, total) << "the first fragment waited for the others";

  // A dropped or stalled engine stream cuts the caller's reply: no clean end.
  t.engine({{"tokens", Value::array({"a", "b"})}, {"fault", "drop"}, {"fault_after", 1}});
  Reply dropped = call(t.at, "POST", "/v1/chat/completions", bearer(t.key()), kStreamedChat);
  // The status line had already gone out as 200. Status 0 means that the client saw the chunked
  // body break off without its closing chunk and gave up the whole reply.
  EXPECT_EQ(dropped.status, 0) << dropped.body;
  // The stalled stream sends nothing more, so this limit on one engine read is what ends it; with
  // the default the test would wait for minutes.
  server_limits().engine_read = 400ms;
  t.engine({{"tokens", Value::array({"a", "b"})}, {"fault", "stall"}, {"fault_after", 1}});
  EXPECT_EQ(call(t.at, "POST", "/v1/chat/completions", bearer(t.key()), kStreamedChat).status, 0);
  // A slow whole answer past the read limit is the engine's failure.
  t.engine({{"reply_delay_seconds", 2}});
  // The delay of 2 s outlasts the 400 ms limit before any head has gone to the caller, so the
  // failure can still be told as a 502. Once a head is out, the reply can only be cut.
  Reply slow = t.chat();
  EXPECT_EQ(slow.status, 502);
  EXPECT_EQ(slow.body, R"({"error":{"message":"本地模型引擎暂时无法响应。","type":"api_error"}})");
}

// However the engine's chunks fall into the relay's reads (hundreds of
// small ones at once, or pieces far larger than a read), the caller reads
// the engine's body byte for byte.
TEST(LocalApiProxy, TheRelayedBodyIsTheEnginesWhateverItsChunks) {
  Value tokens = Value::array();
  // Far more fragments than the 60 pieces the relay sends from where they lie, so when they arrive
  // together they take the path that gathers them into one string.
  for (int i = 0; i < 400; ++i) tokens.push_back("t" + std::to_string(i) + " ");
  struct Case {
    const char* name;
    Value engine;
  };
  // Chunks of 40 bytes put over a thousand into one 64 KiB read, framing included. Chunks of
  // 200000 bytes each take at least four reads, so one engine chunk reaches the caller as several.
  for (const Case& c : {Case{"unpaced fragments", Value{{"tokens", tokens}, {"token_interval_ms", 0}}},
                        Case{"tiny chunks", Value{{"bulk_bytes", 1 << 20}, {"bulk_chunk", 40}}},
                        Case{"large chunks", Value{{"bulk_bytes", 3 << 20}, {"bulk_chunk", 200000}}}}) {
    Serving t(c.engine);
    // The engine is asked directly for the same stream first, and its answer is what the relayed
    // one must equal.
    const std::string direct = studio::local_chat_endpoint(*t.studio)->base;
    httplib::Client engine(direct);
    engine.set_read_timeout(20, 0);
    httplib::Headers engine_key{{"Authorization", "Bearer " + studio::local_chat_endpoint(*t.studio)->api_key}};
    auto expected = engine.Post("/v1/chat/completions", engine_key, kStreamedChat, "application/json");
    ASSERT_TRUE(expected) << c.name;
    Reply relayed = call(t.at, "POST", "/v1/chat/completions", bearer(t.key()), kStreamedChat);
    EXPECT_EQ(relayed.status, 200) << c.name;
    // Sizes are compared as numbers and the contents only as true or false, so a failure does not
    // print megabytes of text.
    EXPECT_EQ(relayed.body.size(), expected->body.size()) << c.name;
    EXPECT_TRUE(relayed.body == expected->body) << c.name;
  }
}

// A caller that stops reading a long answer is cut once a write to it has
// waited the write limit; the server goes on serving.
TEST(LocalApiProxy, ACallerThatStopsReadingIsCutAfterTheWriteLimit) {
  // 64 MiB is more than the sockets on the way are expected to hold, so a caller that does not
  // read must bring the server's writes to a halt.
  Serving t(Value{{"bulk_bytes", 64 << 20}});
  server_limits().caller_io = 300ms;
  const std::string head = request_head(t.at, "POST /v1/chat/completions HTTP/1.1", t.key(),
                                        "Content-Length: " + std::to_string(kStreamedChat.size()) + "\r\n");
  int fd = connect_loopback(t.at);
  ASSERT_GE(fd, 0);
  const std::string request = head + kStreamedChat;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Five times the write limit passes without a single read, so the cut has been made by the time
  // reading begins.
  std::this_thread::sleep_for(1500ms);
  // Bounds the reads below: if the server had left the connection open, recv would give up after 5
  // s and not wait for good.
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string reply;
  char buf[64 * 1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
  ::close(fd);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200"));
  // What arrives is only what the socket buffers had taken before the cut, far less than the 64
  // MiB of the whole answer.
  EXPECT_LT(reply.size(), std::size_t(8 << 20)) << "the stalled reply was not cut";
  // A finished chunked reply ends with the chunk of size 0. Its absence is how the caller can tell
  // that the answer is not whole.
  EXPECT_FALSE(reply.ends_with("\r\n0\r\n\r\n")) << "a cut reply ended cleanly";
  EXPECT_EQ(t.get("/v1/models", bearer(t.key())).status, 200);
}

TEST(LocalApiProxy, AStoppedEngineProcessIsUnreachable) {
  Serving t;
  // A stopped process still has its listening socket, and the kernel goes on completing
  // connections to it. So it is this read limit, not a refused connection, that ends the request.
  server_limits().engine_read = 300ms;
  pid_t pid = studio::testing::engine_pid(t.studio->llama_process);
  ASSERT_NE(pid, 0);  // kill(0) would stop the whole test run
  ::kill(pid, SIGSTOP);
  Reply r = t.chat();
  ::kill(pid, SIGCONT);
  EXPECT_EQ(r.status, 502);
}

// A body nested past the readers' limit crashes llama-server, and a
// messages request of the wrong shape holds its only slot for minutes:
// both are answered 400 at once and never reach the engine, which goes on
// answering.
TEST(LocalApiProxy, WhatWouldCrashOrStallTheEngineIsRefusedBeforeItGetsThere) {
  Serving t;
  // Two million bytes, well under the 4 MiB cap, so the refusal must come from the nesting and not
  // from the size.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // With 127 levels allowed, the 128th bracket is the one refused, hence column 128. Behind
  // {"input": the object is a level itself and takes 9 columns, so the 127th bracket is refused,
  // in column 9 + 127 = 136.
  const std::string too_deep = "请求内容嵌套超过 127 层：recursion limit exceeded at line 1 column 128";
  struct Case {
    std::string path, body, message;
  };
  // The engine's start has left requests of its own, so the count is compared with this one and
  // not with zero.
  const std::size_t seen_before = t.engine_requests().size();
  for (const auto& c : std::vector<Case>{
           {"/v1/messages", deep, too_deep},
           {"/v1/chat/completions", deep, too_deep},
           {"/v1/responses", R"({"input":)" + deep + "}", "请求内容嵌套超过 127 层：recursion limit exceeded at line 1 column 136"},
           {"/v1/messages", R"({"messages":"x"})", "请求格式不符合 Messages API：messages 须是列表"},
           {"/v1/messages", R"({"model":"m","messages":[{"role":"user","content":"hi"})",
            "请求内容不是有效的 JSON：EOF while parsing a list at line 1 column 55"}}) {
    const auto sent = std::chrono::steady_clock::now();
    Reply r = t.post(c.path, c.body, bearer(t.key()));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << c.path;
    EXPECT_EQ(r.status, 400) << c.path << " " << r.body.substr(0, 200);
    Value error = Value{{"message", c.message}, {"type", "invalid_request_error"}};
    // The expected body is built with the outer "type" for /v1/messages alone, the same split that
    // llm_api_error makes.
    Value body = c.path == "/v1/messages" ? Value{{"error", error}, {"type", "error"}} : Value{{"error", error}};
    EXPECT_EQ(r.body, json::write(body)) << c.path;
  }
  EXPECT_EQ(t.engine_requests().size(), seen_before) << "the engine saw a refused request";
  EXPECT_EQ(t.chat().status, 200);
  EXPECT_EQ(t.post("/v1/messages", kChat, bearer(t.key())).status, 200);
  // Nested within the limit, a request still goes through.
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  // A hundred lists inside the outer object make 101 levels, within the 127 allowed. The member
  // "x" means nothing to the API, and the body goes on all the same.
  EXPECT_EQ(t.chat(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"x":)" + nested + "}").status, 200);
}

TEST(LocalApiProxy, AMessagesRequestIsCheckedMemberByMemberAsTheEngineReadsIt) {
  struct Case {
    const char* body;
    std::optional<std::string> problem;
  };
  // Calls the check directly, without a server. Most cases have one fault each, so the message
  // shows both which member was looked at and the path it is given; the tool_result case reaches a
  // block two lists deep.
  for (const auto& c : std::vector<Case>{
           {"[]", "请求内容须是 JSON 对象"},
           {R"({"max_tokens":5})", "messages 须是列表"},
           {R"({"messages":["hi"]})", "messages[0] 须是对象"},
           {R"({"messages":[{"role":"system","content":"x"}]})", R"(messages[0].role 须是 "user" 或 "assistant")"},
           {R"({"messages":[{"role":"user"}]})", "messages[0].content 不能缺少"},
           {R"({"messages":[{"role":"user","content":5}]})", "messages[0].content 须是文字或内容块列表"},
           {R"({"messages":[{"role":"user","content":[{"type":"text","text":1}]}]})",
            "messages[0].content[0].text 须是文字"},
           {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":[]}]}]})",
            "messages[0].content[0].input 须是对象"},
           {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image"}]}]}]})",
            "messages[0].content[0].content[0].source 须是对象"},
           {R"({"messages":[],"system":[{"type":"text"}]})", "system[0].text 须是文字"},
           {R"({"messages":[],"max_tokens":"9"})", "max_tokens 须是不小于 0 的整数"},
           {R"({"messages":[],"stream":"yes"})", "stream 须是 true 或 false"},
           {R"({"messages":[],"stop_sequences":["a",1]})", "stop_sequences[1] 须是文字"},
           {R"({"messages":[],"tools":[{"name":1}]})", "tools[0].name 须是文字"},
           {R"({"messages":[],"tool_choice":{"name":"f"}})", "tool_choice.type 须是文字"},
           // What a client sends, with nulls where it leaves a member out.
           {R"({"model":"m","max_tokens":64,"stream":true,"temperature":null,"top_k":40,"system":"be brief",
               "stop_sequences":["END"],"metadata":{"user_id":"u"},"tool_choice":{"type":"auto"},
               "tools":[{"name":"f","description":"d","input_schema":{"type":"object"}}],
               "messages":[{"role":"user","content":[{"type":"text","text":"hi"},
                                                    {"type":"image","source":{"type":"base64","data":"x"}}]},
                           {"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]},
                           {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}]})",
            std::nullopt}}) {
    // Each body must be valid JSON, since parse errors are dealt with by llm_request_refusal and
    // not by this function.
    EXPECT_EQ(anthropic_request_problem(json::parse(c.body).value()), c.problem) << c.body;
  }
}

TEST(LocalApiServer, ServesOnlyLoopbackHostsAndItsOwnRoutes) {
  Serving t;
  std::string key = t.key();
  std::string port = std::to_string(t.at);
  struct HostCase {
    std::string host;
    int status;
  } hosts[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"LOCALHOST:" + port, 200},
      {"evil.example:" + port, 403}, {"127.0.0.1", 403}, {"127.0.0.1:1", 403}, {"[::1]:" + port, 403},
  };
  // The key is right in every case, so a 403 can only come from the Host check. The port is part
  // of it: the bare address and the address with port 1 are refused like a foreign name, and so is
  // the IPv6 form.
  for (const auto& c : hosts) {
    httplib::Headers h = bearer(key);
    // With a Host header already given, the client does not add its own.
    h.emplace("Host", c.host);
    Reply r = t.get("/v1/models", h);
    EXPECT_EQ(r.status, c.status) << c.host;
    for (const auto& [name, value] : r.headers) EXPECT_FALSE(name.starts_with("Access-Control")) << name;
  }
  Reply none = t.get("/v1/nothing", bearer(key));
  EXPECT_EQ(none.status, 404);
  // An unknown route gets no error object, unlike the refusals on the language-model routes.
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(t.get("/v1/jobs/abc", bearer(key)).status, 404);  // the media routes are not served yet

  // The path exists but the method does not fit: the answer is 405, and Allow names the methods
  // that do.
  Reply wrong = call(t.at, "DELETE", "/v1/models", bearer(key));
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("Allow"), "GET, HEAD");
  Reply get_chat = t.get("/v1/chat/completions", bearer(key));
  EXPECT_EQ(get_chat.status, 405);
  EXPECT_EQ(get_chat.header("Allow"), "POST");
  // A preflight is a method like any other: no CORS answer is ever given.
  auto preflight = raw_exchange(t.at, request_head(t.at, "OPTIONS /v1/chat/completions HTTP/1.1", key,
                                                   "Origin: https://evil.example\r\n"
                                                   "Access-Control-Request-Method: POST\r\n"));
  EXPECT_THAT(preflight.reply, ::testing::StartsWith("HTTP/1.1 405"));
  EXPECT_THAT(preflight.reply, ::testing::Not(HasSubstr("Access-Control")));

  // The proxy asks the engine with GET and passes on only the head of the answer, so the status is
  // the engine's and no body follows.
  Reply head = call(t.at, "HEAD", "/v1/models", bearer(key));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(LocalApiServer, FaultilyFramedRequestsGet400AndNothingBehindThemIsAnswered) {
  Serving t;
  const std::string port = std::to_string(t.at);
  // Ends after a header line and without the blank line, so each case can add its own framing
  // headers before closing the head.
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                           "\r\nAuthorization: Bearer " + t.key() + "\r\nContent-Type: application/json\r\n";
  const std::string length = "Content-Length: " + std::to_string(kChat.size()) + "\r\n";
  // A chat the engine answers, as one chunk.
  char size[16];
  // Chunk sizes are hexadecimal: the 57 bytes of kChat are written as "39".
  std::snprintf(size, sizeof size, "%zx", kChat.size());
  const std::string chunked_body = size + ("\r\n" + kChat + "\r\n0\r\n\r\n");
  // A request any reader frames alike, pipelined behind each case.
  const std::string next = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
                           t.key() + "\r\nConnection: close\r\n\r\n";
  const std::string chat_line = "POST /v1/chat/completions HTTP/1.1\r\n";
  // The headers without a Host line, for the cases where it is absent, foreign or placed
  // elsewhere.
  const std::string keyed = "Authorization: Bearer " + t.key() + "\r\nContent-Type: application/json\r\n";
  const std::string absolute = "POST http://127.0.0.1:" + port + "/v1/chat/completions HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string request;
    // The number of 200 replies expected from the conversation: 2 is one for the case itself and
    // one for the request pipelined behind it.
    int answers;  // 0: the case gets 400 and the connection closes
  } cases[] = {
      {"plain length", head + length + "\r\n" + kChat, 2},
      {"plain chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body, 2},
      {"chunked in capitals", head + "Transfer-Encoding: Chunked\r\n\r\n" + chunked_body, 2},
      // The target's authority stands in for the Host header.
      {"absolute form", absolute + "Host: evil.example\r\n" + keyed + length + "\r\n" + kChat, 2},
      {"absolute form in capitals", "GET HTTP://LOCALHOST:" + port + "/v1/models?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        port + "\r\nAuthorization: Bearer " + t.key() + "\r\n\r\n", 2},
      {"absolute form of another scheme", "GET https://127.0.0.1:" + port + "/v1/models HTTP/1.1\r\nHost: 127.0.0.1:" +
                                              port + "\r\n\r\n", 0},
      {"no host", chat_line + keyed + length + "\r\n" + kChat, 0},
      {"no host beside an absolute form", absolute + keyed + length + "\r\n" + kChat, 0},
      {"chunked in HTTP/1.0", "POST /v1/chat/completions HTTP/1.0\r\nHost: 127.0.0.1:" + port +
                                  "\r\nConnection: keep-alive\r\n" + keyed +
                                  "Transfer-Encoding: chunked\r\n\r\n" + chunked_body, 0},
      {"a chunk size that is no number", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + kChat + "\r\n0\r\n\r\n", 0},
      {"a chunk longer than its size", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n" + kChat + "\r\n0\r\n\r\n", 0},
      {"chunked, identity beside a length", head + "Transfer-Encoding: chunked, identity\r\n" + length + "\r\n" + kChat, 0},
      {"xchunked beside a length", head + "Transfer-Encoding: xchunked\r\n" + length + "\r\n" + kChat, 0},
      {"chunked beside a length", head + "Transfer-Encoding: chunked\r\n" + length + "\r\n" + chunked_body, 0},
      {"identity alone", head + "Transfer-Encoding: identity\r\n" + length + "\r\n" + kChat, 0},
      {"chunked twice", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, 0},
      {"gzip, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body, 0},
      {"two hosts", head + "Host: 127.0.0.1:" + port + "\r\n" + length + "\r\n" + kChat, 0},
      {"two hosts on a GET", "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    // Both requests travel in one stream of bytes. If the server misjudged where the first one
    // ends, the rest of it would be read as the start of the next.
    std::string reply = raw_conversation(t.at, c.request + next);
    if (c.answers == 0) {
      EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400")) << c.name << "\n" << reply;
      // A single status line means that the bytes behind the faulty request were not taken for a
      // request and answered.
      EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << c.name << "\n" << reply;
    } else {
      EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200")) << c.name << "\n" << reply;
      EXPECT_EQ(count_of(reply, "HTTP/1.1 200"), std::size_t(c.answers)) << c.name << "\n" << reply;
    }
  }
}

// Streams `tokens` paced fragments on its own thread; the reply is read
// when it ends.
struct BackgroundStream {
  std::promise<Reply> done;
  // Counted up on the stream's thread and read by the test, hence atomic. A test waits for it to
  // pass 0 to know that the stream is under way before it changes anything.
  std::atomic<int> chunks{0};
  std::thread thread;
  BackgroundStream(std::uint16_t port, std::string key) {
    thread = std::thread([this, port, key] {
      done.set_value(call(port, "POST", "/v1/chat/completions", bearer(key), kStreamedChat,
                          [this](const std::string&) { ++chunks; }));
    });
  }
  Reply get() {
    // Waits for the stream to end, then joins the thread. To be called once: the promise gives out
    // its future a single time.
    Reply r = done.get_future().get();
    thread.join();
    return r;
  }
};

// `n` calls at once, each on a connection of its own.
std::vector<Reply> at_once(int n, const std::function<Reply()>& one) {
  std::vector<std::future<Reply>> running;
  // launch::async gives each call a thread of its own; under the default policy they might run one
  // after another, inside get().
  for (int i = 0; i < n; ++i) running.push_back(std::async(std::launch::async, one));
  std::vector<Reply> out;
  for (auto& r : running) out.push_back(r.get());
  return out;
}

TEST(LocalApiProxy, ConnectionsTheEngineClosedAreNeverUsedAgain) {
  // The stand-in closes after every stream, as llama-server does, and an
  // idle connection after a second.
  Serving t(Value{{"keep_alive_seconds", 1}, {"reply", "ok"}});
  auto stream = [&] { return call(t.at, "POST", "/v1/chat/completions", bearer(t.key()), kStreamedChat); };
  auto finished = [](const Reply& r) { return r.status == 200 && r.body.find("[DONE]") != std::string::npos; };

  // Whole answers leave kept-alive connections that the engine closes
  // while they wait.
  for (const Reply& r : at_once(3, [&] { return t.chat(); })) EXPECT_EQ(r.status, 200) << r.body;
  // Longer than the second after which the engine closes an idle connection, so those kept from
  // the three chats are now dead at the engine's end.
  std::this_thread::sleep_for(1500ms);
  // The pool must notice this by itself and open a new connection; the caller should see an
  // ordinary 200.
  Reply after_idle = t.chat();
  EXPECT_EQ(after_idle.status, 200) << after_idle.body;

  for (const Reply& r : at_once(3, stream)) EXPECT_TRUE(finished(r)) << r.status << r.body;
  Reply after_streams = t.chat();
  EXPECT_EQ(after_streams.status, 200) << after_streams.body;

  // Repeated because each burst begins just after the engine has closed the connections of the one
  // before, when a wrongly kept one would do harm.
  for (int burst = 0; burst < 3; ++burst) {
    int done = 0;
    for (const Reply& r : at_once(8, stream)) done += finished(r);
    EXPECT_EQ(done, 8) << "burst " << burst;
  }
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  // The second field of statm counts pages. Unlike the peak used above, this figure falls when
  // memory is given back, which is what its test waits for.
  return resident * std::size_t(::sysconf(_SC_PAGESIZE));
}

// Whether the server has closed `fd` (it reads the end, or a reset).
bool closed_by_server(int fd) {
  char probe;
  // An open connection with nothing to read gives EAGAIN and counts as not closed. A byte that is
  // waiting counts as open too, and is taken out by this read.
  ssize_t n = ::recv(fd, &probe, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(LocalApiServer, AtItsConnectionCapTheOldestWaitingHeadMakesRoom) {
  Serving t;
  server_limits().max_connections = 4;
  // Turned off and on again, so that the server under test starts with the lowered cap already
  // set.
  ASSERT_TRUE(t.configure(false, t.at).ok());
  ASSERT_TRUE(t.configure(true, t.at).ok());
  const std::string start = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.at) + "\r\n";
  std::vector<int> waiting;
  // Four heads without their closing blank line fill the cap. The pause between them makes the
  // order of arrival certain, with waiting[0] the oldest.
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(connect_loopback(t.at));
    ASSERT_GE(waiting.back(), 0);
    ::send(waiting.back(), start.data(), start.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(20ms);
  }
  // A caller beyond the cap is served; the head that waited longest went.
  EXPECT_EQ(t.get("/v1/models", bearer(t.key())).status, 200);
  EXPECT_TRUE(fakes::wait_until([&] { return closed_by_server(waiting[0]); }, 2s)) << "the oldest head stays";
  // Only one connection may be given up for one newcomer, so the other three must still be open.
  for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_FALSE(closed_by_server(waiting[i])) << i;
  // The kept connections still finish their requests.
  const std::string rest = "Authorization: Bearer " + t.key() + "\r\nConnection: close\r\n\r\n";
  ::send(waiting[3], rest.data(), rest.size(), MSG_NOSIGNAL);
  timeval wait{5, 0};
  ::setsockopt(waiting[3], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Zeroed, and read with one byte kept back, so that the text always ends in a null.
  char buf[64] = {};
  ASSERT_GT(::recv(waiting[3], buf, sizeof buf - 1, 0), 0);
  EXPECT_THAT(std::string(buf), ::testing::StartsWith("HTTP/1.1 200"));
  for (int fd : waiting) ::close(fd);
}

TEST(LocalApiServer, LargeHeadsLeaveNoMemoryBehindOnceTheirCallersLeave) {
  const std::size_t hard = testkit::hard_file_limit();
  // Both ends of the 2000 connections belong to this process, which makes 4000 descriptors; the
  // rest is room for everything else that is open.
  if (hard < 4500) GTEST_SKIP() << "the hard limit of open files is too low";
  testkit::ScopedFileLimit raised(std::min<std::size_t>(hard, 8192));
  ASSERT_TRUE(raised.set);
  {
    Serving t;
    // Heads just under the 64 KiB limit, never ended.
    const std::string head = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.at) +
                             "\r\nX-Fill: " + std::string(62 * 1024, 'a');
    // A first request and a pause let the memory of starting up settle before the baseline is
    // read.
    EXPECT_EQ(t.get("/v1/models", bearer(t.key())).status, 200);
    std::this_thread::sleep_for(1s);
    const std::size_t before = resident_bytes();
    // 2000 heads of 62 KiB come to about 121 MiB. The test allows 24 MiB to remain, so most of it
    // must really be given back.
    std::vector<int> callers;
    for (int i = 0; i < 2000; ++i) {
      int fd = connect_loopback(t.at);
      if (fd < 0) break;
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      callers.push_back(fd);
    }
    EXPECT_EQ(callers.size(), 2000u);
    // Gives the server time to take in the heads; closing at once could leave little of them in
    // its memory.
    std::this_thread::sleep_for(500ms);
    for (int fd : callers) ::close(fd);
    EXPECT_EQ(t.get("/v1/models", bearer(t.key())).status, 200);
    std::size_t after = 0;
    // What the heads took goes back to the system shortly after they end.
    EXPECT_TRUE(fakes::wait_until([&] { return (after = resident_bytes()) < before + (24u << 20); }, 5s))
        << "resident memory grew by " << (after - before) / 1024 / 1024 << " MiB";
  }
}

TEST(LocalApiServer, ARotatedKeyLeavesTheRunningStreamAndTurnsTheOldKeyAway) {
  Serving t(Value{{"tokens", Value::array({"a", "b", "c", "d", "e", "f"})}, {"token_interval_ms", 100}});
  std::string old_key = t.key();
  BackgroundStream stream(t.at, old_key);
  // A first chunk shows that the old key has been accepted and the stream is running, so the
  // change below falls in the middle of it.
  ASSERT_TRUE(fakes::wait_until([&] { return stream.chunks > 0; }, 5s));
  // The third argument asks for a new key; the port stays as it is.
  auto rotated = t.configure(true, t.at, true);
  ASSERT_TRUE(rotated.ok()) << rotated.error().chain();
  EXPECT_NE(t.key(), old_key);
  EXPECT_EQ(t.get("/v1/models", bearer(old_key)).status, 401);
  EXPECT_EQ(t.get("/v1/models", bearer(t.key())).status, 200);
  // The key is checked once, when a request begins, so the running stream goes on to its own end,
  // "[DONE]" included.
  Reply r = stream.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("[DONE]"));
  EXPECT_EQ((*rotated)["running"], true);
}

TEST(LocalApiServer, TurningTheApiOffEndsAStreamCleanlyAndRefusesWhatFollows) {
  // Eight fragments 150 ms apart last for over a second, so the stream is still running when the
  // API is turned off after its first chunk.
  Serving t(Value{{"tokens", Value::array({"a", "b", "c", "d", "e", "f", "g", "h"})}, {"token_interval_ms", 150}});
  BackgroundStream stream(t.at, t.key());
  ASSERT_TRUE(fakes::wait_until([&] { return stream.chunks > 0; }, 5s));
  auto off = t.configure(false, t.at);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ((*off)["running"], false);
  Reply r = stream.get();
  EXPECT_EQ(r.status, 200);  // ended at a chunk boundary, with the closing chunk
  // The engine's end mark is missing although the reply is well formed: the relay stopped early
  // and closed the body itself.
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("[DONE]")));
  EXPECT_EQ(t.get("/v1/models", bearer(t.key())).status, 0);  // nothing listens
}

TEST(LocalApiServer, AStopWhileTheEngineIsAwaitedAnswers503) {
  // The delay keeps the engine silent long enough for the stop to arrive while the proxy waits for
  // the head of its answer.
  Serving t(Value{{"reply_delay_seconds", 3}});
  std::promise<Reply> done;
  std::thread waiting([&] { done.set_value(t.chat()); });
  // The engine's start reads /props too: wait for the chat itself.
  auto chat_reached_engine = [&] {
    for (const auto& r : t.engine_requests())
      if (r.is_object() && r.contains("path") && r["path"] == "/v1/chat/completions") return true;
    return false;
  };
  ASSERT_TRUE(fakes::wait_until(chat_reached_engine, 5s));
  // No head has gone to the caller yet, so the proxy can still answer in full. It looks at the
  // stop before the engine's error, which makes this a 503 and not a 502.
  ASSERT_TRUE(t.configure(false, t.at).ok());
  Reply r = done.get_future().get();
  waiting.join();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":{"message":"本地 API 服务已停止。","type":"api_error"}})");
}

TEST(LocalApiServer, APortChangeServesOnTheNewPortAtOnceAndABusyPortChangesNothing) {
  Serving t;
  // A port found free can be taken by another program before the move
  // binds it; that is not the fault under test, so pick again.
  std::uint16_t next = 0;
  // Starts as an error so that the loop below runs at least once.
  Result<Value> moved = Error("no port tried");
  for (int attempt = 0; attempt < 5 && !moved.ok(); ++attempt) {
    next = free_loopback_port();
    moved = t.configure(true, next);
    // Only a port that is in use is worth another try; any other error ends the loop and fails the
    // test with its own text.
    if (!moved.ok() && moved.error().text().find("Address already in use") == std::string::npos) break;
  }
  ASSERT_TRUE(moved.ok()) << moved.error().chain();
  EXPECT_EQ(call(next, "GET", "/v1/models", bearer(t.key())).status, 200);
  // Closing the old port may take a moment longer than opening the new one, so this is waited for.
  // Status 0 means that the connection failed.
  EXPECT_TRUE(fakes::wait_until([&] { return call(t.at, "GET", "/v1/models", bearer(t.key())).status == 0; }, 5s));

  // Another program holds this port.
  std::uint16_t busy = free_loopback_port();
  // The holder stays in scope to the end of the test, so the port is still taken while configure
  // tries it.
  auto holder = bind_loopback(busy);
  for (int attempt = 0; attempt < 5 && !holder.ok(); ++attempt) holder = bind_loopback(busy = free_loopback_port());
  ASSERT_TRUE(holder.ok());
  auto refused = t.configure(true, busy);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "无法监听本机端口 " + std::to_string(busy) + "：端口已被其他程序占用：Address already in use");
  EXPECT_EQ(call(next, "GET", "/v1/models", bearer(t.key())).status, 200);
  // The refused change must leave no trace: the server still answers on its port, the studio still
  // reports that port, and the stored settings read back below still name it.
  EXPECT_EQ(t.port(), next);
  auto stored = load_local_api_settings(t.settings_path(), *t.secrets);
  EXPECT_FALSE(stored.error);
  EXPECT_EQ(stored.settings.port, next);
}

}  // namespace
}  // namespace tessarix::local_api
