// The desktop's platform calls end to end: the owner's routes with the
// developer key before the device is bound, the device's own routes with
// the worker's credential after it registered, and what each sent.
#include "platform/system/system.h"
#include "core/fs/atomic_write.h"
#include "platform/secret/secret.h"
#include "src/agent/platform_calls.h"
#include "src/wire/platform.h"
#include "tests/supervision/live_worker.h"

namespace tessarix::supervision {
namespace {

namespace commands = desktop_agent::commands;

const char* kWorkflowItem =
    R"({"id":5,"slug":"txt2img","name":"文生图","version":"1.2","zip_sha256":"00ff","tags":["image"]})";

class PlatformRoutes : public SupervisedWorker {
 protected:
  std::vector<testkit::RecordedRequest> sent(const std::string& path) { return platform.server().requests_to(path); }

  // The connection the owner saved: its address and the protected key.
  void save_connection(const std::string& key) {
    ASSERT_TRUE(fs::write_file_atomic(state_dir() / "desktop-cloud.json",
                                      R"({"base_url":")" + platform.base_url() + R"("})")
                    .ok());
    auto blob = platform::protect_secret(key);
    ASSERT_TRUE(blob.ok()) << blob.error().chain();
    ASSERT_TRUE(fs::write_file_atomic(state_dir() / "desktop-cloud.key", *blob).ok());
  }

  // The slugs list_platform_workflows returned, or its message.
  std::string catalogue() {
    auto items = desktop_agent::list_platform_workflows(*agent);
    if (!items.ok()) return items.error().text();
    std::string out;
    for (const auto& i : *items) out += i.slug + ";";
    return out;
  }
};

TEST_F(PlatformRoutes, OrderHistoryAsTheRegisteredDevice) {
  const std::string history = "/api/agent/v1/jobs/history";
  auto unbound = commands::get_order_history(*agent);
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().text(), "请先在机主工作台完成设备绑定，再访问对应租户的云端服务。");
  EXPECT_TRUE(sent(history).empty()) << "nothing is asked without the device's credential";

  bind_and_register();
  auto empty = commands::get_order_history(*agent);
  ASSERT_TRUE(empty.ok()) << empty.error().chain();
  EXPECT_EQ((*empty)["items"].dump(), "[]");
  EXPECT_EQ((*empty)["summary"]["total_orders"], 0);

  share();
  platform.queue_job(FakePlatform::job("a1", FakeComfy::sample_prompt(), "9"));
  ASSERT_TRUE(eventually([&] { return platform.completion_count("a1") == 1; }));
  auto done = commands::get_order_history(*agent);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  ASSERT_EQ((*done)["items"].size(), 1u) << done->dump();
  auto item = (*done)["items"][0];
  item.erase("created_at");
  EXPECT_EQ(item.dump(),
            R"({"attempt_id":"a1","task_id":"task-a1","state":"accepted","job_state":"succeeded",)"
            R"("amount_minor":150,"earning_state":"pending"})");
  EXPECT_EQ((*done)["summary"]["completed_orders"], 1);
  EXPECT_EQ((*done)["summary"]["total_earning_minor"], FakePlatform::kOrderEarning);
  EXPECT_EQ((*done)["summary"]["acceptance_rate"], 1.0);

  // Each call asked as the device: its token, its tenant, nothing else.
  auto asked = sent(history);
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& r : asked) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + platform.devices().at(0).token);
    EXPECT_EQ(r.header("X-Tenant-Id"), kTenant);
  }

  for (int status : {401, 403}) {
    platform.fail_next("/jobs/history", testkit::Reply::json(status, R"({"code":0,"msg":"no"})"));
    auto refused = commands::get_order_history(*agent);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), wire::kDeviceAuthMessage) << status;
  }
  platform.revoke(platform.devices().at(0).device_id);
  EXPECT_EQ(commands::get_order_history(*agent).error().text(), wire::kDeviceAuthMessage);
}

TEST_F(PlatformRoutes, OwnerRoutesWithTheDeveloperKey) {
  // Only approved applications for the system this build runs on are offered.
  const auto self = platform::platform_identity();
  const std::string system = R"("os":")" + std::string(self.os) + R"(","arch":")" + std::string(self.arch) + R"(")";
  platform.set_applications(json::Value::parse(
      R"({"applications":[{"id":7,"name":"idle","status":"approved",)" + system + "},"
      R"({"id":8,"name":"draft","status":"pending"},)"
      R"({"id":9,"name":"elsewhere","status":"approved","os":"plan9","arch":"amd64"}],"total":3})"));
  auto refused = commands::list_applications(*agent, platform.base_url(), "wrong-key");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "开发者密钥无效或已失效。");
  auto apps = commands::list_applications(*agent, platform.base_url(), kDeveloperKey);
  ASSERT_TRUE(apps.ok()) << apps.error().chain();
  EXPECT_EQ(apps->dump(), R"([{"id":7,"name":"idle",)" + system + R"(,"status":"approved"}])");

  // An application the platform has not approved gets no ticket, and the
  // failure leaves nothing for the worker.
  auto draft = commands::bind_device(*agent, platform.base_url(), kDeveloperKey, "8", comfy.base_url());
  ASSERT_FALSE(draft.ok());
  EXPECT_EQ(draft.error().text(), "此接入申请状态已变更，请在平台查看后重试。");
  EXPECT_FALSE(std::filesystem::exists(state_dir() / "install.json"));

  // Without a bound device the catalogue comes from the owner's route with
  // the saved key, falling back to the older path where the newer is missing.
  platform.set_workflows(json::Value::array({json::Value::parse(kWorkflowItem)}));
  EXPECT_EQ(catalogue(), "请先在机主工作台保存平台地址与开发者 Key，或完成设备绑定，再访问云端服务。");
  save_connection(kDeveloperKey);
  EXPECT_EQ(catalogue(), "txt2img;");
  platform.set_legacy_catalogue_only(true);
  EXPECT_EQ(catalogue(), "txt2img;");
  EXPECT_EQ(sent("/api/v1/idle-compute/desktop/workflows").size(), 2u);
  ASSERT_EQ(sent("/api/v1/idle-compute/workflows").size(), 1u);
  EXPECT_EQ(sent("/api/v1/idle-compute/workflows")[0].header("Authorization"), std::string("Bearer ") + kDeveloperKey);

  // A blank key binds with the saved one; the worker registers with the
  // platform's ticket and its tenant, sent as a number.
  auto bound = commands::bind_device(*agent, "", " ", "+7", comfy.base_url());
  ASSERT_TRUE(bound.ok()) << bound.error().chain();
  ASSERT_EQ(platform.bindings().size(), 1u);
  EXPECT_EQ(sent("/api/v1/idle-compute/desktop/binding").back().header("Authorization"),
            std::string("Bearer ") + kDeveloperKey);
  ASSERT_TRUE(eventually([&] { return agent->status().value().bound; })) << "the worker registers";
  EXPECT_EQ(platform.devices().size(), 1u);

  // Once bound, the catalogue is asked as the device, even with a key saved.
  platform.server().clear_requests();
  EXPECT_EQ(catalogue(), "txt2img;");
  auto device_route = sent("/api/agent/v1/workflows");
  ASSERT_EQ(device_route.size(), 1u);
  EXPECT_EQ(device_route[0].header("Authorization"), "Bearer " + platform.devices().at(0).token);
  EXPECT_EQ(device_route[0].header("X-Tenant-Id"), kTenant);
  EXPECT_TRUE(sent("/api/v1/idle-compute/desktop/workflows").empty());
  EXPECT_TRUE(sent("/api/v1/idle-compute/workflows").empty());
}

TEST_F(PlatformRoutes, RefusedKeysSendNothingAndALostBindingWritesNothing) {
  for (const std::string& key : {std::string("two words"), std::string(513, 'k'), std::string("ключ")}) {
    EXPECT_EQ(commands::list_applications(*agent, platform.base_url(), key).error().text(), wire::kKeyMessage);
    EXPECT_EQ(commands::bind_device(*agent, platform.base_url(), key, "7", comfy.base_url()).error().text(),
              wire::kKeyMessage);
  }
  EXPECT_EQ(platform.server().request_count(), 0u) << "a key that breaks the rule never leaves the machine";

  // The platform hands out the ticket but its answer comes too late.
  agent = make_agent(wire::make_platform_client(300ms));
  platform.set_reply_delay("/desktop/binding", 2s);
  auto lost = commands::bind_device(*agent, platform.base_url(), kDeveloperKey, "7", comfy.base_url());
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().text(), wire::kConnectionMessage);
  EXPECT_EQ(platform.bindings().size(), 1u);
  for (const char* file : {"install.json", "desktop-binding.json", "paused", "desktop-run"}) {
    EXPECT_FALSE(std::filesystem::exists(state_dir() / file)) << file;
  }
  EXPECT_FALSE(agent->status().value().running);
}

}  // namespace
}  // namespace tessarix::supervision
