/*
 * Tests the settings file, the status object, the configure and copy actions and the start at
 * launch. The first test reads and writes the file directly with a fake protector; the others go
 * through `LocalApiFixture`, which holds a host, its settings path and a recorded clipboard. Where
 * a server has to listen, the port comes from `free_loopback_port` and is really bound. Failures
 * are compared with their full error text, so a change of wording shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/util/base64.h"

#include "src/local_api/server.h"
#include "src/local_api/settings.h"
#include "tests/local_api_doubles/local_api_fixture.h"

namespace tessarix::local_api {
namespace {

using testing::LocalApiFixture;
using testing::free_loopback_port;
using ::testing::HasSubstr;
using json::Value;
namespace fs = std::filesystem;

// Gives "ok" for a success, so that a call that should have failed shows as a plain text mismatch
// instead of reading an error that is not there.
std::string fails(const Result<Value>& r) { return r.ok() ? "ok" : r.error().chain(); }

// A missing file is a fresh start and no error; an unusable one gives the same defaults, disabled
// on port 14325, together with an error.
TEST(LocalApiSettingsFile, ReadsOnlyACompleteRecordAndKeepsTheKeyProtected) {
  testkit::TempDir dir;
  platform::FakeSecretProtector secrets;
  fs::path file = dir / "state/local-api.json";
  auto missing = load_local_api_settings(file, secrets);
  EXPECT_FALSE(missing.error);
  EXPECT_FALSE(missing.settings.enabled);
  EXPECT_EQ(missing.settings.port, 14325);
  // Two version-4 UUIDs: digits 13 and 45 are "4", 17 and 49 one of 8, 9, a, b.
  EXPECT_TRUE(std::regex_match(missing.settings.key,
                               std::regex("sk-local-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{27}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << missing.settings.key;
  // Loading does not store the key it makes up: with still no file, the second load makes another.
  EXPECT_NE(load_local_api_settings(file, secrets).settings.key, missing.settings.key);

  // The test never creates `state/`, so saving has to cope with a path whose folder it was not
  // given.
  ASSERT_TRUE(save_local_api_settings(file, {true, 8080, "sk-local-secret"}, secrets).ok());
  std::string stored = testkit::read_file(file);
  EXPECT_THAT(stored, ::testing::StartsWith(R"({"enabled":true,"port":8080,"key":")"));
  EXPECT_THAT(stored, ::testing::Not(HasSubstr("sk-local-secret")));
  auto back = load_local_api_settings(file, secrets);
  EXPECT_FALSE(back.error);
  EXPECT_EQ(back.settings.key, "sk-local-secret");

  // The stored form of a key: the protector's prefix and the key, together in base64.
  std::string blob = util::base64_encode(std::string(platform::FakeSecretProtector::kPrefix) + "sk-local-k");
  // Each usable body says enabled and 8080, because the loop expects just that of all of them.
  // Ports 0 and 70000 lie on either side of 1–65535. The last body is a valid record behind 9 <<
  // 20 = 9,437,184 spaces, so only its size can rule it out.
  struct Case {
    std::string body;
    std::optional<std::string> key;  // none: unusable
  } cases[] = {
      {R"({"enabled":true,"port":8080,"key":"sk-local-plain"})", "sk-local-plain"},  // an older file
      {R"({"enabled":true,"port":8080,"key":")" + blob + R"("})", "sk-local-k"},
      {R"( {"enabled":true,"port":8080,"key":"sk-local-k","extra":[1]} )", "sk-local-k"},
      {R"({"enabled":true,"port":8080,"key":"not-base64!"})", std::nullopt},
      {R"({"enabled":true,"port":8080,"key":"c2stbG9jYWwtaw=="})", std::nullopt},  // not a blob of ours
      {R"({"enabled":true,"port":0,"key":"sk-local-k"})", std::nullopt},
      {R"({"enabled":true,"port":70000,"key":"sk-local-k"})", std::nullopt},
      {R"({"enabled":true,"port":8080,"key":""})", std::nullopt},
      {R"({"enabled":true,"port":8080,"key":"sk-local-k","key":"sk-local-j"})", std::nullopt},
      {R"({"enabled":true,"port":8080})", std::nullopt},
      {R"({"enabled":"yes","port":8080,"key":"sk-local-k"})", std::nullopt},
      {R"({"enabled":true,"port":8080.5,"key":"sk-local-k"})", std::nullopt},
      {R"({"enabled":true,"port":8080,"key":"sk-local-k"} x)", std::nullopt},
      {std::string(9u << 20, ' ') + R"({"enabled":true,"port":8080,"key":"sk-local-k"})", std::nullopt},
  };
  for (const auto& c : cases) {
    testkit::write_file(file, c.body);
    auto r = load_local_api_settings(file, secrets);
    EXPECT_EQ(!r.error, c.key.has_value()) << c.body.substr(0, 80);
    if (c.key) {
      EXPECT_TRUE(r.settings.enabled);
      EXPECT_EQ(r.settings.port, 8080);
      EXPECT_EQ(r.settings.key, *c.key);
    } else {
      // Nothing is taken over from a bad file, even where its enabled flag and port could be read.
      EXPECT_EQ(*r.error, kSettingsLoadError);
      EXPECT_FALSE(r.settings.enabled);
      EXPECT_EQ(r.settings.port, 14325);
    }
  }
  // A failing protector reaches the caller as the general save error, with no further cause in the
  // chain.
  secrets.fail_protect = true;
  EXPECT_EQ(save_local_api_settings(file, {true, 8080, "sk-local-k"}, secrets).error().chain(), kSettingsSaveError);
}

TEST(LocalApiStatus, IsThePagesObjectFromTheConfiguredPort) {
  LocalApiFixture t;
  const std::string bullets = "\u2022\u2022\u2022\u2022";
  // Compared as text, so the order of the members counts too. The URLs are filled in although
  // nothing runs, and of the key "sk-local-test-key-0001" only the last four characters appear.
  EXPECT_EQ(json::write(t.status()),
            R"({"anthropicUrl":"http://127.0.0.1:14325","enabled":false,"error":null,"keyPreview":"sk-local-)" +
                bullets + R"(0001","modelId":null,"openaiUrl":"http://127.0.0.1:14325/v1","port":14325,"running":false})");
  ASSERT_TRUE(t.start_model().ok());
  EXPECT_EQ(t.status()["modelId"], t.model_id());
  // Short keys show what they have; the preview counts characters, not bytes.
  t.host->local_api().with([](studio::LocalApiFields& f) { f.key = "ab"; });
  // The "sk-local-" in front is fixed text and not cut from the key, which here is just "ab".
  EXPECT_EQ(t.status()["keyPreview"], "sk-local-" + bullets + "ab");
  t.host->local_api().with([](studio::LocalApiFields& f) { f.key = "x\u00e9\u4e2d\u6587!"; });
  // The key has five characters, and the last four take 2 + 3 + 3 + 1 = 9 bytes. Counting four
  // bytes instead would leave only the last two characters.
  EXPECT_EQ(t.status()["keyPreview"], "sk-local-" + bullets + "\u00e9\u4e2d\u6587!");
  // The snapshot carries the same object.
  auto snap = t.act("snapshot");
  ASSERT_TRUE(snap.ok()) << snap.error().chain();
  EXPECT_EQ((*snap)["local_api"], t.status());
}

TEST(LocalApiConfigure, SavesSwitchesAndRotatesWithoutARestart) {
  LocalApiFixture t;
  std::uint16_t port = free_loopback_port();
  // Port 0 is refused before anything is bound or saved, hence no settings file afterwards.
  EXPECT_EQ(fails(t.configure(true, 0)), "固定端口必须在 1–65535 之间。");
  EXPECT_FALSE(fs::exists(t.settings_path()));

  auto on = t.configure(true, port);
  ASSERT_TRUE(on.ok()) << on.error().chain();
  EXPECT_EQ((*on)["running"], true);
  EXPECT_EQ((*on)["port"], port);
  EXPECT_EQ((*on)["openaiUrl"], "http://127.0.0.1:" + std::to_string(port) + "/v1");
  // Kept only to compare addresses: the same pointer later means that the server was not replaced.
  studio::LocalApiServer* server = t.host->local_api().with([](studio::LocalApiFields& f) { return f.server.get(); });
  std::string preview = (*on)["keyPreview"];

  // The same settings again: the file is rewritten, the server kept.
  fs::remove(t.settings_path());
  auto again = t.configure(true, port);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(fs::exists(t.settings_path()));
  EXPECT_EQ(t.host->local_api().with([](studio::LocalApiFields& f) { return f.server.get(); }), server);
  EXPECT_EQ((*again)["keyPreview"], preview);

  // Rotating on the same port hands the new key to the running server, so the preview changes
  // while the pointer stays.
  auto rotated = t.configure(true, port, true);
  ASSERT_TRUE(rotated.ok());
  EXPECT_NE((*rotated)["keyPreview"], preview);
  EXPECT_EQ(t.host->local_api().with([](studio::LocalApiFields& f) { return f.server.get(); }), server);
  // The file and the running state must agree on the key, or callers holding the new one would be
  // refused after the next launch.
  auto stored = load_local_api_settings(t.settings_path(), *t.secrets);
  EXPECT_EQ(stored.settings.key, t.key());

  // Switching off still takes over the new port: the status and the copied URL below follow the
  // setting, not a listening server.
  auto off = t.configure(false, 8080);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ((*off)["running"], false);
  EXPECT_EQ((*off)["port"], 8080);
  stored = load_local_api_settings(t.settings_path(), *t.secrets);
  EXPECT_FALSE(stored.settings.enabled);
  EXPECT_EQ(stored.settings.port, 8080);
  ASSERT_TRUE(t.act("local_api_copy", {{"field", "openai_url"}}).ok());
  EXPECT_EQ(t.clipboard.back(), "http://127.0.0.1:8080/v1");
}

TEST(LocalApiConfigure, AFailedSaveChangesNothingAndFreesTheNewPort) {
  LocalApiFixture t;
  std::uint16_t port = free_loopback_port();
  // The state folder is a file: no settings file can be written there.
  fs::remove_all(t.settings_path().parent_path() / "local-api.json");
  testkit::write_file(t.settings_path(), "");
  fs::remove(t.settings_path());
  fs::create_directories(t.settings_path());  // a folder in the file's place
  // The port is free, so binding succeeds and the save is the step that fails, before any server
  // is started.
  EXPECT_EQ(fails(t.configure(true, port)), kSettingsSaveError);
  EXPECT_EQ(t.status()["running"], false);
  EXPECT_EQ(t.status()["enabled"], false);
  // Binding works again only if the early return dropped the listener that `configure` had opened.
  EXPECT_TRUE(bind_loopback(port).ok()) << "the new listener was left open";
}

TEST(LocalApiConfigure, ALaunchReadErrorShowsUntilTheNextSave) {
  // The last argument plays the error of a failed read at launch. Saving the very same values is
  // enough to clear it, with the server still off.
  LocalApiFixture t(Value::object(), {false, 14325, "sk-local-x"}, std::string(kSettingsLoadError));
  EXPECT_EQ(t.status()["error"], kSettingsLoadError);
  ASSERT_TRUE(t.configure(false, 14325).ok());
  EXPECT_EQ(t.status()["error"], nullptr);
}

TEST(LocalApiCopy, HandsOutEachValueOnlyThroughTheClipboard) {
  LocalApiFixture t;
  struct Case {
    std::string field;
    std::string copied;  // empty: nothing to copy
  } cases[] = {
      {"api_key", "sk-local-test-key-0001"},
      {"openai_url", "http://127.0.0.1:14325/v1"},
      {"anthropic_url", "http://127.0.0.1:14325"},
      {"model_id", ""},
      {"API_KEY", ""},
      {"other", ""},
  };
  // Field names are matched by case, so "API_KEY" finds nothing, and "model_id" has no value until
  // a model runs. A successful copy answers an empty object: the value itself goes to the
  // clipboard and not into the reply.
  for (const auto& c : cases) {
    auto r = t.act("local_api_copy", {{"field", c.field}});
    if (c.copied.empty()) {
      EXPECT_EQ(fails(r), "当前没有可复制的值。") << c.field;
    } else {
      ASSERT_TRUE(r.ok()) << c.field;
      EXPECT_EQ(*r, Value::object());
      EXPECT_EQ(t.clipboard.back(), c.copied);
    }
  }
  // An empty name counts as a missing parameter and gets another message than an unknown name.
  EXPECT_EQ(fails(t.act("local_api_copy", {{"field", ""}})), "缺少参数 field");
  ASSERT_TRUE(t.start_model().ok());
  ASSERT_TRUE(t.act("local_api_copy", {{"field", "model_id"}}).ok());
  EXPECT_EQ(t.clipboard.back(), t.model_id());
  // The clipboard's own error must come through unchanged.
  t.desk.write_clipboard = [](const std::string&) -> Status { return Error("剪贴板不可用"); };
  EXPECT_EQ(fails(t.act("local_api_copy", {{"field", "api_key"}})), "剪贴板不可用");
}

TEST(LocalApiLaunch, StartsWhenEnabledAndKeepsABindFailureAsTheError) {
  {
    std::uint16_t port = free_loopback_port();
    LocalApiFixture t(Value::object(), {true, port, "sk-local-launch"});
    start_local_api_at_launch(*t.host);
    EXPECT_EQ(t.status()["running"], true);
    EXPECT_EQ(t.status()["error"], nullptr);
    // The launch code returns early when a server is set; without that it would try to bind the
    // port its own server holds.
    start_local_api_at_launch(*t.host);  // a second call keeps the server
    EXPECT_EQ(t.status()["running"], true);
    // Shutdown ends the server but leaves the setting enabled.
    t.host->shutdown();
    EXPECT_EQ(t.status()["running"], false);
    EXPECT_EQ(t.status()["enabled"], true);
  }
  std::uint16_t busy = free_loopback_port();
  // `holder` has to live until the end of the test, since the port is busy only as long as this
  // listener is open.
  auto holder = bind_loopback(busy);
  ASSERT_TRUE(holder.ok());
  LocalApiFixture t(Value::object(), {true, busy, "sk-local-launch"});
  start_local_api_at_launch(*t.host);
  EXPECT_EQ(t.status()["running"], false);
  // The text after the last colon is the operating system's own message for an address in use.
  EXPECT_EQ(t.status()["error"], "无法监听本机端口 " + std::to_string(busy) + "：端口已被其他程序占用：Address already in use");
}

}  // namespace
}  // namespace tessarix::local_api
