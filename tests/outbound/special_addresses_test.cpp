// Every fetch that takes an address from someone else (a cloud result, a
// job's media, a benchmark asset, the platform's and the release server's
// redirects, a reference image) against a name server that answers
// special-use addresses: not one connection leaves for any of them, with a
// proxy named by the environment or without.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent/engine.h"
#include "src/agent/desktop_agent.h"
#include "src/benchmark/assets.h"
#include "src/benchmark/platform_calls.h"
#include "src/cloud_studio/followup.h"
#include "src/cloud_studio/job_list.h"
#include "src/local_api/media/reference_media.h"
#include "src/updater/update_check.h"
#include "src/updater/update_task.h"
#include "tests/testkit/counting_listener.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/scoped_env.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Reply;

// The names the preloaded resolver answers with these addresses, IPv6
// written with "x" for ":".
constexpr const char* kSpecialUse[] = {
    "10.255.255.1",      // private
    "172.16.0.1",        // private
    "192.168.1.1",       // private
    "100.64.0.1",        // shared (carrier-grade NAT)
    "169.254.169.254",   // link-local, cloud metadata
    "0.0.0.1",           // this network
    "192.0.0.1",         // IETF protocol assignments
    "198.18.0.1",        // benchmarking
    "198.51.100.1",      // documentation
    "224.0.0.1",         // multicast
    "64xff9bxxa00x1",    // NAT64 of 10.0.0.1
    "2002xa00x1xx1",     // 6to4 of 10.0.0.1
    "xxa00x1",           // IPv4-compatible 10.0.0.1
    "xxffffxa00x1",      // IPv4-mapped 10.0.0.1
    "2001xdb8xx1",       // documentation
    "fd00xx1",           // unique local
    "fe80xx1",           // link-local
};

unsigned long outside_connects() {
  auto* count = static_cast<std::atomic<unsigned long>*>(dlsym(RTLD_DEFAULT, "tessarix_outside_connects"));
  return count ? count->load() : 0;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SpecialUseAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(dlsym(RTLD_DEFAULT, "tessarix_resolver_shim"), nullptr) << "run with the resolver shim preloaded";
    ASSERT_NE(proxy.port(), 0);
    cloud.route("GET", testkit::Match::prefix("/"), Reply::json(200, R"({"code":1,"data":{"points":1}})"));
    desktop_agent::AgentOptions o;
    o.state_dir = tmp / "agent-state";
    fs::create_directories(o.state_dir);
    agent = std::make_unique<desktop_agent::DesktopAgent>(o);
  }

  // Each fetch of `link`: what it ended with, "fetched" when it got it.
  using Fetch = std::function<std::string(const std::string& link)>;

  std::string cloud_result(const std::string& link) {
    static int n = 0;
    const std::string id = "job-" + std::to_string(++n);
    cloud_studio::CloudJob j;
    j.id = id;
    j.status = "downloading";
    if (!cloud_studio::upsert_cloud_job(*state, j).ok()) return "no job";
    cloud_studio::FollowUpOptions o;
    o.download_timeout = 3s;
    cloud_studio::CloudFollowUps f(state, nullptr, o);
    f.download(cloud.base_url(), platform::SecretString("k"), id, "images", {link}, std::nullopt);
    if (!eventually([&] { return f.following() == 0; }, 10s)) return "still following";
    auto job = cloud_studio::find_cloud_job(*state, id);
    return job->status == "done" ? "fetched" : job->message;
  }

  // The platform or release server at `redirector` sends every request to `link`.
  void redirect_to(const std::string& link) {
    redirector.route("GET", testkit::Match::prefix("/"), Reply::empty(302).header("Location", link));
  }

  testkit::TempDir tmp;
  // A proxy the environment names for every scheme; nothing may use it.
  testkit::CountingListener proxy{"127.0.0.1"};
  testkit::ScopedEnv https_proxy{"https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())};
  testkit::ScopedEnv https_proxy_upper{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())};
  testkit::ScopedEnv http_proxy{"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())};
  testkit::ScopedEnv no_proxy{"NO_PROXY", nullptr};
  testkit::FakeHttpServer cloud, redirector;
  std::shared_ptr<cloud_studio::CloudStudioState> state = cloud_studio::load_cloud_studio_state(tmp / "cloud-studio");
  std::unique_ptr<desktop_agent::DesktopAgent> agent;
};

TEST_F(SpecialUseAddresses, NoFetchOfAnOutsideLinkConnectsToAny) {
  auto failed = [](const auto& r) { return r.ok() ? std::string("fetched") : r.error().chain(); };
  const std::pair<const char*, Fetch> fetches[] = {
      {"cloud result", [&](const std::string& link) { return cloud_result(link); }},
      {"worker media", [&](const std::string& link) { return failed(agent::download_job_media(nullptr, link, false)); }},
      {"benchmark asset",
       [&](const std::string& link) {
         auto client = benchmark::benchmark_http_client(10);
         if (!client.ok()) return client.error().chain();
         return failed(benchmark::download_benchmark_asset(tmp / "assets", "img", "png", json::Value::array({link}),
                                                           *client, false));
       }},
      {"benchmark platform redirect",
       [&](const std::string& link) {
         redirect_to(link);
         benchmark::CallContext c;
         c.api_origin = redirector.base_url();
         c.sources.state_dir = tmp / "agent-state";
         return failed(benchmark::benchmark_fetch_cases(c));
       }},
      {"update check redirect",
       [&](const std::string& link) {
         redirect_to(link);
         return failed(updater::fetch_app_update_info(redirector.base_url(), *agent));
       }},
      {"installer redirect",
       [&](const std::string& link) {
         redirect_to(link);
         updater::AppUpdater updater(tmp / "updates");
         updater::UpdateServices services;
         services.emit = [](const updater::AppUpdateState&) {};
         services.agent = agent.get();
         Status s = updater::run_update_task(updater, services,
                                             {redirector.base_url() + "/setup.exe", std::string(64, 'a'), "1.2.0"});
         return s.ok() ? std::string("fetched") : s.error().chain();
       }},
      {"reference image",
       [&](const std::string& link) {
         auto r = local_api::fetch_reference_media(link);
         return r.ok() ? std::string("fetched") : r.issue().message;
       }},
  };
  for (const char* address : kSpecialUse) {
    const std::string link = std::string("https://at-") + address + ".test/r.png";
    for (const auto& [name, fetch] : fetches) {
      const unsigned long before = outside_connects();
      const std::string outcome = fetch(link);
      EXPECT_NE(outcome, "fetched") << name << ", " << address;
      EXPECT_EQ(outside_connects() - before, 0u) << name << " connected to " << address << ": " << outcome;
    }
  }
  EXPECT_EQ(proxy.connections(), 0u);
}

}  // namespace
}  // namespace tessarix
