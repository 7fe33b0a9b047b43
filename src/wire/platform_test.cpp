/*
 * Runs the platform request path from building to parsed data over HTTP against a fake server.
 * outcome() installs a reply, then call() builds, signs and sends the request, so a test compares
 * one string: "ok " plus the number, or the fixed message. The cases pin which message wins when a
 * connection, status, body or credential fails. The bearer test also reads the server's request
 * log, which it clears before counting.
 */
#include "src/wire/platform.h"

#include <gtest/gtest.h>

#include "src/wire/url.h"
#include "tests/testkit/fake_http_server.h"

namespace tessarix::wire {
namespace {

using testkit::FakeHttpServer;
using testkit::Reply;

struct Thing {
  std::int64_t x = 0;
};

const json::Record<Thing>& thing_record() {
  static const auto r = json::Record<Thing>("Thing").required("x", &Thing::x);
  return r;
}

Result<Thing> read_thing(const Value& v) { return json::read_json<Thing>(v, json::RecordCodec<Thing, &thing_record>{}); }

class EnvelopeTest : public ::testing::Test {
 protected:
  // The text of a GET /r answered with `reply`, sent with a developer key.
  std::string outcome(Reply reply, bool device = false) {
    // Loops call this repeatedly for the same path, so they rely on the newest route replacing the
    // one before.
    server.route("GET", "/r", reply);
    auto got = call(device);
    return got.ok() ? "ok " + std::to_string(got->x) : got.error().text();
  }
  Result<Thing> call(bool device = false, std::string url = "") {
    auto req = build_platform_request(client, "GET", url.empty() ? server.base_url() + "/r" : url);
    // Comes before the credential because BearerRuleAndRequestLog expects the tenant header ahead
    // of Authorization.
    if (device) req.add_header("X-Tenant-Id", "42");
    TX_ASSIGN_OR_RETURN(req, set_bearer_auth(std::move(req), "key-1"));
    return send_platform_request<Thing>(std::move(req), device, read_thing);
  }

  FakeHttpServer server;
  std::shared_ptr<const http::Client> client = make_platform_client(std::chrono::milliseconds(500));
};

TEST_F(EnvelopeTest, ReplyBodies) {
  const std::string ok = "ok 7";
  const std::string bad(kUnrecognisedMessage), refused(kRefusedMessage), missing(kMissingDataMessage);
  // The code has to be the integer 1: "1" and 1.0 are unreadable, while 0, 2, null or a missing
  // code means refused. Data is read before the code is judged, so code 0 with x "seven" is
  // unreadable, yet code 2 without data is refused rather than missing.
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({"code":1,"data":{"x":7}})", ok},
      {R"([1,{"x":7}])", ok},
      {R"({"msg":"hello","code":1,"data":{"x":7,"y":[1,{"z":2}]}})", ok},
      {"{\"code\":1,\"data\":{\"x\":7}} \r\n\t", ok},
      {R"({"code":"1","data":{"x":7}})", bad},
      {R"({"code":1.0,"data":{"x":7}})", bad},
      {R"({"code":1,"code":1,"data":{"x":7}})", bad},
      {R"({"code":1,"data":{"x":7}} x)", bad},
      {R"([1])", bad},
      {R"([1,{"x":7},3])", bad},
      {R"({"code":0,"data":{"x":"seven"}})", bad},
      {R"("text")", bad},
      {"", bad},
      {R"({"code":0,"data":{"x":7}})", refused},
      {R"({"code":null,"data":{"x":7}})", refused},
      {R"({"data":{"x":7}})", refused},
      {R"({"code":2})", refused},
      {R"({"code":1})", missing},
      {R"({"code":1,"data":null})", missing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(Reply::json(200, c.body)), c.want) << c.body;
  }
  // 204 is a 2xx status, so the failure comes from parsing the empty body.
  EXPECT_EQ(outcome(Reply::empty(204)), bad);
}

TEST_F(EnvelopeTest, StatusMessages) {
  // The device flag changes the text for 401 and 403 but not for 404. Statuses such as 500 and 502
  // share a general text that carries the number.
  struct Case {
    int status;
    bool device;
    std::string want;
  } cases[] = {
      {400, false, "接入参数无效或当前设备架构尚未开放。"},
      {401, false, "开发者密钥无效或已失效。"},
      {403, false, "接入未获授权，请检查开发者密钥的闲置算力设备绑定权限。"},
      {401, true, std::string(kDeviceAuthMessage)},
      {403, true, std::string(kDeviceAuthMessage)},
      {404, false, std::string(kNotFoundMessage)},
      {404, true, std::string(kNotFoundMessage)},
      {409, false, "此接入申请状态已变更，请在平台查看后重试。"},
      {429, false, "请求过于频繁，请稍后重试。"},
      {503, false, "平台闲置算力绑定服务暂不可用。"},
      {500, false, "平台请求失败（HTTP 500）。"},
      {502, true, "平台请求失败（HTTP 502）。"},
  };
  for (const auto& c : cases) {
    // A large error body is not read, so it cannot turn into a body error.
    EXPECT_EQ(outcome(Reply::text(c.status, std::string(2u << 20, 'e')), c.device), c.want) << c.status;
  }
}

TEST_F(EnvelopeTest, RedirectIsNotFollowed) {
  // The target holds a valid reply, so following the redirect would show up as "ok 1".
  server.route("GET", "/elsewhere", Reply::json(200, R"({"code":1,"data":{"x":1}})"));
  Reply moved = Reply::empty(302);
  moved.header("Location", server.base_url() + "/elsewhere");
  EXPECT_EQ(outcome(moved), "平台请求失败（HTTP 302）。");
  EXPECT_EQ(server.requests_to("/elsewhere").size(), 0u);
}

TEST_F(EnvelopeTest, BodyLimit) {
  const std::string head = R"({"code":1,"data":{"x":7}})";
  // Trailing spaces keep the JSON valid, so length alone decides: 25 bytes of head and 1048551
  // spaces make exactly 1 MiB, which still passes.
  std::string exact = head + std::string(kMaxReplyBytes - head.size(), ' ');
  EXPECT_EQ(outcome(Reply::json(200, exact)), "ok 7");
  EXPECT_EQ(outcome(Reply::json(200, exact + " ")), kUnrecognisedMessage);
  Reply chunked = Reply::json(200, exact + " ");
  // A chunked reply announces no length, so the limit has to hold by counting the bytes that
  // arrive.
  chunked.chunked = true;
  EXPECT_EQ(outcome(chunked), kUnrecognisedMessage);
  Reply chunked_exact = Reply::json(200, exact);
  chunked_exact.chunked = true;
  EXPECT_EQ(outcome(chunked_exact), "ok 7");
  // Bodies around and past the first buffer, announced or not, in pieces.
  for (std::size_t size : {head.size(), std::size_t(4095), std::size_t(4097), std::size_t(70000)}) {
    // A size below head.size() would wrap the unsigned subtraction; the first size gives no
    // padding.
    const std::string body = head + std::string(size - head.size(), ' ');
    for (bool in_chunks : {false, true}) {
      Reply r = Reply::json(200, body);
      r.chunked = in_chunks;
      r.chunk_size = 1000;
      r.write_size = 1000;
      EXPECT_EQ(outcome(r), "ok 7") << size << (in_chunks ? " chunked" : "");
    }
  }
}

TEST_F(EnvelopeTest, StallsAndDeadPeers) {
  Reply late = Reply::json(200, R"({"code":1,"data":{"x":1}})");
  late.delay = std::chrono::milliseconds(2000);
  EXPECT_EQ(outcome(late), kConnectionMessage);
  Reply cut = Reply::json(200, std::string(R"({"code":1,"data":{"x":1}})") + std::string(1000, ' '));
  // The status arrives before the stall, which makes this a body failure; the late reply above
  // runs out of time before its status and counts as a connection failure.
  cut.stall_after = 10;
  EXPECT_EQ(outcome(cut), kUnrecognisedMessage);
  Reply gone;
  gone.close_without_reply = true;
  EXPECT_EQ(outcome(gone), kConnectionMessage);
  EXPECT_EQ(call(false, "http://127.0.0.1:1/r").error().text(), kConnectionMessage);
  EXPECT_EQ(call(false, "not a url at all").error().text(), kConnectionMessage);
}

TEST_F(EnvelopeTest, BearerRuleAndRequestLog) {
  server.route("GET", "/r", Reply::json(200, R"({"code":1,"data":{"x":1}})"));
  // 512 bytes pass and 513 fail. Trimming takes U+3000 as well as ASCII blanks, but a blank inside
  // the key is refused.
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {std::string(512, 'k'), true}, {"  \u3000tok\t ", true},      {std::string(513, 'k'), false},
      {"", false},                   {" \u3000 ", false},           {"a b", false},
      {"a\tb", false},               {"ключ", false},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    auto req = build_platform_request(client, "GET", server.base_url() + "/r");
    auto authed = set_bearer_auth(std::move(req), c.key);
    ASSERT_EQ(authed.ok(), c.ok) << c.key;
    if (!c.ok) {
      EXPECT_EQ(authed.error().text(), kKeyMessage);
      continue;
    }
    ASSERT_TRUE(send_platform_request<Thing>(std::move(authed).value(), false, read_thing).ok());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer " + std::string(trim_space(c.key)));
  }
  server.clear_requests();
  ASSERT_TRUE(call(true).ok());
  auto r = server.requests().at(0);
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  // A missing name yields names.size(), so a lost Accept would pass the order checks; the value
  // check after them catches it.
  auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("X-Tenant-Id"), pos("Authorization"));
  EXPECT_LT(pos("Authorization"), pos("Accept"));
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_FALSE(r.header("User-Agent"));
}

}  // namespace
}  // namespace tessarix::wire
