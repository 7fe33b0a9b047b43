// The desktop's supervisor driving the real tessarix-agent against the fake
// platform and the fake ComfyUI: binding through the platform's own binding
// route, registration, sharing and jobs.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/util/test_switches.h"
#include "src/agent/commands.h"
#include "src/agent/desktop_agent.h"
#include "tests/fakes/fake_comfy.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::supervision {

using namespace std::chrono_literals;
using desktop_agent::AgentOptions;
using desktop_agent::DesktopAgent;
using fakes::FakeComfy;
using fakes::FakePlatform;

inline constexpr const char* kDeveloperKey = "dev-key-1";
inline constexpr const char* kTenant = "42";

class SupervisedWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The worker protects its token with the user's key and the desktop
    // opens it with the same key: both find it through this folder. One
    // folder for the whole process, as the key path is resolved once.
    static testkit::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ::setenv("TESSARIX_AGENT_TICK_MS", "50", 1);
    // The supervisor then starts its worker for automation, as the desktop
    // started for tests does.
    util::enable_test_switches();
  }

  void SetUp() override {
    program = testkit::built_program("tessarix-agent");
    ASSERT_FALSE(program.empty()) << "tessarix-agent is not built";
    platform.set_tenant(kTenant);
    platform.add_developer_key(kDeveloperKey);
    platform.set_probe(FakePlatform::probe("rev-1", "9", {"SaveImage"}));
    // The desktop lays out its data folder, this one included, at start-up.
    std::filesystem::create_directories(state_dir());
    agent = make_agent();
  }

  void TearDown() override {
    if (agent) agent->stop_on_exit();
  }

  std::unique_ptr<DesktopAgent> make_agent(std::shared_ptr<const http::Client> platform_client = nullptr,
                                          std::chrono::milliseconds stop_deadline = 8s) {
    AgentOptions o;
    o.platform_client = std::move(platform_client);
    o.state_dir = state_dir();
    o.program = program;
    o.stop_deadline = stop_deadline;
    o.stop_poll = 50ms;
    o.monitor_timing.retry_pause = 200ms;
    return std::make_unique<DesktopAgent>(o);
  }

  std::filesystem::path state_dir() const { return dir / "agent-state"; }

  // Binds through the platform's binding route and waits for the worker
  // to register; sharing stays off, as after every first binding.
  void bind_and_register() {
    auto bound = desktop_agent::commands::bind_device(*agent, platform.base_url(), kDeveloperKey,
                                                      std::to_string(FakePlatform::kApplicationId), comfy.base_url());
    ASSERT_TRUE(bound.ok()) << bound.error().chain();
    auto slugs = desktop_agent::commands::set_claimable_workflows(*agent, {"txt2img"});
    ASSERT_TRUE(slugs.ok()) << slugs.error().chain();
    ASSERT_TRUE(eventually([&] {
      auto s = agent->status();
      return s.ok() && s->bound && s->state == "paused";
    })) << "the worker registers";
  }

  // Sharing on, and the platform has accepted the device's probe.
  void share() {
    auto shared = desktop_agent::commands::set_sharing(*agent, true);
    ASSERT_TRUE(shared.ok()) << shared.error().chain();
    ASSERT_TRUE(eventually([&] {
      auto s = agent->status();
      return s.ok() && s->state == "ready";
    })) << "the worker becomes ready";
  }

  // The phase of the worker's attempt as state.json has it; empty for none.
  std::string disk_phase() {
    auto state = desktop_agent::read_state_json(state_dir() / "state.json");
    if (!state.ok() || !*state || !(*state)->active) return "";
    return (*state)->active->phase;
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s,
                         std::chrono::milliseconds every = 50ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(every);
    }
    return done();
  }

  testkit::TempDir dir;
  std::filesystem::path program;
  FakePlatform platform;
  FakeComfy comfy;
  std::unique_ptr<DesktopAgent> agent;
};

}  // namespace tessarix::supervision
