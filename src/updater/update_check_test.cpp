/*
 * Runs the release check against a fake platform on this machine and checks the request it sends,
 * the origin it picks and the error text it gives for bad replies, refused addresses and timeouts.
 * Each test has a fresh state directory and an agent bound to it, so the files a test writes there
 * decide which origins the agent and the saved connection offer. Errors are compared by text,
 * because the prefix tells which phase failed: asking, or reading the answer.
 */
#include "src/updater/update_check.h"

#include <gtest/gtest.h>

#include "core/version.h"
#include "platform/system/system.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/counting_listener.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::updater {
namespace {

using fakes::FakePlatform;
using testkit::Reply;
using testkit::write_file;
using OV = json::OrderedValue;

constexpr const char* kLatest = "/api/v1/idle-compute/desktop/latest";

// Members are destroyed in reverse order, so `dir` is declared first: the state directory outlasts
// the agent that uses it.
class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() {
    desktop_agent::AgentOptions o;
    o.state_dir = dir / "agent-state";
    // The directory must exist before the tests write their JSON files into it.
    std::filesystem::create_directories(o.state_dir);
    agent = std::make_unique<desktop_agent::DesktopAgent>(o);
  }

  // `base` is taken by value, so the view made from it stays valid for the whole call. An absent
  // base leaves the choice to the later sources.
  Result<AppUpdateInfo> check(std::optional<std::string> base) {
    return fetch_app_update_info(base ? std::optional<std::string_view>(*base) : std::nullopt, *agent);
  }

  // The release check answers `reply`, other routes as the fake platform does.
  void answer(Reply reply) { platform.server().route("GET", kLatest, std::move(reply)); }

  testkit::TempDir dir;
  std::unique_ptr<desktop_agent::DesktopAgent> agent;
  FakePlatform platform;
};

TEST_F(UpdateCheck, AsksThePlatformForThisSystemAndReturnsItsRecord) {
  auto record = FakePlatform::release_record("0.2.0", "https://dl.example/s.exe", std::string(64, 'a'), 123);
  platform.set_latest_release(record);
  // The spaces, slashes and tab around the address have to be gone before the path is added, or
  // the request would miss the route.
  auto info = check("  " + platform.base_url() + "///\t");
  ASSERT_TRUE(info.ok()) << info.error().text();

  auto queries = platform.release_queries();
  ASSERT_EQ(queries.size(), 1u);
  const auto self = platform::platform_identity();
  EXPECT_EQ(queries[0], "os=" + std::string(self.os) + "&arch=" + std::string(self.arch) + "&current=" + kAppVersion);
  auto sent = platform.server().requests_to(kLatest);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Accept"), "application/json");

  // The platform's own current_version gives way to ours; nothing else changes.
  OV want = record;
  // Comparing the dumped text checks the key order as well as the values.
  want["current_version"] = kAppVersion;
  EXPECT_EQ(to_json(*info).dump(), want.dump());
}

// The sources are added from weaker to stronger, so each new file has to take over from the one
// before it: first the saved cloud connection, then the worker's binding, then an address given by
// the caller.
TEST_F(UpdateCheck, OriginComesFromTheFirstSourceThatNamesOne) {
  const std::string state = (dir / "agent-state").string();
  auto origin = [&](std::optional<std::string> given) {
    return resolve_update_origin(given ? std::optional<std::string_view>(*given) : std::nullopt, *agent);
  };
  // Nothing anywhere: no request at all, and no update.
  auto none = check(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_update);
  EXPECT_EQ(none->current_version, kAppVersion);
  EXPECT_EQ(none->latest_version, kAppVersion);
  EXPECT_EQ(none->update_mode, "optional");
  EXPECT_EQ(none->download_url, "");
  // The "no update" record alone would not show that the network was left alone; the request count
  // does.
  EXPECT_EQ(platform.server().request_count(), 0u);
  // U+3000 is the ideographic space and is trimmed like an ordinary one. That leaves "///", which
  // cleans to nothing, and no other source exists yet.
  EXPECT_FALSE(origin(" \u3000/// "));

  write_file(dir / "agent-state" / "desktop-cloud.json", R"({"base_url":"https://saved.example/"})");
  EXPECT_EQ(origin(std::nullopt), "https://saved.example");
  // With both files present the binding wins, and its two final slashes are removed.
  write_file(dir / "agent-state" / "install.json", R"({"base_url":"https://bound.example//","tenant_id":"1"})");
  EXPECT_EQ(origin(" / "), "https://bound.example") << "a blank address counts as none";
  EXPECT_EQ(origin(" https://given.example/ "), "https://given.example");

  // A source that cannot be read is skipped.
  write_file(dir / "agent-state" / "install.json", "{");
  EXPECT_EQ(origin(std::nullopt), "https://saved.example");

  UpdateCheckOptions stored;
  stored.stored_origin = [] { return std::string(" https://stored.example/ "); };
  // Both files have to go before the stored setting, the last source, can be reached.
  std::filesystem::remove(dir / "agent-state" / "install.json");
  std::filesystem::remove(dir / "agent-state" / "desktop-cloud.json");
  EXPECT_EQ(resolve_update_origin(std::nullopt, *agent, stored), "https://stored.example");
}

// Each reply has one defect, and its error has to name the phase or carry the platform's own
// message. A release record that lacks a key, has a null digest or a negative size must fail as a
// whole.
TEST_F(UpdateCheck, RepliesThatAreNotARecordFailWithTheirOwnText) {
  OV good = FakePlatform::release_record("0.2.0", "", std::string(64, 'b'), 9);
  // Works on a copy, so `good` stays complete for the later cases.
  auto without = [&](const char* key) {
    OV d = good;
    d.erase(key);
    return d;
  };
  OV null_digest = good;
  null_digest["sha256"] = nullptr;
  // The size is unsigned in AppUpdateInfo, so -1 must be refused and not wrap round to a huge
  // number.
  OV negative = good;
  negative["bytes"] = -1;

  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {"no data", Reply::json(200, R"({"code":1,"data":null})"), "服务端未返回更新数据"},
      {"data left out", Reply::json(200, R"({"code":1})"), "服务端未返回更新数据"},
      {"refused without msg", Reply::json(200, R"({"code":0})"), "检查更新失败"},
      {"refused with msg", Reply::json(200, R"({"code":2,"msg":"版本已下线"})"), "版本已下线"},
      {"empty msg", Reply::json(200, R"({"code":2,"msg":""})"), ""},
      {"text under another name", Reply::json(200, R"({"code":3,"message":"x"})"), "检查更新失败"},
      {"no published_at", Reply::json(200, OV{{"code", 1}, {"data", without("published_at")}}.dump()),
       "解析更新信息失败: "},
      {"sha256 null", Reply::json(200, OV{{"code", 1}, {"data", null_digest}}.dump()), "解析更新信息失败: "},
      {"negative size", Reply::json(200, OV{{"code", 1}, {"data", negative}}.dump()), "解析更新信息失败: "},
      {"no code", Reply::json(200, R"({"msg":"x"})"), "解析更新信息失败: "},
      {"trailing bytes", Reply::json(200, R"({"code":0} x)"), "解析更新信息失败: "},
      {"empty 204", Reply::empty(204), "解析更新信息失败: "},
      {"server error", Reply::json(500, R"({"code":1,"data":null})"), "检查更新服务返回异常状态: 500 Internal Server Error"},
      {"not found", Reply::text(404, "no"), "检查更新服务返回异常状态: 404 Not Found"},
  };
  // Each round replaces the reply on the same route before asking again.
  for (auto& c : cases) {
    answer(c.reply);
    auto r = check(platform.base_url());
    ASSERT_FALSE(r.ok()) << c.name;
    // A wanted text ending in ": " is only a prefix, since the parser's or client's own words
    // follow it. The empty message does not end that way, so it is compared in full and must be
    // exactly empty.
    if (c.want.ends_with(": "))
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.name << ": " << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.want) << c.name;
  }

  // White space around the body is fine, and so is a member we do not know.
  OV extra = good;
  // One unknown member goes into the release record and another, `trace`, into the envelope, so
  // both levels are shown to ignore names they do not know. The null `msg` has to read as absent.
  extra["channel"] = "beta";
  answer(Reply::json(200, "\n " + OV{{"code", 1}, {"msg", nullptr}, {"data", extra}, {"trace", 7}}.dump() + " \n"));
  auto r = check(platform.base_url());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->has_update);
  EXPECT_EQ(r->download_url, "") << "an update without an address is handed on as it is";
}

// Covers the address rule in three places: on the first URL, on each redirect, and on the address
// a redirect leads to.
TEST_F(UpdateCheck, OnlyHttpsLeavesTheMachine) {
  testkit::FakeHttpServer elsewhere;
  struct Case {
    const char* name;
    std::string origin;
    std::string want_start;
  } cases[] = {
      {"plain http to another host", "http://platform.example", "检查更新请求失败: HTTPS required outside loopback"},
      {"no scheme", "platform.example", "检查更新请求失败: invalid URL"},
  };
  // These hosts are never contacted: the URL check fails before a client is created.
  for (const auto& c : cases) {
    auto r = check(c.origin);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.want_start)) << c.name << ": " << r.error().text();
  }

  // A redirect is followed only to https or loopback.
  answer(Reply::empty(302).header("Location", "http://platform.example/api"));
  auto refused = check(platform.base_url());
  ASSERT_FALSE(refused.ok());
  // The refused redirect counts as a failed request, not as an unreadable answer.
  EXPECT_TRUE(refused.error().text().starts_with("检查更新请求失败: HTTPS required outside loopback"))
      << refused.error().text();
  // The target answers with a refusal whose text occurs nowhere else, so seeing "moved here"
  // proves that the redirect was followed and its body read.
  platform.server().route("GET", "/moved", Reply::json(200, R"({"code":2,"msg":"moved here"})"));
  answer(Reply::empty(307).header("Location", platform.base_url() + "/moved"));
  auto followed = check(platform.base_url());
  ASSERT_FALSE(followed.ok());
  EXPECT_EQ(followed.error().text(), "moved here");

  // Another host must be public: a private one is refused before connecting.
  testkit::CountingListener inside("127.0.0.2");
  ASSERT_NE(inside.port(), 0);
  for (std::string target : {"https://127.0.0.2:" + std::to_string(inside.port()) + "/x", elsewhere.base_url() + "/moved"}) {
    elsewhere.route("GET", "/moved", Reply::json(200, R"({"code":2,"msg":"moved here"})"));
    answer(Reply::empty(302).header("Location", target));
    auto inward = check(platform.base_url());
    ASSERT_FALSE(inward.ok()) << target;
    EXPECT_TRUE(inward.error().text().starts_with("检查更新请求失败: ")) << inward.error().text();
  }
  // An error alone could also come from a failed handshake; zero connections shows that the
  // refusal came before any connecting.
  EXPECT_EQ(inside.connections(), 0u);
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // Nobody listening.
  std::string gone = elsewhere.base_url();
  elsewhere.stop();
  auto unreachable = check(gone);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().text().starts_with("检查更新请求失败: ")) << unreachable.error().text();
}

// The reply is held back for 3 s against a limit of 300 ms. Ending in under 2 s shows that the
// check did not wait for it, and the prefix shows that the request failed before any answer
// arrived.
TEST_F(UpdateCheck, GivesUpAfterItsTimeLimit) {
  Reply slow = Reply::json(200, R"({"code":0})");
  slow.delay = std::chrono::seconds(3);
  answer(slow);
  UpdateCheckOptions o;
  o.timeout = std::chrono::milliseconds(300);
  auto began = std::chrono::steady_clock::now();
  auto r = fetch_app_update_info(platform.base_url(), *agent, o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("检查更新请求失败: 连接服务器或接收数据超时，请检查网络连接：request timed out")) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tessarix::updater
