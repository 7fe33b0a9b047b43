// The cloud studio on a data folder whose disk is full (a small tmpfs the
// test mounts; each case runs again as an unprivileged user): settings
// that cannot be written are not answered as saved, a paid task is not
// sent while it could not be recorded, and a result that finds no room is
// fetched again once there is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/image/test_images.h"
#include "src/cloud_studio/followup.h"
#include "src/wire/connection.h"
#include "tests/cloud/cloud_desktop.h"
#include "tests/desktop_doubles/reply_text.h"
#include "tests/fakes/fake_cloud.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/scoped_env.h"
#include "tests/testkit/small_disk.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::desktop::cloud_testing {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using desktop::testing::reply_of;

const std::string kFirstKey = "sk-first-0123456789abcdef";
const std::string kSecondKey = "sk-second-0123456789abcdef";
const std::string kDiskFull = "磁盘空间已满：";

bool eventually(const std::function<bool()>& done) { return fakes::wait_until(done, 10s); }

json::Value save_key(CloudDesktop& d, const fakes::FakeCloud& cloud, const std::string& key) {
  return reply_of(d.call("cloud_studio_save_key", {{"apiOrigin", cloud.base_url()}, {"apiKey", key}}));
}

json::Value submit(CloudDesktop& d) {
  return reply_of(d.call("cloud_studio_submit", {{"mode", "images"}, {"modelTitle", "M"}, {"modelCode", "m1"},
                                              {"channelCode", ""}, {"params", json::Value::object()}, {"prompt", "猫"}}));
}

json::Value job_of(CloudDesktop& d, const std::string& id) {
  for (const auto& j : reply_of(d.call("cloud_studio_jobs")))
    if (j["id"] == id) return j;
  return json::Value();
}

// Every case's files live on the small disk: the data folder and the
// filler that fills it.
class CloudFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.mounted) GTEST_SKIP() << disk.why;
  }
  void TearDown() override { platform::set_default_secret_protector(nullptr); }
  // Runs `body` with a fresh folder on the small disk, as root and then as
  // an unprivileged user.
  void run(const std::function<void(const fs::path& tmp)>& body) {
    testkit::run_also_unprivileged([&] {
      testkit::ScopedEnv tmpdir("TMPDIR", disk.point.path().string());
      testkit::TempDir tmp;
      body(tmp.path());
    });
  }
  testkit::SmallDisk disk;
};

TEST_F(CloudFullDisk, SettingsThatCannotBeWrittenAreNotAnsweredAsSaved) {
  run([](const fs::path& tmp) {
    fakes::FakeCloud cloud;
    cloud.accept_key(kFirstKey, 10);
    cloud.accept_key(kSecondKey, 20);
    const fs::path data = tmp / "data";
    {
      CloudDesktop d(data);
      ASSERT_EQ(save_key(d, cloud, kFirstKey)["authorized"], true);
      testkit::fill_disk(tmp / "filler");

      // A second key is not taken: the first stays in use and the owner
      // reads why, the file system's words after the Chinese.
      json::Value second = save_key(d, cloud, kSecondKey);
      EXPECT_EQ(second["authorized"], false);
      EXPECT_THAT(second["message"].get<std::string>(), StartsWith("开发者 Key 未能保存：无法保存云端连接密钥。" + kDiskFull));
      EXPECT_THAT(second["message"].get<std::string>(), HasSubstr(std::strerror(ENOSPC)));
      EXPECT_EQ(reply_of(d.call("cloud_studio_status"))["masked_key"], "sk-fir...cdef");
      EXPECT_THAT(d.call("save_cloud_connection", {{"baseUrl", "https://other.example"}}),
                  StartsWith("无法保存云端连接配置。" + kDiskFull));
      EXPECT_EQ(reply_of(d.call("get_cloud_connection"))["baseUrl"], cloud.base_url());

      // Signing out needs no room: the old record does not come back.
      EXPECT_EQ(reply_of(d.call("cloud_studio_logout"))["message"], "已退出云端账号");
    }
    auto again = load_cloud_studio_state(data / "cloud-studio");
    EXPECT_EQ(again->auth->value.api_key, "");
    EXPECT_EQ(again->auth->value.user_token, "");
    CloudDesktop restarted(data);
    EXPECT_EQ(reply_of(restarted.call("cloud_studio_status"))["authorized"], false);
    // The saved connection was never replaced: it still holds the first key.
    EXPECT_EQ(wire::load_cloud_connection(data / "agent-state")->key.view(), kFirstKey);
  });
}

TEST_F(CloudFullDisk, APaidTaskIsSentOnlyOnceItCanBeRecorded) {
  run([](const fs::path& tmp) {
    fakes::FakeCloud cloud;
    cloud.accept_key(kFirstKey, 10);
    cloud.set_task_script({"processing"});
    const fs::path data = tmp / "data";
    CloudDesktop d(data);
    ASSERT_EQ(save_key(d, cloud, kFirstKey)["authorized"], true);
    testkit::fill_disk(tmp / "filler");
    std::string refused = d.call("cloud_studio_submit", {{"mode", "images"}, {"modelTitle", "M"}, {"modelCode", "m1"},
                                                         {"channelCode", ""}, {"params", json::Value::object()}, {"prompt", ""}});
    EXPECT_THAT(refused, StartsWith("云端任务未提交：云端任务记录未能保存：" + kDiskFull));
    EXPECT_TRUE(cloud.submitted().empty()) << "the cloud was asked";
    EXPECT_EQ(reply_of(d.call("cloud_studio_jobs")), json::Value::array());

    // With room again the task goes, and the next start finds it.
    fs::remove(tmp / "filler");
    json::Value job = submit(d);
    EXPECT_EQ(cloud.submitted().size(), 1u);
    auto stored = load_cloud_studio_state(data / "cloud-studio");
    ASSERT_EQ(stored->jobs->value.size(), 1u);
    EXPECT_EQ(stored->jobs->value[0].id, job["id"]);
    EXPECT_EQ(stored->jobs->value[0].task_id, "t-1");
    EXPECT_EQ(stored->jobs->value[0].status, "queued");
  });
}

TEST_F(CloudFullDisk, AResultWithoutRoomIsFetchedAgainAtTheNextStart) {
  run([](const fs::path& tmp) {
    fakes::FakeCloud cloud;
    cloud.accept_key(kFirstKey, 10);
    cloud.add_file("/files/r1.png", image::testing::png_image(3, 2), "image/png");
    cloud.set_task_results({cloud.base_url() + "/files/r1.png"});
    cloud.set_task_script({"processing"});
    const fs::path data = tmp / "data";
    std::string id;
    {
      CloudDesktop d(data);
      ASSERT_EQ(save_key(d, cloud, kFirstKey)["authorized"], true);
      id = submit(d)["id"];
      ASSERT_TRUE(eventually([&] { return cloud.polls("t-1") >= 1; }));
      testkit::fill_disk(tmp / "filler");
      cloud.set_task_script({"success"});

      // The job waits for room, saying so, instead of failing.
      ASSERT_TRUE(eventually([&] { return job_of(d, id)["message"].get<std::string>().starts_with("磁盘空间已满"); }))
          << job_of(d, id).dump();
      json::Value waiting = job_of(d, id);
      EXPECT_EQ(waiting["status"], "downloading");
      EXPECT_THAT(waiting["message"].get<std::string>(), HasSubstr(std::strerror(ENOSPC)));
      EXPECT_TRUE(waiting["outputs"].empty());

      // Room again: the next change of the list writes the waiting job as
      // it stands.
      fs::remove(tmp / "filler");
      submit(d);
    }
    CloudDesktop restarted(data);
    ASSERT_TRUE(eventually([&] { return job_of(restarted, id)["status"] == "done"; })) << job_of(restarted, id).dump();
    EXPECT_EQ(testkit::read_file(data / "cloud-studio" / "assets" / (id + "_01.png")), image::testing::png_image(3, 2));
  });
}

}  // namespace
}  // namespace tessarix::desktop::cloud_testing
