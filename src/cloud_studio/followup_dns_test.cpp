// Result downloads against a hostile name server (the preloaded resolver
// shim): a name that answers public first and loopback after reaches
// nothing inside, and names that never answer hold up only their own jobs.
#include "src/cloud_studio/followup.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/testkit/counting_listener.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::cloud_studio {
namespace {
using namespace std::chrono_literals;
using testkit::FakeHttpServer;
using testkit::Reply;

// Gives each test its own job state in a temporary folder and a fake cloud that answers any GET
// with a balance, because a finished download ends with a balance request. `state` is built from
// `tmp`, so `tmp` must stay declared first.
class HostileDns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The symbol is found only when the shim is loaded. Without it the test names would go to the
    // system's resolver, and the results would prove nothing.
    ASSERT_NE(dlsym(RTLD_DEFAULT, "tessarix_resolver_shim"), nullptr) << "run with the resolver shim preloaded";
    cloud.route("GET", testkit::Match::prefix("/"), Reply::json(200, R"({"code":1,"data":{"points":1}})"));
  }
  void add_job(const std::string& id) {
    CloudJob j;
    j.id = id;
    // Not an ended status, so update_live_job() accepts changes to the job.
    j.status = "downloading";
    ASSERT_TRUE(upsert_cloud_job(*state, j).ok());
  }
  std::string status(const std::string& id) { return find_cloud_job(*state, id)->status; }
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds passes whatever the
    // limit.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  testkit::TempDir tmp;
  std::shared_ptr<CloudStudioState> state = load_cloud_studio_state(tmp / "cloud-studio");
  FakeHttpServer cloud;
};

TEST_F(HostileDns, ALinkWhoseNameTurnsToLoopbackReachesNothingInside) {
  testkit::CountingListener inside("127.0.0.2");
  ASSERT_NE(inside.port(), 0);
  const std::string link = "https://rebind.test:" + std::to_string(inside.port()) + "/r.png";
  add_job("r");
  FollowUpOptions o;
  o.download_timeout = 3s;
  CloudFollowUps f(state, nullptr, o);
  f.download(cloud.base_url(), platform::SecretString("k"), "r", "images", {link}, std::nullopt);
  // Waits for the whole follow-up, balance request included, so no late connection can slip in
  // after the count is read.
  ASSERT_TRUE(eventually([&] { return f.following() == 0; }, 10s));
  EXPECT_EQ(inside.connections(), 0u);
  auto job = find_cloud_job(*state, "r");
  EXPECT_EQ(job->status, "failed");
  // The link has no query, so the redacted form in the message equals the whole link.
  EXPECT_EQ(job->message, "云端成品链接不是公网 HTTPS 地址，已拒绝下载：" + link);
}

TEST_F(HostileDns, NamesThatNeverAnswerHoldUpOnlyTheirOwnJobs) {
  FakeHttpServer files;
  // These bytes are no real image: the job must reach "done" without dimensions.
  files.route("GET", "/r.png", Reply::bytes(200, "png-bytes", "image/png"));
  FollowUpOptions o;
  o.allow_loopback_media = true;
  // Far longer than the 3 s allowed below, so the silent jobs cannot have left "downloading"
  // through their own time-out when they are checked.
  o.download_timeout = 60s;
  CloudFollowUps f(state, nullptr, o);
  for (int i = 0; i < 3; ++i) {
    std::string id = "silent-" + std::to_string(i);
    add_job(id);
    f.download(cloud.base_url(), platform::SecretString("k"), id, "images",
               {"https://silent" + std::to_string(i) + ".test/r.png"}, std::nullopt);
  }
  add_job("normal");
  auto began = std::chrono::steady_clock::now();
  f.download(cloud.base_url(), platform::SecretString("k"), "normal", "images", {files.base_url() + "/r.png"},
             std::nullopt);
  EXPECT_TRUE(eventually([&] { return status("normal") == "done"; }, 3s)) << status("normal");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status("silent-" + std::to_string(i)), "downloading");

  // Nor does a lookup still under way hold up the end.
  auto stopping = std::chrono::steady_clock::now();
  // The three silent transfers are still open here, so this measures how fast they are cut.
  f.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

}  // namespace
}  // namespace tessarix::cloud_studio
