// The cloud pages as the owner uses them, in the real window against the
// fake cloud: a pasted key, a refused one, a login and a key chosen from
// the account's, refused and unreachable logins, and a paid image job with
// a picked reference followed to its downloaded result and its folder.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "core/image/test_images.h"
#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_cloud.h"
#include "tests/testkit/fake_xdg_open.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/scoped_env.h"

namespace tessarix::road {
namespace {

const std::string kPassword = "pw-Secret-77";
const std::string kToken = "tok-ABCDEF-123456";
const std::string kAccountKey = "sk-live-0123456789abcdef";
const std::string kOtherKey = "sk-other-0000000000000042";
const std::string kPastedKey = "sk-pasted-9876543210fedcba";

class CloudPagesRoad : public RoadFixture {
 protected:
  CloudPagesRoad() : RoadFixture("cloud-road") {}
  void SetUp() override {
    cloud_.add_account("owner", kPassword, kToken, "小明");
    cloud_.add_key(kToken, 11, "other", kOtherKey);
    cloud_.add_key(kToken, 12, "Tessarin云端创作", kAccountKey);
    cloud_.accept_key(kAccountKey, 88.5);
    cloud_.accept_key(kOtherKey, 7);
    cloud_.accept_key(kPastedKey, 20);
    cloud_.set_models("image", json::OrderedValue::parse(
        R"([{"code":"img-1","title":"云端图片","channel_code":"ch","params":{"size":"1024x1024"},"schema":[]}])"));
    cloud_.set_models("video", json::OrderedValue::array());

    // The dialog answers the test leaves; result links to the fake cloud on loopback pass.
    ASSERT_NO_FATAL_FAILURE(
        start_program({"TESSARIX_AUTOMATION_DIALOGS=" + answers_.string(), "TESSARIX_CLOUD_ALLOW_LOOPBACK_MEDIA=1"}));
  }
  std::string card_text() { return d_.text("document.querySelector('[data-testid=cloud-connection]')?.innerText ?? ''"); }
  // Everything the window shows, the fields' text included (a password
  // field shows only dots).
  std::string everything_shown() {
    return d_.text("document.body.innerText + '\\n' + [...document.querySelectorAll('input, textarea')]"
                   ".filter(e => e.type !== 'password').map(e => e.value).join('\\n')");
  }
  void expect_no_secret_shown() {
    std::string shown = everything_shown();
    for (const std::string& secret : {kPassword, kToken, kAccountKey, kOtherKey, kPastedKey})
      EXPECT_EQ(shown.find(secret), std::string::npos) << "the window shows a secret";
  }
  // An input by its test id (the field's own input carries it).
  static std::string field(const std::string& id) {
    return "input[data-testid=" + id + "], [data-testid=" + id + "] input";
  }
  // Settings, the address of the fake cloud typed in, the key mode chosen.
  void connection_form(const std::string& address, const std::string& mode) {
    ASSERT_TRUE(d_.open_studio_page("settings"));
    ASSERT_TRUE(d_.type(field("connection-address"), address));
    ASSERT_TRUE(d_.click_text("[data-testid=connection-mode] .el-radio-button", mode));
  }
  // 输入 on the card: the key pasted and saved, the card's notice awaited.
  void paste_key(const std::string& key, const std::string& points) {
    ASSERT_NO_FATAL_FAILURE(connection_form(cloud_.base_url(), "输入"));
    ASSERT_TRUE(d_.type(field("connection-key"), key));
    ASSERT_TRUE(d_.click("[data-testid=connection-save]"));
    ASSERT_TRUE(d_.wait_for("(document.querySelector('[data-testid=connection-notice]')?.innerText ?? '')"
                            ".includes('配置已保存 · 当前余额 " + points + " 积分')"))
        << card_text();
  }
  // The dialog's next answer, as the owner would choose it.
  void will_pick(const json::Value& answer) { std::ofstream(answers_) << answer.dump(); }

  fakes::FakeCloud cloud_;
  fs::path answers_ = tmp_ / "dialog-answer.json";
  // Before the driver starts, which hands its PATH on to the program.
  testkit::FakeXdgOpen xdg_;
};

// A pasted developer key is checked against the cloud and saved: the card
// says authorised with the balance, and the key is never shown back.
TEST_F(CloudPagesRoad, APastedKeyIsAuthorisedAndNeverShownBack) {
  ASSERT_NO_FATAL_FAILURE(paste_key(kPastedKey, "20"));
  EXPECT_NE(card_text().find("已授权 · sk-pas...dcba · 余额 20 积分"), std::string::npos) << card_text();
  shot("key-pasted");
  expect_no_secret_shown();

  EXPECT_EQ(ok("get_cloud_connection"), json::Value({{"baseUrl", cloud_.base_url()}, {"hasKey", true}}));
  json::Value status = ok("cloud_studio_status");
  EXPECT_EQ(status.value("authorized", false), true) << status.dump();
  auto balance = cloud_.requests_to("/api/v1/user/balance");
  ASSERT_FALSE(balance.empty());
  EXPECT_EQ(balance.back().header("Authorization"), "Bearer " + kPastedKey);
}

// A key the cloud refuses replaces nothing: the card still shows the key
// in use and says the new one was refused, and calls go on with the old.
TEST_F(CloudPagesRoad, ARefusedKeyLeavesTheWorkingOneInUse) {
  ASSERT_NO_FATAL_FAILURE(paste_key(kPastedKey, "20"));
  ASSERT_TRUE(d_.type(field("connection-key"), "sk-refused-000000000000"));
  ASSERT_TRUE(d_.click("[data-testid=connection-save]"));
  ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=connection-error]')", 20s)) << card_text();
  EXPECT_EQ(d_.text("document.querySelector('[data-testid=connection-error]').innerText.trim()"),
            "新的 Key 未保存，仍在使用原有 Key sk-pas...dcba：开发者 Key 校验失败：无效的 API Key");
  EXPECT_FALSE(d_.eval("Boolean(document.querySelector('[data-testid=connection-notice]'))").get<bool>())
      << card_text();
  EXPECT_NE(card_text().find("已授权 · sk-pas...dcba · 余额 20 积分"), std::string::npos) << card_text();
  shot("key-refused");

  EXPECT_EQ(ok("get_cloud_connection"), json::Value({{"baseUrl", cloud_.base_url()}, {"hasKey", true}}));
  EXPECT_EQ(ok("cloud_studio_balance"), json::Value(20.0));
  EXPECT_EQ(cloud_.requests_to("/api/v1/user/balance").back().header("Authorization"), "Bearer " + kPastedKey);
}

// The binding page's 保存 asks the cloud first, as the card does: a key it
// refuses is not stored and the working one stays in use; one it accepts is.
TEST_F(CloudPagesRoad, TheBindingPagesSaveStoresOnlyAKeyTheCloudAccepts) {
  ASSERT_NO_FATAL_FAILURE(paste_key(kPastedKey, "20"));
  ASSERT_TRUE(d_.click("[data-nav=overview]"));
  ASSERT_TRUE(d_.wait_for("(document.querySelector('[data-testid=primary-action]')?.innerText ?? '').includes('绑定设备')",
                          30s));
  ASSERT_TRUE(d_.click("[data-testid=primary-action]"));
  ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=binding]')"));
  ASSERT_TRUE(d_.type("#platform-url", cloud_.base_url()));
  ASSERT_TRUE(d_.type("#developer-key", "sk-refused-000000000000"));
  ASSERT_TRUE(d_.click("[data-testid=save-connection]"));
  ASSERT_TRUE(page_shows("(document.querySelector('[data-testid=notice-error]')?.innerText ?? '')"
                         ".includes('新的 Key 未保存，仍在使用原有 Key：开发者 Key 校验失败：无效的 API Key')",
                         20s));
  shot("binding-key-refused");
  EXPECT_EQ(ok("cloud_studio_balance"), json::Value(20.0));
  EXPECT_EQ(cloud_.requests_to("/api/v1/user/balance").back().header("Authorization"), "Bearer " + kPastedKey);

  ASSERT_TRUE(d_.type("#developer-key", kOtherKey));
  ASSERT_TRUE(d_.click("[data-testid=save-connection]"));
  ASSERT_TRUE(page_shows("(document.querySelector('[data-testid=notice-success]')?.innerText ?? '')"
                         ".includes('已保存平台地址与开发者 Key')",
                         20s));
  EXPECT_EQ(ok("cloud_studio_balance"), json::Value(7.0));
  EXPECT_EQ(cloud_.requests_to("/api/v1/user/balance").back().header("Authorization"), "Bearer " + kOtherKey);
  expect_no_secret_shown();
}

// 选择: the owner logs in, the account's keys are offered, and the one
// chosen is the one the cloud studio then uses.
TEST_F(CloudPagesRoad, ALoginOffersTheAccountsKeysAndTheChosenOneIsUsed) {
  ASSERT_NO_FATAL_FAILURE(connection_form(cloud_.base_url(), "选择"));
  ASSERT_TRUE(d_.type(field("connection-account"), "owner"));
  ASSERT_TRUE(d_.type(field("connection-password"), kPassword));
  ASSERT_TRUE(d_.click("[data-testid=connection-login]"));
  ASSERT_TRUE(d_.wait_for("!document.querySelector('[data-testid=connection-login]')", 20s))
      << "still asks for the login: " << card_text();
  ASSERT_TRUE(d_.click("[data-testid=connection-key-select]"));
  // The list opens with an animation; its option takes a click once it is shown.
  EXPECT_TRUE(eventually([&] { return bool(d_.click_text(".el-select-dropdown__item", "other · sk-****")); }, 10s))
      << d_.text("[...document.querySelectorAll('.el-select-dropdown__item')].map(e => e.innerText).join(' | ')");
  ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=connection-key-select]')?.innerText.includes('other')", 5s))
      << card_text();
  shot("key-chosen");
  ASSERT_TRUE(d_.click("[data-testid=connection-save]"));
  EXPECT_TRUE(d_.wait_for("(document.querySelector('[data-testid=connection-notice]')?.innerText ?? '')"
                          ".includes('配置已保存 · 当前余额 7 积分')"))
      << card_text();
  expect_no_secret_shown();

  json::Value status = ok("cloud_studio_status");
  EXPECT_EQ(status.value("masked_key", ""), "sk-oth...0042") << status.dump();
  auto secret = cloud_.requests_to("/api/user_center/apiKeySecret");
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(secret.back().query_param("id"), "11");
  EXPECT_EQ(cloud_.requests_to("/api/v1/user/balance").back().header("Authorization"), "Bearer " + kOtherKey);
}

// A refused login shows the cloud's own reason; an unreachable cloud says so
// in Chinese with the transport's cause after it. The password is never shown.
TEST_F(CloudPagesRoad, ARefusedOrUnreachableLoginSaysWhy) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  struct Case {
    const char* name;
    std::string address, password;
    std::regex shown;
  };
  const Case cases[] = {
      {"wrong password", cloud_.base_url(), "pw-Wrong-0000", std::regex("^账号或密码错误$")},
      {"unreachable", dead, kPassword, std::regex("^平台登录请求失败：无法连接服务器[^a-zA-Z]*：[ -~]+$")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(connection_form(c.address, "选择"));
    ASSERT_TRUE(d_.type(field("connection-account"), "owner"));
    ASSERT_TRUE(d_.type(field("connection-password"), c.password));
    ASSERT_TRUE(d_.click("[data-testid=connection-login]"));
    ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=connection-error]')", 20s)) << card_text();
    std::string error = d_.text("document.querySelector('[data-testid=connection-error]').innerText.trim()");
    EXPECT_TRUE(std::regex_search(error, c.shown)) << error;
    EXPECT_EQ(everything_shown().find(c.password), std::string::npos) << "the password is shown";
    shot(std::string("login-") + c.name);
  }
}

// From an unconnected panel to a paid image job: the panel sends the owner
// to the connection card and takes the key saved there; a reference picture
// picked in the dialog is uploaded, the job is listed with its time, its
// result is downloaded, and 打开文件夹 shows the assets folder. A job the
// cloud fails shows why.
TEST_F(CloudPagesRoad, AJobWithAPickedReferenceIsListedDownloadedAndShownInItsFolder) {
  const std::string reference = image::testing::png_image(4, 4), result = image::testing::png_image(3, 2);
  const fs::path picked = tmp_ / "picked" / "ref.png";
  testkit::write_file(picked, reference);
  cloud_.add_file("/files/r1.png", result, "image/png");
  cloud_.set_task_script({"queued", "processing", "success"});
  cloud_.set_task_results({cloud_.base_url() + "/files/r1.png"});
  const std::string panel = "[data-testid=cloud-panel]";
  auto panel_text = [&] { return d_.text("document.querySelector('[data-testid=cloud-panel]')?.innerText ?? ''"); };
  ASSERT_TRUE(d_.open_studio_page("images"));
  ASSERT_TRUE(d_.click("[data-testid=cloud-toggle]"));
  ASSERT_TRUE(d_.wait_for("(document.querySelector('[data-testid=cloud-panel]')?.innerText ?? '').includes('尚未连接云端账号')"))
      << panel_text();
  ASSERT_TRUE(d_.click("[data-testid=cloud-open-settings]"));
  ASSERT_TRUE(d_.find("[data-testid=studio-page-settings] [data-testid=cloud-connection]")) << "the card is not shown";
  ASSERT_NO_FATAL_FAILURE(paste_key(kAccountKey, "88.5"));
  ASSERT_TRUE(d_.open_studio_page("images"));
  if (!d_.eval("Boolean(document.querySelector('[data-testid=cloud-panel]'))").get<bool>()) {
    ASSERT_TRUE(d_.click("[data-testid=cloud-toggle]"));
  }
  ASSERT_TRUE(d_.wait_for("(document.querySelector('[data-testid=cloud-panel]')?.innerText ?? '').includes('当前余额 88.5 积分')"))
      << "the panel did not take the saved key: " << panel_text();
  ASSERT_TRUE(d_.type(panel + " textarea", "一只猫"));
  will_pick(json::Value::array({picked.string()}));
  ASSERT_TRUE(d_.click("[data-testid=cloud-add-image]"));
  ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=cloud-add-image]')?.innerText.includes('参考图片（1）')"))
      << panel_text();
  ASSERT_TRUE(d_.click("[data-testid=cloud-submit]"));

  // Listed with its time, and its result downloaded.
  ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=cloud-job-folder]')", 60s)) << panel_text();
  std::string when = d_.text("document.querySelector('[data-testid=cloud-job-time]')?.innerText.trim() ?? ''");
  EXPECT_TRUE(std::regex_match(when, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)"))) << when;
  // Its status in the owner's words, and nothing to cancel once it has ended.
  EXPECT_TRUE(d_.wait_for("document.querySelector('[data-testid=cloud-job-status]')?.innerText.trim() === '已完成'", 10s))
      << panel_text();
  EXPECT_FALSE(d_.eval("Boolean(document.querySelector('[data-testid=cloud-job-cancel]'))").get<bool>())
      << "取消 is offered for a job that has ended";
  shot("job-done");

  json::Value jobs = ok("cloud_studio_jobs", {{"mode", "images"}});
  ASSERT_TRUE(jobs.is_array() && jobs.size() == 1) << jobs.dump();
  const std::string id = jobs[0].value("id", "");
  const fs::path assets = data_ / "cloud-studio" / "assets";
  EXPECT_EQ(testkit::read_file(assets / (id + "_01.png")), result);
  auto submitted = cloud_.submitted();
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].value("prompt", ""), "一只猫") << "the typed prompt reaches the cloud: " << submitted[0].dump();
  auto refs = submitted[0].value("ref_images", json::OrderedValue());
  ASSERT_TRUE(refs.is_array() && refs.size() == 1) << submitted[0].dump();
  EXPECT_EQ(cloud_.uploaded(refs[0].get<std::string>()), reference) << "the picked picture is the one uploaded";

  ASSERT_TRUE(d_.click("[data-testid=cloud-job-folder]"));
  std::string seen = xdg_.seen(10s);
  EXPECT_NE(seen.find("ARG=" + assets.string() + "\n"), std::string::npos) << seen;

  // The cloud fails the next job: the row says so, with the cloud's reason.
  cloud_.set_task_script({"queued", "failed"});
  ASSERT_TRUE(d_.click("[data-testid=cloud-submit]"));
  const std::string failed = "[...document.querySelectorAll('[data-testid=cloud-job]')].find(r => r.innerText.includes('失败'))";
  EXPECT_TRUE(d_.wait_for(failed + "?.innerText.includes('内容未通过审核')", 30s)) << panel_text();
  shot("job-failed");
}

}  // namespace
}  // namespace tessarix::road
