// The owner's path through the real desktop program: bind the device in the
// binding view against the fake platform, watch the overview follow the real
// worker, pause and resume sharing, stop and start the worker. The page is
// driven only through what an owner clicks and types; the fakes' request
// logs show what reached the platform. Screenshots of every step are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/util/time.h"
#include "platform/system/system.h"
#include "tests/desktop/webdriver_harness.h"
#include "tests/fakes/fake_comfy.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::RecordedRequest;
using testkit::Reply;

constexpr const char* kKey = "dev-key-1234";
constexpr const char* kAppsPath = "/api/v1/idle-compute/desktop/applications";
constexpr const char* kBindPath = "/api/v1/idle-compute/desktop/binding";

// The overview's status card, as the page shows it.
const std::string kCardState = "document.querySelector('[data-testid=status-card]')?.dataset.state";
const std::string kPrimaryLabel = "document.querySelector('[data-testid=primary-action]')?.innerText.trim()";

std::string is_state(const std::string& state) { return kCardState + " === " + json::Value(state).dump(); }

Reply refused_unless_key(const RecordedRequest& r, const std::string& body) {
  if (r.header("Authorization").value_or("") != std::string("Bearer ") + kKey)
    return Reply::json(401, R"({"code":0,"message":"unauthorized"})");
  return Reply::json(200, body);
}

class OwnerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.set_tenant("42");
    platform_.add_ticket(ticket_);
    // The platform's owner-facing side: one approved application and one
    // still in review, and a binding that hands out the worker's ticket.
    platform_.server().route("GET", kAppsPath, [](const RecordedRequest& r) {
      return refused_unless_key(r, R"({"code":1,"data":{"applications":[)"
                                   R"({"id":7,"name":"本机算力接入","status":"approved","os":")" +
                                   std::string(platform::platform_identity().os) + R"(","arch":")" +
                                   std::string(platform::platform_identity().arch) + R"("},)"
                                   R"({"id":8,"name":"审核中的申请","status":"pending"}]}})");
    });
    platform_.server().route("POST", kBindPath, [this](const RecordedRequest& r) {
      auto expires = util::unix_seconds(std::chrono::system_clock::now()) + 3600;
      return refused_unless_key(r, R"({"code":1,"data":{"base_url":")" + platform_.base_url() +
                                       R"(","tenant_id":"42","ticket":")" + ticket_ + R"(","comfy_url":")" +
                                       comfy_.base_url() + R"(","expires_at":)" + std::to_string(expires) + "}}");
    });
    data_ = tmp_ / "install" / "data";
    fs::create_directories(tmp_ / "install");
    // Short worker pauses keep the heartbeats coming within the test's time.
    ASSERT_TRUE(d_.start({"TESSARIX_AGENT_TICK_MS=200"}));
  }

  void TearDown() override {
    if (HasFailure()) {
      shot("failed");
      std::cerr << "page text at the failure:\n" << d_.eval("document.body.innerText").dump() << "\n";
    }
    // The exit flow ends the worker; a worker left behind anyway is ended here.
    d_.end_program(15s);
    for (pid_t pid : workers_) webdriver::end_foreign(pid, 5s);
  }

  void shot(const std::string& name) { EXPECT_TRUE(d_.screenshot(fs::path(TX_ARTIFACTS_DIR) / (name + ".png"))); }

  json::Value status() {
    json::Value s = d_.invoke("get_agent_status")["ok"];
    if (s.is_object() && s["process_id"].is_number()) {
      pid_t pid = s["process_id"].get<pid_t>();
      if (std::find(workers_.begin(), workers_.end(), pid) == workers_.end()) workers_.push_back(pid);
    }
    return s;
  }

  std::size_t heartbeats_with_sharing(bool sharing) const {
    std::size_t n = 0;
    for (const auto& h : platform_.heartbeats()) n += h.value("sharing", !sharing) == sharing;
    return n;
  }

  // Clicks the stop button and confirms in the dialog.
  void stop_worker() {
    ASSERT_TRUE(d_.click("[data-testid=stop-action]"));
    ASSERT_TRUE(d_.wait_for("document.querySelector('.el-message-box')?.innerText.includes('停止接单服务？')"));
    ASSERT_TRUE(d_.click(".el-message-box__btns .el-button--primary"));
    ASSERT_TRUE(d_.wait_for(is_state("stopped"), 20s));
  }

  const std::string ticket_ = std::string(64, 'a');
  fakes::FakePlatform platform_;
  fakes::FakeComfy comfy_;
  testkit::TempDir tmp_;
  fs::path data_;
  webdriver::DesktopDriver d_{TX_DESKTOP_BIN, tmp_.path()};
  std::vector<pid_t> workers_;
};

TEST_F(OwnerE2E, BindWatchShareStopAndStartTheWorker) {
  ASSERT_TRUE(d_.open({"--automation", "--data-dir", data_.string()}));

  // A fresh installation: the overview waits for a binding.
  ASSERT_TRUE(d_.wait_for(is_state("unbound"), 20s));
  ASSERT_TRUE(d_.wait_for(kPrimaryLabel + " === '绑定设备'"));
  shot("01-overview-unbound");

  // The binding view: the platform address and key, then the approved
  // application, then the local ComfyUI.
  ASSERT_TRUE(d_.click("[data-testid=primary-action]"));
  ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=binding]')"));
  ASSERT_TRUE(d_.type("#platform-url", platform_.base_url()));
  ASSERT_TRUE(d_.type("#developer-key", kKey));
  ASSERT_TRUE(d_.click("[data-testid=query-applications]"));
  const std::string binding_text = "document.querySelector('[data-testid=binding]').innerText";
  ASSERT_TRUE(d_.wait_for(binding_text + ".includes('本机算力接入')"));
  EXPECT_EQ(d_.eval(binding_text + ".includes('审核中的申请')"), false) << "only approved applications are offered";
  ASSERT_TRUE(d_.type("#comfy-url", comfy_.base_url()));
  // The typed key never shows in the page.
  EXPECT_EQ(d_.eval("document.body.innerText.includes('" + std::string(kKey) + "')"), false);
  shot("02-binding-filled");

  ASSERT_TRUE(d_.click("[data-testid=bind-device]"));
  ASSERT_TRUE(webdriver::eventually([&] { return !platform_.server().requests_to(kBindPath).empty(); }));
  {
    auto bind = platform_.server().requests_to(kBindPath)[0];
    EXPECT_EQ(bind.header("Authorization"), std::string("Bearer ") + kKey);
    const auto id = platform::platform_identity();
    EXPECT_EQ(bind.body, R"({"application_id":7,"arch":")" + std::string(id.arch) + R"(","comfy_url":")" +
                             comfy_.base_url() + R"(","os":")" + std::string(id.os) + R"("})");
  }

  // Back on the overview: the worker registers with the ticket and, as on
  // every first binding, heartbeats with sharing off.
  ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=overview]')"));
  ASSERT_TRUE(platform_.wait_for([&] { return platform_.devices().size() == 1; }, 20s)) << "the worker registers";
  EXPECT_EQ(platform_.devices()[0].ticket, ticket_);
  ASSERT_TRUE(d_.wait_for(is_state("paused"), 20s));
  const std::string device_id = platform_.devices()[0].device_id;
  ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=status-card]').innerText.includes('" + device_id + "')"));
  ASSERT_TRUE(d_.wait_for(kPrimaryLabel + " === '恢复接单'"));
  ASSERT_TRUE(platform_.wait_for([&] { return heartbeats_with_sharing(false) > 0; }, 10s));
  EXPECT_EQ(heartbeats_with_sharing(true), 0u);
  EXPECT_TRUE(status()["running"].get<bool>());
  shot("03-overview-bound-paused");

  // Resume: the worker heartbeats with sharing on, and the overview leaves
  // the paused state.
  ASSERT_TRUE(d_.click("[data-testid=primary-action]"));
  ASSERT_TRUE(platform_.wait_for([&] { return heartbeats_with_sharing(true) > 0; }, 10s));
  ASSERT_TRUE(d_.wait_for(kCardState + " !== 'paused' && " + kPrimaryLabel + " === '暂停接单'", 10s));
  ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=status-card]').innerText.includes('共享中')"));
  shot("04-overview-sharing");

  // Stop: the worker ends and the platform hears nothing more from it.
  ASSERT_NO_FATAL_FAILURE(stop_worker());
  EXPECT_EQ(status()["running"], false);
  for (pid_t pid : workers_) EXPECT_TRUE(webdriver::eventually([&] { return !webdriver::alive(pid); }, 5s));
  ASSERT_TRUE(d_.wait_for(kPrimaryLabel + " === '启动接单服务'"));
  std::size_t beats = platform_.heartbeats().size();
  shot("05-overview-stopped");

  // Start again: the same device heartbeats anew, with no second
  // registration, and sharing stays off as the stop left it.
  ASSERT_TRUE(d_.wait_for("!document.querySelector('[data-testid=primary-action]').disabled"));
  ASSERT_TRUE(d_.click("[data-testid=primary-action]"));
  ASSERT_TRUE(platform_.wait_for([&] { return platform_.heartbeats().size() > beats; }, 20s));
  EXPECT_EQ(platform_.heartbeats().back().value("sharing", true), false);
  ASSERT_TRUE(d_.wait_for(is_state("paused") + " && " + kPrimaryLabel + " === '恢复接单'", 10s));
  EXPECT_TRUE(status()["running"].get<bool>());
  EXPECT_EQ(platform_.devices().size(), 1u);
  EXPECT_EQ(platform_.registrations().size(), 1u);
  shot("06-overview-started");

  ASSERT_NO_FATAL_FAILURE(stop_worker());
  shot("07-overview-stopped-again");
}

TEST_F(OwnerE2E, ARefusedKeyShowsThePlatformsAnswerAndBindsNothing) {
  ASSERT_TRUE(d_.open({"--automation", "--data-dir", data_.string()}));
  ASSERT_TRUE(d_.wait_for(is_state("unbound"), 20s));
  ASSERT_TRUE(d_.click("[data-testid=primary-action]"));
  ASSERT_TRUE(d_.type("#platform-url", platform_.base_url()));
  ASSERT_TRUE(d_.type("#developer-key", "wrong-key-5678"));
  ASSERT_TRUE(d_.click("[data-testid=query-applications]"));
  const std::string binding_text = "document.querySelector('[data-testid=binding]').innerText";
  ASSERT_TRUE(d_.wait_for(binding_text + ".includes('开发者密钥无效或已失效。')"));
  EXPECT_EQ(d_.eval(binding_text + ".includes('wrong-key-5678')"), false);
  EXPECT_EQ(platform_.server().requests_to(kAppsPath).at(0).header("Authorization"), "Bearer wrong-key-5678");
  shot("08-binding-refused-key");

  // Nothing to bind to: the view asks for an application and sends nothing.
  ASSERT_TRUE(d_.click("[data-testid=bind-device]"));
  ASSERT_TRUE(d_.wait_for(binding_text + ".includes('请选择一个已审核的接入申请。')"));
  EXPECT_EQ(d_.eval("document.activeElement?.id"), "approved-application");
  EXPECT_TRUE(platform_.server().requests_to(kBindPath).empty());
  EXPECT_TRUE(platform_.registrations().empty());
}

}  // namespace
}  // namespace tessarix
