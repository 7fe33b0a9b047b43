/*
 * Runs the two update commands as the router would, against a fake application and a fake
 * platform, and checks replies, events, installer arguments and the exit request. `SetUp` fixes
 * the executable path and registers the worker supervisor but no updater, so a test can see the
 * refusal before it registers one. `call` takes the inputs through the command's row first, which
 * is why a wrongly typed input fails before any handler runs.
 */
#include "src/shell/updates.h"

#include <gtest/gtest.h>

#include "core/util/sha256.h"
#include "core/version.h"
#include "platform/paths/paths.h"
#include "tests/desktop_doubles/fake_app.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop {
namespace {
namespace fs = std::filesystem;
namespace pd = platform::desktop;
using fakes::FakePlatform;
using OV = json::OrderedValue;

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    program = dir / "install" / "tessarix";
    // The install directory follows from this path: the installer test expects `/D=` followed by
    // its parent, `install` under the temp directory.
    platform::set_executable_path_override(program);
    desktop_agent::AgentOptions o;
    o.state_dir = dir / "data" / "agent-state";
    fs::create_directories(o.state_dir);
    app.states().manage(std::make_shared<DesktopAgent>(o));
  }
  // The override is global to the process and would otherwise carry over into the next test.
  void TearDown() override { platform::set_executable_path_override(std::nullopt); }

  // The command as the router runs it: inputs taken from its row, then its handler.
  Result<OV> call(const std::string& name, json::Value args) {
    pd::Invoke inv{name, std::move(args), std::nullopt, "main", nullptr};
    const CommandSpec* spec = find_command(name);
    if (!spec) return Error("no command " + name);
    // Refused inputs return here as the command's error, so the handler is not reached.
    TX_ASSIGN_OR_RETURN(Args a, take_inputs(app, inv, *spec));
    HandlerTable handlers;
    register_handlers(handlers);
    CommandCall c{app, inv, a};
    return (*handlers.find(name))(c);
  }

  std::vector<json::Value> update_events() {
    // The payloads are copied under the fake's lock, so callers can look at them without holding
    // it.
    std::lock_guard lock(app.mu);
    std::vector<json::Value> out;
    for (const auto& [name, payload] : app.events)
      if (name == "app-update://state") out.push_back(payload);
    return out;
  }

  // Declared first and so destroyed last: the directory outlives the application and the states
  // that keep files in it.
  testkit::TempDir dir;
  fs::path program;
  FakeApp app;
  FakePlatform platform;
};

TEST_F(UpdateCommands, CheckAnswersTheRecordInItsOwnOrder) {
  platform.set_latest_release(FakePlatform::release_record("0.2.0", "https://dl.example/s.exe", "ab", 5));
  auto r = call("check_app_update", {{"baseUrl", platform.base_url() + "/"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // `source_configured` comes last because the handler adds it after the record's own keys are
  // laid down.
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"has_update", "current_version", "latest_version", "update_mode",
                                            "min_supported_version", "release_notes", "download_url", "sha256",
                                            "bytes", "published_at", "source_configured"}));
  EXPECT_EQ((*r)["source_configured"], true);
  EXPECT_EQ((*r)["current_version"], kAppVersion);
  EXPECT_EQ((*r)["latest_version"], "0.2.0");

  // No address given, and none known: no update, and nothing asked.
  auto none = call("check_app_update", {{"baseUrl", nullptr}});
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_EQ((*none)["has_update"], false);
  EXPECT_EQ((*none)["source_configured"], false);
  EXPECT_EQ(platform.release_queries().size(), 1u);
}

TEST_F(UpdateCommands, InstallRunsTheTaskWithTheApplicationsStates) {
  // Start-up registers the updater; without it the command does nothing.
  auto missing = call("download_and_install_update",
                      {{"downloadUrl", platform.installer_url()}, {"sha256", "x"}, {"version", "1"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "state not managed for field `updater` on command `download_and_install_update`");
  // The handler looks the updater up before it starts the task, so no stage was sent.
  EXPECT_TRUE(update_events().empty());

  app.states().manage(std::make_shared<AppUpdater>(dir / "data" / "updates"));
  // The 1 is an integer, and inputs are not converted: it is refused rather than read as true.
  auto typed = call("download_and_install_update",
                    {{"downloadUrl", platform.installer_url()}, {"sha256", "x"}, {"version", "1"}, {"forceNow", 1}});
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().text(),
            "命令参数无效：invalid args `forceNow` for command `download_and_install_update`: invalid type: integer, expected a boolean");

  // The fake installer writes its arguments to `args`; the digest sent below is of these same
  // bytes, so the check passes.
  const std::string installer = FakePlatform::recording_installer(dir / "args");
  platform.set_installer(installer);
  auto r = call("download_and_install_update", {{"downloadUrl", platform.installer_url()},
                                                {"sha256", util::sha256_hex(installer)},
                                                {"version", "0.2.0"},
                                                {"forceNow", nullptr}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The installer may still be writing when the command returns, hence the wait.
  ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(dir / "args"); }, std::chrono::seconds(5)));
  EXPECT_EQ(testkit::read_file(dir / "args"), "/S\n/D=" + program.parent_path().string() + "\n");
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});

  auto events = update_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (json::Value{{"stage", "downloading"},
                                         {"downloaded", 0},
                                         {"total", 0},
                                         {"percent", 0},
                                         {"message", "正在连接下载服务器..."}}));
  EXPECT_EQ(events.back()["stage"], "installing");
  for (const auto& e : events) EXPECT_NE(e["stage"], "draining") << "forceNow null is false, and the machine is idle";
  // The page gets the keys in the record's own order, not sorted.
  std::lock_guard lock(app.mu);
  // Comparing parsed values does not show key order, so the first event's written text is compared
  // as well.
  for (const auto& [name, text] : app.written_events)
    if (name == "app-update://state") {
      EXPECT_EQ(text, R"({"stage":"downloading","downloaded":0,"total":0,"percent":0,"message":"正在连接下载服务器..."})");
      break;
    }
}

}  // namespace
}  // namespace tessarix::desktop
