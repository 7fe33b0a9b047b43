// The remote provider settings, the view a turn takes of them, and the
// keys: protected at rest, masked, and sent only where they belong.
#include <gtest/gtest.h>

#include "src/cloud_studio/connection.h"
#include "src/studio_agent/harness.h"
#include "src/studio_agent/provider.h"
#include "tests/studio_agent_doubles/agent_fixture.h"

namespace tessarix::studio_agent {
namespace {
using testing::AgentFixture;
using json::Value;
namespace fs = std::filesystem;

// The base reported while neither a record nor a cloud connection exists, which also makes it the
// value to compare with when a test must show that nothing was saved.
const std::string kBuiltin = "https://api.example.test/api/v1";

// Stores a cloud connection with its developer key where this fixture's provider settings look for
// one. An ASSERT leaves only this helper, so after a failure here the calling test still runs on.
void save_cloud(AgentFixture& f, const std::string& address, const std::string& key) {
  fs::create_directories(f.desk.provider.cloud_dir);
  auto saved = cloud_studio::save_developer_key(f.desk.provider.cloud_dir, address, key);
  ASSERT_TRUE(saved.ok()) << saved.error().chain();
}

// The whole object is compared, so a member added to the report or renamed in it fails here as
// well as a changed default.
TEST(AgentProvider, DefaultsWithoutARecordOrACloudConnection) {
  AgentFixture f;
  EXPECT_EQ(f.ok("provider_get"), (Value{{"base_url", kBuiltin},
                                         {"model", "Qwen3.8-Omni-Flash"},
                                         {"context", 128000},
                                         {"has_api_key", false},
                                         {"api_key_masked", ""},
                                         {"api_key_origin", ""},
                                         {"using_cloud_key", false},
                                         {"cloud_base_url", kBuiltin}}));
}

TEST(AgentProvider, SavingValidatesEachMemberAndKeepsWhatIsNotGiven) {
  AgentFixture f;
  struct Case {
    Value args;
    std::string error;  // empty: saved
  };
  for (const Case& c : std::vector<Case>{
           {{{"base_url", "ftp://models.test"}}, "请输入有效的 HTTP/HTTPS API 地址"},
           {{{"base_url", "HTTPS://models.test"}}, "请输入有效的 HTTP/HTTPS API 地址"},
           {{{"base_url", "http://models.test/v1"}}, std::string(kClearHttpText)},
           {{{"base_url", "http://10.0.0.5:8000/v1"}}, std::string(kClearHttpText)},
           {{{"base_url", "http://127.0.0.1.evil.test/v1"}}, std::string(kClearHttpText)},
           {{{"base_url", "http:///v1"}}, std::string(kBadBaseUrlText)},
           {{{"base_url", "https:///v1"}}, std::string(kBadBaseUrlText)},
           {{{"base_url", "http://\\\\v1"}}, std::string(kBadBaseUrlText)},
           {{{"base_url", "http://"}}, std::string(kBadBaseUrlText)},
           {{{"base_url", "http://user:pw@127.0.0.1/v1"}}, std::string(kCredentialsInUrlText)},
           {{{"base_url", "https://key@models.test/v1"}}, std::string(kCredentialsInUrlText)},
           {{{"base_url", "https://:pw@models.test/v1"}}, std::string(kCredentialsInUrlText)},
           {{{"model", "  "}}, "请输入模型名称，例如 Qwen3.8-Omni-Flash 或 deepseek-chat"},
       }) {
    EXPECT_EQ(f.fails("provider_save", c.args), c.error) << c.args;
  }
  EXPECT_EQ(f.ok("provider_get")["base_url"], kBuiltin) << "nothing saved by a refusal";

  // One save that succeeds: the arguments, the one member looked at, and what it must then hold.
  struct Saved {
    Value args;
    const char* member;
    Value expected;
  };
  // The rows share one fixture and their order matters. The number 5 as a base is ignored, so the
  // `[::1]` address of the row before it remains. A context of 100 is raised to 4096 and 300000 is
  // lowered to 256000, while -5, 4096.5 and the text "9000" are no usable counts and leave the
  // 4097 saved just before them.
  for (const Saved& c : std::vector<Saved>{
           {{{"base_url", " https://models.test/v1// "}}, "base_url", "https://models.test/v1"},
           {{{"base_url", "http://127.0.0.1:8080/v1"}}, "base_url", "http://127.0.0.1:8080/v1"},
           {{{"base_url", "http://localhost:8080/v1"}}, "base_url", "http://localhost:8080/v1"},
           {{{"base_url", "http://[::1]:8080"}}, "base_url", "http://[::1]:8080"},
           {{{"base_url", 5}}, "base_url", "http://[::1]:8080"},
           {{{"model", " deepseek-chat "}}, "model", "deepseek-chat"},
           {{{"context", 100}}, "context", 4096},
           {{{"context", 300000}}, "context", 256000},
           {{{"context", 4097}}, "context", 4097},
           {{{"context", -5}}, "context", 4097},
           {{{"context", 4096.5}}, "context", 4097},
           {{{"context", "9000"}}, "context", 4097},
       }) {
    // The save's own answer is checked first, then a separate read, so a value that was only
    // echoed and not stored would be caught.
    EXPECT_EQ(f.ok("provider_save", c.args)[c.member], c.expected) << c.args;
    EXPECT_EQ(f.ok("provider_get")[c.member], c.expected) << c.args;
  }
}

TEST(AgentProvider, KeysAreMaskedAndClearedOnRequest) {
  // Blanks around the key are dropped before masking. The eight digits below show nothing of
  // themselves, while nine show 1234 and 6789 and hide only the 5.
  EXPECT_EQ(mask_api_key(" sk-abcdefghij "), "sk-a••••ghij");
  EXPECT_EQ(mask_api_key("12345678"), "••••");
  EXPECT_EQ(mask_api_key("123456789"), "1234••••6789");
  EXPECT_EQ(mask_api_key("  "), "");
  EXPECT_EQ(mask_api_key("密钥密钥密钥密钥"), "密钥密钥••••密钥密钥") << "characters, not bytes";

  AgentFixture f;
  Value saved = f.ok("provider_save", {{"api_key", " sk-abcdefghij "}});
  EXPECT_EQ(saved["has_api_key"], true);
  EXPECT_EQ(saved["api_key_masked"], "sk-a••••ghij");
  // Blank text counts as no key given, so a form sent with an empty key field does not wipe the
  // stored one. Removing a key takes `clear_api_key`, which also wins over a new key in the same
  // save.
  EXPECT_EQ(f.ok("provider_save", {{"api_key", "  "}})["api_key_masked"], "sk-a••••ghij") << "a blank key keeps it";
  EXPECT_EQ(f.ok("provider_save", {{"api_key", "sk-other-key-1"}, {"clear_api_key", true}})["has_api_key"], false);
}

// A key belongs to the origin it was saved for: a save that moves the
// base to another origin without a key of its own leaves none, and going
// back does not bring the old one back.
TEST(AgentProvider, AKeyStaysWithTheOriginItWasGivenFor) {
  AgentFixture f;
  Value saved = f.ok("provider_save", {{"base_url", "https://a.models.test/v1"}, {"api_key", "sk-for-host-a"}});
  // The origin is the scheme and host without the path, so `/v1` is gone from it.
  EXPECT_EQ(saved["api_key_origin"], "https://a.models.test");
  struct Step {
    const char* name;
    Value args;
    bool has_key;
    const char* origin;
  };
  // Each step starts from what the step before it left. `A.Models.test:443` is the same origin as
  // the first save, because letter case and the default HTTPS port make no difference, but port
  // 8443 is another one and drops the key. That is why the return to the first host finds none,
  // and why a new key has to be given before the next move.
  const Step steps[] = {
      {"another path of the same origin", {{"base_url", "https://A.Models.test:443/api/v2/"}}, true, "https://a.models.test"},
      {"the model alone", {{"model", "deepseek-chat"}}, true, "https://a.models.test"},
      {"a blank key", {{"api_key", "  "}}, true, "https://a.models.test"},
      {"another port", {{"base_url", "https://a.models.test:8443/v1"}}, false, ""},
      {"back to the first host", {{"base_url", "https://a.models.test/v1"}}, false, ""},
      {"a new key for it", {{"api_key", "sk-for-host-a-2"}}, true, "https://a.models.test"},
      {"another host without a key", {{"base_url", "https://b.models.test/v1"}, {"api_key", ""}}, false, ""},
      {"another host with its own key", {{"base_url", "https://c.models.test/v1"}, {"api_key", "sk-for-host-c"}}, true,
       "https://c.models.test"},
  };
  for (const Step& step : steps) {
    Value report = f.ok("provider_save", step.args);
    EXPECT_EQ(report["has_api_key"], step.has_key) << step.name;
    EXPECT_EQ(report["api_key_origin"], step.origin) << step.name;
    // The answer to a save and a later read must agree in every member, so a page may show the
    // former without asking again.
    EXPECT_EQ(f.ok("provider_get"), report) << step.name;
  }
  // The reports carry the key only in masked form, so the full text is read from the view a turn
  // takes.
  EXPECT_EQ(resolve_provider_view(f.store(), f.desk.provider)->api_key.view(), "sk-for-host-c");

  // The cloud's base chosen over an own key: the cloud gets its developer
  // key, never the key given for the other host.
  save_cloud(f, "https://cloud.example.test", "dk-0123456789abcdef");
  // The own key for `c.models.test` is still stored at this point. Moving to the cloud's origin
  // without a key drops it, and only then does the developer key fill the gap.
  Value cloud = f.ok("provider_save", {{"base_url", f.ok("provider_get")["cloud_base_url"]}});
  EXPECT_EQ(cloud["using_cloud_key"], true);
  EXPECT_EQ(cloud["api_key_origin"], "https://cloud.example.test");
  EXPECT_EQ(resolve_provider_view(f.store(), f.desk.provider)->api_key.view(), "dk-0123456789abcdef");
}

// Every byte the store keeps on disk: the database and its write-ahead log.
std::string store_bytes(AgentFixture& f) {
  std::string all;
  // Looks at the regular files directly in the folder and does not go into subfolders, so a store
  // that kept files deeper would need a recursive walk here.
  for (const auto& e : fs::directory_iterator(f.studio_fixture.dir() / "db"))
    if (e.is_regular_file()) all += testkit::read_file(e.path());
  return all;
}

TEST(AgentProvider, TheKeyIsProtectedAtRest) {
  AgentFixture f;
  const std::string key = "sk-live-4f9a2c7e1b3d5f60";
  f.ok("provider_save", {{"api_key", key}, {"model", "m"}});
  // The first `value()` is the outcome of the read, the second the record itself, which could be
  // absent.
  std::string record = f.store().get(kConfigKind, kProviderId).value().value();
  EXPECT_EQ(record.find(key), std::string::npos);
  EXPECT_NE(record.find(R"("api_key":"protected:v1:)"), std::string::npos) << record;
  EXPECT_EQ(store_bytes(f).find(key), std::string::npos) << "neither the database nor its log holds the key";
  auto view = resolve_provider_view(f.store(), f.desk.provider);
  EXPECT_EQ(view->api_key.view(), key);
  // The report is searched as written JSON, so the key would be found in whatever member it turned
  // up.
  EXPECT_EQ(json::write(f.ok("provider_get")).find(key), std::string::npos);

  // A record an earlier version wrote with the plain key still serves, and
  // the next save protects it.
  ASSERT_TRUE(f.store().put_text(kConfigKind, kProviderId, R"({"api_key":"sk-plain-0123456789","model":"m"})").ok());
  EXPECT_EQ(resolve_provider_view(f.store(), f.desk.provider)->api_key.view(), "sk-plain-0123456789");
  // Only the model is given, yet the key is rewritten in protected form along with it. The line
  // after next shows that it still opens to the same text.
  f.ok("provider_save", {{"model", "n"}});
  EXPECT_EQ(f.store().get(kConfigKind, kProviderId).value()->find("sk-plain"), std::string::npos);
  EXPECT_EQ(resolve_provider_view(f.store(), f.desk.provider)->api_key.view(), "sk-plain-0123456789");

  // A protected key that no longer opens for this user (its key file cut
  // or garbled) is said so, never read as "no key", and is kept until the
  // owner gives or clears one.
  for (const char* stored : {R"({"api_key":"protected:v1:AAAA"})", R"({"api_key":"protected:v1:!!"})"}) {
    ASSERT_TRUE(f.store().put_text(kConfigKind, kProviderId, stored).ok());
    // `rfind` with position 0 matches at the start only, so this is a prefix test and leaves the
    // rest of the message free.
    EXPECT_EQ(f.fails("provider_get").rfind("已保存的 API Key 无法解密", 0), 0u) << f.fails("provider_get");
    EXPECT_EQ(f.fails("provider_save", {{"model", "n"}}).rfind("已保存的 API Key 无法解密", 0), 0u);
    // The refused save must leave the record byte for byte as it was. Were it rewritten without
    // the key, the owner would lose it by changing the model.
    EXPECT_EQ(f.store().get(kConfigKind, kProviderId).value().value(), stored);
  }
  // A new key replaces the stored one without opening it first; otherwise the owner could not get
  // out of this state.
  EXPECT_EQ(f.ok("provider_save", {{"api_key", "sk-new-0123456789"}})["api_key_masked"], "sk-n••••6789");
  ASSERT_TRUE(f.store().put_text(kConfigKind, kProviderId, R"({"api_key":"protected:v1:AAAA"})").ok());
  EXPECT_EQ(f.ok("provider_save", {{"clear_api_key", true}})["has_api_key"], false);
  // Another host leaves it behind, as it would a key that opens.
  ASSERT_TRUE(f.store().put_text(kConfigKind, kProviderId, R"({"api_key":"protected:v1:AAAA"})").ok());
  // The record names no base, so the key counts for the default one, and `other.models.test` is a
  // move to another origin.
  EXPECT_EQ(f.ok("provider_save", {{"base_url", "https://other.models.test/v1"}})["has_api_key"], false);
}

TEST(AgentProvider, TheDeveloperKeyGoesOnlyToTheCloudsOwnApi) {
  AgentFixture f;
  const std::string dev = "dk-0123456789abcdef";
  // The address ends in a slash here, and the base below must still come out with a single one
  // before `api/v1`.
  save_cloud(f, "https://cloud.example.test/", dev);
  const std::string cloud = "https://cloud.example.test/api/v1";
  Value view = f.ok("provider_get");
  // With no record of the owner's, a saved cloud connection takes the place of the built-in base
  // as the default.
  EXPECT_EQ(view["base_url"], cloud);
  EXPECT_EQ(view["cloud_base_url"], cloud);
  EXPECT_EQ(view["using_cloud_key"], true);
  EXPECT_EQ(view["api_key_masked"], "dk-0••••cdef");

  // A base of the owner's choosing: the developer key stays at home.
  f.ok("provider_save", {{"base_url", "https://models.other.test/v1"}});
  auto custom = resolve_provider_view(f.store(), f.desk.provider).value();
  EXPECT_EQ(custom.base_url, "https://models.other.test/v1");
  EXPECT_TRUE(custom.api_key.empty());
  EXPECT_FALSE(custom.using_cloud_key);
  // The trailing slash is dropped before the base is compared with the cloud's, so this spelling
  // gets the developer key too.
  EXPECT_EQ(f.ok("provider_save", {{"base_url", cloud + "/"}})["using_cloud_key"], true) << "the cloud's own base";

  // The owner's own key wins and goes to the configured base.
  f.ok("provider_save", {{"base_url", "https://models.other.test/v1"}, {"api_key", "sk-own-key-123"}});
  auto own = resolve_provider_view(f.store(), f.desk.provider).value();
  EXPECT_EQ(own.api_key.view(), "sk-own-key-123");
  EXPECT_EQ(own.base_url, "https://models.other.test/v1");
  EXPECT_FALSE(own.using_cloud_key);

  // A stored base in clear text over the network never gets a key.
  ASSERT_TRUE(f.store().put_text(kConfigKind, kProviderId, R"({"base_url":"http://models.test/v1","api_key":"sk-x-1234567"})").ok());
  EXPECT_TRUE(resolve_provider_view(f.store(), f.desk.provider)->api_key.empty());

  // One stored with a password before such addresses were refused shows none.
  ASSERT_TRUE(f.store().put_text(kConfigKind, kProviderId, R"({"base_url":"https://user:pw@models.test/v1"})").ok());
  EXPECT_EQ(f.ok("provider_get")["base_url"], "https://models.test/v1");
}

TEST(AgentProvider, SessionsSwitchToTheRemoteModel) {
  AgentFixture f;
  // Created before any key exists, so this session starts on the local model.
  std::string local = f.new_session();
  // Fills the model list directly, so no outside program has to be asked for it.
  f.agent.put_models(ExternalKind::codex, {{"gpt", "GPT", false}});
  f.ok("select_external", {{"session", local}, {"assistant", "codex"}, {"model", "gpt"}});
  EXPECT_EQ(f.fails("select_remote", {{"session", local}, {"enabled", true}}),
            "请先配置云端模型 API Key，或在机主工作台保存开发者 Key");
  // The text "true" is not a boolean and counts as off, so this call succeeds where the one above
  // was refused for want of a key.
  EXPECT_FALSE(f.ok("select_remote", {{"session", local}, {"enabled", "true"}}).contains("external"))
      << "switching off needs no key, and the local model then answers, not the outside assistant";

  save_cloud(f, "https://cloud.example.test", "dk-0123456789abcdef");
  // Without an argument the session follows the presence of a key; an explicit `use_remote`
  // decides for itself, as the next two lines show.
  EXPECT_EQ(f.ok("new")["use_remote"], true) << "a key anywhere makes new sessions remote";
  EXPECT_EQ(f.ok("new", {{"use_remote", false}})["use_remote"], false) << "the page shows the local model";
  EXPECT_EQ(f.ok("new", {{"use_remote", true}})["use_remote"], true);
  Value remote = f.ok("select_remote", {{"session", local}, {"enabled", true}});
  EXPECT_EQ(remote["use_remote"], true);
  EXPECT_FALSE(remote.contains("external"));
  EXPECT_FALSE(remote.contains("external_model"));
}

TEST(AgentProvider, ReplyRoutines) {
  // Only text under `error.message` is taken as the provider's message. The four shapes below have
  // an `error` that is no object, a message that is no text, or no object at all.
  EXPECT_EQ(provider_error_message(Value{{"error", {{"message", "quota"}}}}), "quota");
  for (Value none : {Value{{"error", "x"}}, Value{{"error", {{"message", 1}}}}, Value("e"), Value()})
    EXPECT_EQ(provider_error_message(none), std::nullopt) << none;
  std::string long_detail;
  // Each of these characters takes three bytes in UTF-8, so the 180 that are kept make 540 bytes.
  // The limit counts characters, and a cut never falls inside one.
  for (int i = 0; i < 200; ++i) long_detail += "错";
  EXPECT_EQ(error_detail_suffix(long_detail, "x"), "：" + long_detail.substr(0, 180 * 3));
  EXPECT_EQ(error_detail_suffix(std::nullopt, "默认"), "默认");

  // The number before each call sets its place, not the order of listing, so the call under 0
  // comes out first although it is listed second. The two without an id are given one.
  auto calls = finish_tool_calls({{2, {"", "b", ""}}, {0, {"c0", "a", "{\"x\":1}"}}, {1, {"", "c", "{}"}}});
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (ToolCall{"c0", "a", "{\"x\":1}"}));
  // The prefix `call_` has 5 characters and the text of a UUID 36. Its version digit follows 8
  // digits, a dash, 4 digits and a dash, which puts it at offset 14.
  EXPECT_EQ(calls[1].id.size(), 5u + 36u);
  EXPECT_EQ(calls[1].id.rfind("call_", 0), 0u);
  EXPECT_EQ(calls[1].id[5 + 14], '4') << "a version-4 UUID";
  EXPECT_NE(calls[1].id, calls[2].id);
  // The call under 2 arrived with empty arguments and leaves with an empty object, so it can be
  // parsed like the others.
  EXPECT_EQ(calls[2].arguments, "{}");

  // Blanks matter only for the test whether there is any text; the value itself comes back
  // untrimmed. Blank, overlong, non-text and absent values share one error.
  EXPECT_EQ(json_require_text(Value{{"path", " a "}}, "path").value(), " a ");
  for (Value bad : {Value{{"path", " "}}, Value{{"path", std::string(4001, 'x')}}, Value{{"path", 1}}, Value::object()})
    EXPECT_EQ(json_require_text(bad, "path").error().text(), "缺少有效参数 path") << bad;
}

}  // namespace
}  // namespace tessarix::studio_agent
