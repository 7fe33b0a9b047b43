/*
 * Tests the saved connection against real files in a temporary directory, together with the
 * authorisation record that follows it. The fixture installs a key protector before anything is
 * saved, loads an empty state and fixes the clock, so file contents and timestamps can be compared
 * exactly. Several tests load the files again through the worker's reader or a second state, to
 * check the disk and not just memory. A fake HTTP server is used only where a request header
 * matters; masking and the origin rule need no fixture.
 */
#include "src/cloud_studio/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "core/util/time.h"
#include "platform/secret/secret.h"
#include "src/agent/commands.h"
#include "src/agent/desktop_agent.h"
#include "src/cloud_studio/account.h"
#include "src/wire/connection.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::cloud_studio {
namespace {
namespace sfs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// At 18 bytes it is long enough to be shown in part, as "sk-tes...6789".
const std::string kKey = "sk-test-0123456789";
// What wire::load_cloud_connection answers once the connection files are gone.
const std::string kNoAddress = "请先在机主工作台保存平台地址与开发者 Key，或完成设备绑定，再访问云端服务。";

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The protector is a default shared by the process, so it must be in place before the first
    // save. Its key file lies under tmp, which gives each test its own.
    platform::set_default_secret_protector(std::make_shared<platform::LocalKeyProtector>(tmp / "keys" / "k"));
    cloud = load_cloud_studio_state(tmp / "data" / "cloud-studio");
  }
  // Runs before tmp is destroyed, so no later test is left with a protector whose key file has
  // been deleted.
  void TearDown() override { platform::set_default_secret_protector(nullptr); }
  sfs::path agent_dir() const { return tmp / "data" / "agent-state"; }
  // Returns a copy, so assertions run without the lock. Must not be called while a test holds it.
  StoredCloudAuth auth() {
    std::lock_guard lock(cloud->auth->mu);
    return cloud->auth->value;
  }
  // Declared first and so destroyed last: the directory outlives the state loaded from it.
  testkit::TempDir tmp;
  std::shared_ptr<CloudStudioState> cloud;
  util::FakeClock clock{util::from_unix_seconds(1700000000)};
};

// A missing file gives 0, which fails a comparison with 0600 instead of passing unnoticed.
mode_t mode_of(const sfs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(ConnectionTest, SaveChecksAddressAndKeyBeforeWritingAnything) {
  // Each address breaks one part of the rule: plain http on a host that is not loopback, a path,
  // user information, nothing at all. The last key is made of blanks only, including the wide
  // space U+3000, which trimming must remove as well.
  struct Case {
    std::string url, key, want;
  } cases[] = {
      {"http://platform.example", kKey, "请输入有效的 HTTPS 平台 API 地址。"},
      {"https://platform.example/api", kKey, "请输入有效的 HTTPS 平台 API 地址。"},
      {"https://user@platform.example", kKey, "请输入有效的 HTTPS 平台 API 地址。"},
      {"", kKey, "请输入有效的 HTTPS 平台 API 地址。"},
      {"https://platform.example", "", "请输入开发者 Key。"},
      {"https://platform.example", " \t\u3000", "请输入开发者 Key。"},
  };
  for (const auto& c : cases) {
    auto r = save_cloud_connection(agent_dir(), *cloud, c.url, c.key, clock);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().text(), c.want) << c.url << " / " << c.key;
  }
  // Even the directory must be absent, which shows that the checks come before it is created.
  EXPECT_FALSE(sfs::exists(agent_dir()));
  EXPECT_FALSE(sfs::exists(cloud->dir / "auth.json"));
  EXPECT_TRUE(auth().api_key.empty());
}

TEST_F(ConnectionTest, SavedConnectionIsWhatTheWorkerSideReads) {
  // The first case lowers the case of scheme and host and drops the default port 443 and the
  // slash; the second keeps port 8443. The third shows http allowed on loopback, with localhost
  // written as 127.0.0.1.
  struct Case {
    std::string url, key, origin;
  } cases[] = {
      {" HTTPS://Platform.Example:443/ ", "  " + kKey + "\u3000", "https://platform.example"},
      {"https://platform.example:8443", kKey, "https://platform.example:8443"},
      {"http://localhost:9000", "k2", "http://127.0.0.1:9000"},
  };
  // All cases save into the same directory, so the second and third also test replacing existing
  // files.
  for (const auto& c : cases) {
    auto view = save_cloud_connection(agent_dir(), *cloud, c.url, c.key, clock);
    ASSERT_TRUE(view.ok()) << view.error().chain();
    EXPECT_EQ(to_json(*view).dump(), R"({"baseUrl":")" + c.origin + R"(","hasKey":true})");
    EXPECT_EQ(read_file(agent_dir() / kConnectionFile), "{\n  \"base_url\": \"" + c.origin + "\"\n}");
    std::string blob = read_file(agent_dir() / kKeyFile);
    std::string trimmed(wire::trim_space(c.key));
    EXPECT_EQ(blob.find(trimmed), std::string::npos) << "the key file never holds the key in the clear";
    EXPECT_EQ(mode_of(agent_dir() / kKeyFile), 0600u);
    EXPECT_EQ(mode_of(agent_dir() / kConnectionFile), 0600u);

    // Reads through the worker's own loader, which has to recover the trimmed key from the
    // protected file.
    auto loaded = wire::load_cloud_connection(agent_dir());
    ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
    EXPECT_EQ(loaded->base_url, c.origin);
    EXPECT_EQ(loaded->key.str(), trimmed);
    auto shown = get_cloud_connection(agent_dir());
    ASSERT_TRUE(shown.ok() && *shown);
    EXPECT_EQ((*shown)->base_url, c.origin);
    EXPECT_TRUE((*shown)->has_key);
  }
  EXPECT_EQ(read_file(cloud->dir / "auth.json").find(kKey), std::string::npos);
}

TEST_F(ConnectionTest, SaveUpdatesTheAuthorisationAndNamesOnlyAnUnnamedAccount) {
  ASSERT_TRUE(save_cloud_connection(agent_dir(), *cloud, "https://p.example", kKey, clock).ok());
  auto a = auth();
  EXPECT_EQ(a.api_origin, "https://p.example");
  EXPECT_EQ(a.api_key, kKey);
  EXPECT_EQ(a.user, (CloudUserInfo{"开发者 Key", "sk-tes...6789"}));
  EXPECT_EQ(a.updated_at, 1700000000u);
  // A second state loaded from the same directory sees only what reached the disk.
  EXPECT_EQ(load_cloud_studio_state(cloud->dir)->auth->value.api_key, kKey) << "auth.json was saved";

  {
    // Puts a name in place as if an account had signed in; the next save must replace the key and
    // leave this name alone.
    std::lock_guard lock(cloud->auth->mu);
    cloud->auth->value.user = {"owner@example", "Owner"};
  }
  ASSERT_TRUE(save_cloud_connection(agent_dir(), *cloud, "https://p.example", "other-key-000000", clock).ok());
  EXPECT_EQ(auth().user, (CloudUserInfo{"owner@example", "Owner"}));
  EXPECT_EQ(auth().api_key, "other-key-000000");
}

TEST_F(ConnectionTest, SummaryOfWhatIsOnDisk) {
  const std::string invalid = "本地接单服务 状态文件无效。";
  // Without an address file there is no connection, even with a key file present. The address is
  // shown as stored, an unknown member is skipped and a one-element array is accepted. A duplicate
  // member, a wrong type, trailing text or a missing base_url makes the file invalid.
  struct Case {
    const char* address;  // desktop-cloud.json, or null for none
    int key;              // 0 none, 1 an unreadable file, 2 a folder
    std::string want;     // the view as JSON, "null", or the error text
  } cases[] = {
      {nullptr, 0, "null"},
      {nullptr, 1, "null"},
      {R"({"base_url":"https://p"})", 0, R"({"baseUrl":"https://p","hasKey":false})"},
      {R"({"base_url":"https://p"})", 1, R"({"baseUrl":"https://p","hasKey":true})"},
      {R"({"base_url":"https://p"})", 2, R"({"baseUrl":"https://p","hasKey":false})"},
      {R"({"note":1,"base_url":"not normalised/"})", 0, R"({"baseUrl":"not normalised/","hasKey":false})"},
      {R"(["https://p"])", 0, R"({"baseUrl":"https://p","hasKey":false})"},
      {R"({"base_url":"https://p","base_url":"https://q"})", 0, invalid},
      {R"({"base_url":1})", 0, invalid},
      {R"({"base_url":"https://p"} {})", 0, invalid},
      {R"({})", 0, invalid},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty directory, so a key file or folder of the previous case
    // cannot change has_key.
    sfs::remove_all(agent_dir());
    sfs::create_directories(agent_dir());
    if (c.address) write_file(agent_dir() / kConnectionFile, c.address);
    // The summary never opens the key, so even bytes that are no protected key count as one.
    if (c.key == 1) write_file(agent_dir() / kKeyFile, "not a blob");
    if (c.key == 2) sfs::create_directories(agent_dir() / kKeyFile);
    auto r = get_cloud_connection(agent_dir());
    // Folds error, view and "nothing saved" into one string, so a single column of the table can
    // hold any of them.
    std::string got = !r.ok() ? r.error().text() : *r ? to_json(**r).dump() : "null";
    EXPECT_EQ(got, c.want) << (c.address ? c.address : "(none)") << " key " << c.key;
  }
}

TEST_F(ConnectionTest, ClearForgetsTheKeyButKeepsTheAccount) {
  ASSERT_TRUE(save_cloud_connection(agent_dir(), *cloud, "https://p.example", kKey, clock).ok());
  {
    // Sets one value that clearing must keep, the token, and one it must reset, the points.
    std::lock_guard lock(cloud->auth->mu);
    cloud->auth->value.user_token = "tok";
    cloud->auth->value.available_points = 40;
  }
  // Moves the clock so that 1700000005 below can only come from the clear, not from the save at
  // 1700000000.
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(clear_cloud_connection(agent_dir(), *cloud, clock).ok());
  EXPECT_FALSE(sfs::exists(agent_dir() / kConnectionFile));
  EXPECT_FALSE(sfs::exists(agent_dir() / kKeyFile));
  auto a = auth();
  EXPECT_TRUE(a.api_key.empty());
  EXPECT_EQ(a.available_points, 0);
  EXPECT_EQ(a.api_origin, "https://p.example");
  EXPECT_EQ(a.user_token, "tok");
  EXPECT_EQ(a.user.account, "开发者 Key");
  EXPECT_EQ(a.updated_at, 1700000005u);
  EXPECT_EQ(*get_cloud_connection(agent_dir()), std::nullopt);
  EXPECT_EQ(wire::load_cloud_connection(agent_dir()).error().text(), kNoAddress);
  EXPECT_TRUE(clear_cloud_connection(agent_dir(), *cloud, clock).ok());  // nothing left to delete
}

TEST_F(ConnectionTest, BindingWithABlankKeyUsesTheSavedOne) {
  testkit::FakeHttpServer platform;
  // The refusal ends the binding after this one request; the test looks only at the header it
  // carried.
  platform.route("POST", "/api/v1/idle-compute/desktop/binding",
                 testkit::Reply::json(200, R"({"code":0,"msg":"refused"})"));
  // The saved address must not be contacted: the typed address wins, while the blank key falls
  // back to the saved one.
  ASSERT_TRUE(save_cloud_connection(agent_dir(), *cloud, "https://ignored.example", kKey, clock).ok());
  // The worker binds to a local platform here, so the address is typed.
  desktop_agent::AgentOptions o;
  // The agent shares the directory the connection was saved in, which is where it finds the key.
  o.state_dir = agent_dir();
  o.program = tmp / "tessarix-agent";
  desktop_agent::DesktopAgent agent(std::move(o));
  (void)desktop_agent::commands::bind_device(agent, platform.base_url(), " ", "7", "http://127.0.0.1:8188");
  auto requests = platform.requests();
  // Stops the test here if the count is wrong, since the next line reads the first element.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kKey);
}

TEST(CloudAccount, MaskedKeys) {
  // Ten bytes are hidden whole; eleven are the shortest key shown in part, "012345" and "789a"
  // with one byte left out. Blanks are trimmed before the length is judged, so a key of blanks
  // gives an empty mask.
  struct Case {
    std::string key, want;
  } cases[] = {
      {"", ""}, {" \u3000 ", ""}, {"0123456789", "****"}, {"0123456789a", "012345...789a"},
      {"  sk-abcdefghijkl  ", "sk-abc...ijkl"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_developer_key(c.key), c.want) << c.key;
}

// Every origin receives a credential, so each source is normalised and an
// explicit one that is not an https (or loopback http) origin is refused.
TEST(CloudAccount, OriginRule) {
  // A bare state is enough, because resolving an origin reads nothing but the recorded one.
  CloudStudioState s;
  const std::string def(kDefaultCloudApiOrigin), legacy(kLegacyCloudApiOrigin), bad(kBadOriginMessage);
  struct Case {
    std::optional<std::string> given;
    std::string recorded, want;
  } cases[] = {
      {std::nullopt, "", def},
      {"  ", "", def},
      {"https://", "https://rec.example/", "https://rec.example"},
      {"https:///", "", def},
      {"https://given.example/", "https://rec.example", "https://given.example"},
      {" HTTPS://Given.Example:443/ ", "", "https://given.example"},
      {"http://localhost:9000", "", "http://127.0.0.1:9000"},
      {legacy, "", legacy},
      {std::nullopt, legacy + "/", def},
      {std::nullopt, " https://rec.example:8443/ ", "https://rec.example:8443"},
      // Passed over, not used as written.
      {std::nullopt, "https://rec.example/v1", def},
      {std::nullopt, "http://rec.example", def},
      // Refused.
      {"http://given.example", "https://rec.example", bad},
      {"https://given.example/v1", "", bad},
      {"https://user@given.example", "", bad},
      {"ftp://given.example", "", bad},
  };
  for (const auto& c : cases) {
    s.auth->value.api_origin = c.recorded;
    // The view points into the table entry, which outlives the call.
    std::optional<std::string_view> given;
    if (c.given) given = *c.given;
    auto got = resolve_cloud_api_origin(s, given);
    EXPECT_EQ(got.ok() ? *got : got.error().text(), c.want) << c.given.value_or("(none)") << " / " << c.recorded;
  }
}

TEST_F(ConnectionTest, StatusAndLogoutViews) {
  auto status = [&] { return to_json(cloud_studio_status(*cloud)).dump(); };
  const std::string origin(kDefaultCloudApiOrigin);
  // A fresh state has neither key nor token, so the view asks for a login and falls back to the
  // default origin.
  EXPECT_EQ(status(), R"({"authorized":false,"need_account_login":true,"api_origin":")" + origin +
                          R"(","available_points":0.0,"user":{"account":"","nickname":""},"masked_key":"",)"
                          R"("message":"请登录平台账号或填入开发者 API Key"})");
  ASSERT_TRUE(save_cloud_connection(agent_dir(), *cloud, "https://p.example", kKey, clock).ok());
  {
    // Changes the record in memory only; the status must show it at once, since it is built from
    // the record.
    std::lock_guard lock(cloud->auth->mu);
    cloud->auth->value.available_points = 12.5;
    cloud->auth->value.user_token = "tok";
  }
  EXPECT_EQ(status(), R"({"authorized":true,"need_account_login":false,"api_origin":"https://p.example",)"
                      R"("available_points":12.5,"user":{"account":"开发者 Key","nickname":"sk-tes...6789"},)"
                      R"("masked_key":"sk-tes...6789","message":"云端算力已就绪"})");
  EXPECT_EQ(status().find(kKey), std::string::npos);

  auto out = to_json(*cloud_studio_logout(*cloud));
  EXPECT_EQ(out["authorized"], false);
  EXPECT_EQ(out["api_origin"], "https://p.example");
  EXPECT_EQ(out["message"], "已退出云端账号");
  auto a = auth();
  EXPECT_TRUE(a.api_key.empty() && a.user_token.empty() && a.user.nickname.empty());
  EXPECT_EQ(a.api_origin, "https://p.example");
  // Reloaded from disk, to show that the logout was saved and kept the origin.
  EXPECT_EQ(load_cloud_studio_state(cloud->dir)->auth->value.api_origin, "https://p.example");
  EXPECT_TRUE(sfs::exists(agent_dir() / kKeyFile)) << "the saved connection stays";

  {
    std::lock_guard lock(cloud->auth->mu);
    // JSON has no way to write NaN, so the view must still serialise, with null in its place.
    cloud->auth->value.available_points = std::nan("");
  }
  EXPECT_NE(status().find("\"available_points\":null"), std::string::npos) << "not a number is shown as null";
}

}  // namespace
}  // namespace tessarix::cloud_studio
