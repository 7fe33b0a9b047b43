/*
 * Exercises the request routine and the platform client over real HTTP exchanges with a fake local
 * server, plus the URL scrubbing of error texts. Each test routes canned replies, makes calls, and
 * then checks the result or the headers the server recorded. Reply here is the test kit's type,
 * which hides the agent's struct of the same name.
 */
#include <gtest/gtest.h>

#include "agent/http.h"
#include "agent/engine.h"
#include "agent/platform.h"
#include "tests/testkit/fake_http_server.h"

namespace tessarix::agent {
namespace {

using testkit::FakeHttpServer;
using testkit::Reply;

// The first case is the only one that counts as disabled. Each of the others changes one thing: no
// token, another code, no code, or another message.
TEST(Request, DisabledDeviceOnlyFromTheExactRefusal) {
  FakeHttpServer server;
  auto client = new_http_client(false, std::chrono::seconds(5));
  struct Case {
    std::string body;
    std::string token;
    bool disabled;
  };
  const Case cases[] = {
      {R"({"code":0,"msg":"设备已停用"})", "t", true},
      {R"({"code":0,"msg":"设备已停用"})", "", false},
      {R"({"code":1,"msg":"设备已停用"})", "t", false},
      {R"({"msg":"设备已停用"})", "t", false},
      {R"({"code":0,"msg":"other"})", "t", false},
  };
  for (const auto& c : cases) {
    // Routes the same path again for each case, so the reply must be set before the request is
    // sent.
    server.route("POST", "/x", Reply::json(403, c.body));
    auto r = request(nullptr, client, "POST", server.base_url() + "/x", c.token, "", std::string("{}"), kReplyLimit);
    ASSERT_FALSE(r.ok());
    // The error text is the same whether or not the device is disabled; the flag travels only as a
    // cause.
    EXPECT_EQ(r.error().text(), "HTTP 403");
    EXPECT_EQ(status_of(r.error()), 403);
    EXPECT_EQ(device_disabled(r.error()), c.disabled) << c.body << " token=" << c.token;
  }
}

TEST(Request, RedirectsAreNotFollowedAndBodiesAreCapped) {
  FakeHttpServer server;
  auto client = new_http_client(false, std::chrono::seconds(5));
  server.route("GET", "/moved", Reply::empty(302).header("Location", server.base_url() + "/ok"));
  server.route("GET", "/ok", Reply::text(200, "fine"));
  // One byte more than the limit of 100 passed below, the smallest body that must fail.
  server.route("GET", "/big", Reply::text(200, std::string(101, 'x')));
  auto moved = request(nullptr, client, "GET", server.base_url() + "/moved", "", "", std::nullopt, 100);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(status_of(moved.error()), 302);
  // The redirect target must have seen no request; checking the 302 alone would not show that.
  EXPECT_TRUE(server.requests_to("/ok").empty());
  auto big = request(nullptr, client, "GET", server.base_url() + "/big", "", "", std::nullopt, 100);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "response too large");
  // "fine" is four bytes long, exactly the limit, and must still be accepted.
  auto exact = request(nullptr, client, "GET", server.base_url() + "/ok", "tok", "7", std::nullopt, 4);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->body, "fine");
  EXPECT_EQ(server.requests_to("/ok").back().header("Authorization"), "Bearer tok");
  EXPECT_EQ(server.requests_to("/ok").back().header("X-Tenant-Id"), "7");
}

TEST(PlatformEnvelope, OnlyCodeOneConfirms) {
  FakeHttpServer server;
  // The fake server speaks plain http, which create accepts only because its address is loopback.
  auto platform = *PlatformClient::create(server.base_url(), "tok");
  platform.set_tenant("7");
  json::OrderedValue in = json::OrderedValue::object();
  std::string out;
  const std::string ep = "/api/agent/v1/x";
  struct Case {
    Reply reply;
    bool ok;
    bool has;
    std::string data;
  };
  // Only the integer 1 confirms: 1.0, the string "1" and a reply that is not an object are
  // refused. Null or absent data is still a success, but one without data, as is a bare 204. The
  // number 18446744073709551615 exceeds int64_t and the spacing is irregular, so the first case
  // passes only if data is carried as raw text.
  const Case cases[] = {
      // The data reaches the caller's record as the platform wrote it.
      {Reply::json(200, R"({"code":1,"msg":"ok","data": {"a":1, "n":18446744073709551615}})"), true, true,
       R"({"a":1, "n":18446744073709551615})"},
      {Reply::json(200, R"({"code":1,"data":null})"), true, false, ""},
      {Reply::json(200, R"({"code":1})"), true, false, ""},
      {Reply::json(200, R"({"code":0,"data":{}})"), false, false, ""},
      {Reply::json(200, R"({"code":1.0,"data":{}})"), false, false, ""},
      {Reply::json(200, R"({"code":"1","data":{}})"), false, false, ""},
      {Reply::json(200, R"([1,{}])"), false, false, ""},
      {Reply::json(200, "not json"), false, false, ""},
      {Reply::empty(204), true, false, ""},
  };
  for (const auto& c : cases) {
    server.route("POST", ep, c.reply);
    // call leaves the output untouched when there is no data, so text from the previous case would
    // otherwise remain and fail the comparison.
    out.clear();
    auto r = platform.call(nullptr, "POST", "/x", &in, &out);
    ASSERT_EQ(r.ok(), c.ok) << c.reply.body;
    if (r.ok()) {
      // The returned flag tells whether data was delivered, not whether the call succeeded.
      EXPECT_EQ(*r, c.has) << c.reply.body;
      EXPECT_EQ(out, c.data) << c.reply.body;
    } else {
      EXPECT_EQ(r.error().text(), kNotConfirmed);
    }
  }
  // Registration must go out without the token but still name the tenant.
  server.route("POST", "/api/agent/v1/devices/register", Reply::json(200, R"({"code":1,"data":{}})"));
  ASSERT_TRUE(platform.call(nullptr, "POST", "/devices/register", &in, &out).ok());
  EXPECT_FALSE(server.requests_to("/api/agent/v1/devices/register").back().header("Authorization"));
  EXPECT_EQ(server.requests_to("/api/agent/v1/devices/register").back().header("X-Tenant-Id"), "7");
}

TEST(Scrub, QueriesLeaveErrorTexts) {
  // The query is cut while the path and the words after the URL stay, so the message remains
  // useful without the signature.
  EXPECT_EQ(scrub_urls("GET https://cdn.example/a.png?sig=secret failed"), "GET https://cdn.example/a.png failed");
}

}  // namespace
}  // namespace tessarix::agent
