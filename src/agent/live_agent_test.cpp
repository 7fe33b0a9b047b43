// The desktop's commands against the real worker program and the fakes.
#include <gtest/gtest.h>

#include <thread>

#include "core/util/time.h"
#include "platform/system/system.h"
#include "src/agent/commands.h"
#include "src/agent/desktop_agent.h"
#include "tests/fakes/fake_comfy.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop_agent {
namespace {

namespace fsys = std::filesystem;

// Polls f every 100 ms and returns at its first true, or false once the limit has passed. The
// steady clock keeps wall-clock changes out of the wait. The limit is checked only between calls,
// so a slow f can overrun it, and a zero limit returns false without calling f.
template <class F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Walks one device through its whole life in order: bind, register, share, pause, diagnose, stop.
// Each step relies on the files and the worker process left by the one before.
TEST(LiveWorker, BindRegisterShareStop) {
  auto program = testkit::built_program("tessarix-agent");
  if (program.empty()) GTEST_SKIP() << "tessarix-agent is not built";
  fakes::FakePlatform platform;
  fakes::FakeComfy comfy;
  testkit::TempDir dir;
  // Sixty-four hex digits, the exact form bind_device() demands of a ticket. The fake platform is
  // given the same one, so that the worker can register with it.
  const std::string ticket(64, 'a');
  platform.set_tenant("42");
  platform.add_ticket(ticket);
  // An hour ahead, so the ticket is still unexpired when the reply is checked and when the worker
  // uses it.
  auto expires = util::unix_seconds(std::chrono::system_clock::now()) + 3600;
  // The reply repeats the addresses of the two fakes, because bind_device() refuses a reply whose
  // addresses differ from the ones it was called with.
  platform.server().route("POST", "/api/v1/idle-compute/desktop/binding",
                          testkit::Reply::json(200, R"({"code":1,"data":{"base_url":")" + platform.base_url() +
                                                        R"(","tenant_id":"42","ticket":")" + ticket +
                                                        R"(","comfy_url":")" + comfy.base_url() +
                                                        R"(","expires_at":)" + std::to_string(expires) + "}}"));
  AgentOptions o;
  o.state_dir = dir.path();
  o.program = program;
  DesktopAgent agent(o);

  // The application is given as "+7"; the body checked below must carry it as the plain number 7.
  auto bound = commands::bind_device(agent, platform.base_url(), "dev-key", "+7", comfy.base_url());
  ASSERT_TRUE(bound.ok()) << bound.error().chain();
  EXPECT_TRUE((*bound)["running"].get<bool>());
  EXPECT_FALSE((*bound)["sharing"].get<bool>()) << "a first binding starts with sharing off";
  auto body = platform.server().requests_to("/api/v1/idle-compute/desktop/binding").at(0).body;
  // The system the worker reports too.
  const auto id = platform::platform_identity();
  // The body is compared as text, so the order of the keys and the unquoted application id are
  // checked too.
  EXPECT_EQ(body, R"({"application_id":7,"arch":")" + std::string(id.arch) + R"(","comfy_url":")" + comfy.base_url() +
                      R"(","os":")" + std::string(id.os) + R"("})");

  // Registration happens in the worker process after bind_device() has returned, so it has to be
  // waited for.
  ASSERT_TRUE(eventually([&] { return agent.status().value().bound; })) << "the worker registers";
  // One device, one system: the worker's registration names the same.
  auto reg = platform.registrations().at(0);
  EXPECT_EQ(reg["os"], std::string(id.os));
  EXPECT_EQ(reg["arch"], std::string(id.arch));
  ASSERT_TRUE(eventually([&] { return agent.status().value().state == "paused"; }));
  EXPECT_EQ((*commands::set_sharing(agent, true))["sharing"], true);
  // The switch answers at once, but the state follows only when the worker has noticed and
  // reported, hence the polling.
  ASSERT_TRUE(eventually([&] { return agent.status().value().state != "paused"; }));
  EXPECT_EQ((*commands::set_sharing(agent, false))["sharing"], false);

  auto queue = commands::get_comfy_queue(agent);
  EXPECT_EQ((*queue)["reachable"], true);

  auto diagnostics = commands::run_diagnostics(agent, std::nullopt);
  ASSERT_TRUE(diagnostics.ok());
  EXPECT_TRUE((*diagnostics)["hardware"].is_object()) << diagnostics->dump();
  EXPECT_TRUE(fsys::exists(dir / "hardware-diagnostics.json"));

  // Stopping comes before the logs are read, so that agent_stopped can be among them.
  auto stopped = commands::stop_agent(agent);
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_EQ((*stopped)["running"], false);
  EXPECT_FALSE(fsys::exists(dir / "desktop-run"));
  auto logs = commands::get_runtime_logs(agent)->dump();
  // Written before the worker had an installation id, so kept but not shown.
  EXPECT_NE(testkit::read_file(dir / "desktop-runtime-logs.json").find("device_bind_requested"), std::string::npos);
  for (const char* event : {"sharing_enabled", "sharing_paused", "diagnostics_passed",
                            "agent_stopped"}) {
    EXPECT_NE(logs.find(event), std::string::npos) << event;
  }
}

}  // namespace
}  // namespace tessarix::desktop_agent
