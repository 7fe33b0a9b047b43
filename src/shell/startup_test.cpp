/*
 * Checks the start-up steps on real files in temporary folders, with test doubles for the window
 * and the application. The small steps are called directly: monitor fitting, the download hosts,
 * the updates folder, the worker's autostart and the choice of cloud jobs to resume. setup_app
 * then runs as a whole in a scratch installation, through success, a second launch, damaged
 * records, chosen data folders and a late failure. The download hosts and the platform paths are
 * overridden for the whole process, so those tests put them back; the automation switches are
 * probed in child processes instead.
 */
#include "src/shell/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "core/util/clock.h"
#include "core/util/time.h"
#include "platform/paths/paths.h"
#include "src/agent/runtime_log.h"
#include "src/cloud_studio/followup.h"
#include "src/cloud_studio/job_commands.h"
#include "src/local_api/media/reference_media.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/workflows/lipsync_import.h"
#include "tests/desktop_doubles/fake_app.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop {
namespace {
namespace fs = std::filesystem;
namespace pd = platform::desktop;
using testkit::write_file;

// The switches tests set reach nothing in a program started normally: each
// probe runs in a fresh copy of this test program, as the desktop starts.
TEST(TestSwitches, CountOnlyInAProgramStartedForAutomation) {
  // The threadsafe style runs the test program again for each EXPECT_EXIT, so the variables and
  // switches set in one probe reach neither the next probe nor the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string digest(64, 'e');
  // Answers through the exit code, one bit per switch: 1 for loopback media, 2 for the reference
  // test peer, 4 for the lipsync digest, 8 for --automation passed on to the worker. All three
  // variables are set in every run, so 15 against 0 depends on the arguments alone.
  auto probe = [&](std::vector<std::string> args) {
    ::setenv("TESSARIX_CLOUD_ALLOW_LOOPBACK_MEDIA", "1", 1);
    ::setenv("TESSARIX_MEDIA_TEST_HTTPS", "8443:/tmp/ca.pem", 1);
    ::setenv("TESSARIX_LIPSYNC_TEST_DIGESTS", digest.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    (void)parse_launch(static_cast<int>(argv.size()), argv.data());
    testkit::TempDir dir;
    desktop_agent::AgentOptions o;
    o.state_dir = dir.path();
    o.program = "/bin/true";
    desktop_agent::DesktopAgent agent(o);
    auto command = agent.build_agent_command("run");
    int honoured = 0;
    if (cloud_studio::follow_up_options_from_env().allow_loopback_media) honoured |= 1;
    if (local_api::reference_test_peer()) honoured |= 2;
    if (studio::is_lipsync_package_digest(digest)) honoured |= 4;
    if (command.ok() && std::find(command->args.begin(), command->args.end(), "--automation") != command->args.end())
      honoured |= 8;
    std::fflush(nullptr);
    std::_Exit(honoured);
  };
  EXPECT_EXIT(probe({"tessarix"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(probe({"tessarix", "--data-dir", "/tmp/x"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(probe({"tessarix", "--automation"}), ::testing::ExitedWithCode(15), "");
}

// The rows reach the shares, the limits, the margins and the floors. 1366x768 keeps its width
// share, 0.86 * 1366 = 1174.76, while its height share 675.84 rises to 720 and is cut to 768 - 64
// = 704. At scale 1.5, 2560x1440 becomes 1706.67x960 before the shares are taken. Scale 0.8 counts
// as 1, and 800x500 ends at the floor of 960x640.
TEST(FitToMonitor, SizesForCommonMonitors) {
  struct Case {
    pd::Monitor m;
    double w, h;
  } cases[] = {
      {{1920, 1080, 1.0}, 1480, 940},     {{1366, 768, 1.0}, 1174.76, 704},
      {{1280, 720, 1.0}, 1100.8, 656},    {{1024, 600, 1.0}, 976, 640},
      {{2560, 1440, 1.5}, 1467.73, 844.8}, {{1920, 1080, 0.8}, 1480, 940},
      {{800, 500, 1.0}, 960, 640},
  };
  for (const auto& c : cases) {
    auto s = fit_to_monitor(c.m);
    EXPECT_NEAR(s.width, c.w, 0.01) << c.m.width << "x" << c.m.height;
    EXPECT_NEAR(s.height, c.h, 0.01) << c.m.width << "x" << c.m.height;
  }
}

TEST(FitMainWindow, KeepsTheEntrySizeWithoutAMonitor) {
  FakeWindow w("main");
  w.width = 1380;
  fit_main_window(w);
  EXPECT_EQ(w.width, 1380);
  EXPECT_FALSE(w.centered);
  w.monitor = pd::Monitor{1920, 1080, 1.0};
  fit_main_window(w);
  EXPECT_EQ(w.width, 1480);
  EXPECT_TRUE(w.centered);
}

// The deployment's download hosts: a key given replaces its built-in value,
// an unusable file changes nothing.
TEST(DownloadEndpointsFile, ReplacesOnlyTheHostsItNames) {
  testkit::TempDir dir;
  fs::path file = dir / "download-endpoints.json";
  // The override lasts for the whole process; a destructor clears it even when an ASSERT leaves
  // the test early.
  struct Restore {
    ~Restore() { studio::set_download_endpoints_override(std::nullopt); }
  } restore;
  const studio::DownloadEndpoints built_in;
  EXPECT_TRUE(apply_download_endpoints_file(file).ok());
  EXPECT_EQ(studio::download_endpoints().hugging_face_origin, built_in.hugging_face_origin);

  write_file(file, R"({"hugging_face_origin":"http://127.0.0.1:9","extra_model_origins":["http://127.0.0.1:9"],"x":1})");
  ASSERT_TRUE(apply_download_endpoints_file(file).ok());
  auto e = studio::download_endpoints();
  EXPECT_EQ(e.hugging_face_origin, "http://127.0.0.1:9");
  EXPECT_EQ(e.extra_model_origins, std::vector<std::string>{"http://127.0.0.1:9"});
  EXPECT_EQ(e.hugging_face_mirror, built_in.hugging_face_mirror);
  EXPECT_EQ(e.model_hosts, built_in.model_hosts);

  // A list, a number for a string, a repeated key, cut-off JSON and null are each refused. The
  // override from the good file must survive each one, which shows that nothing is set before the
  // file has parsed.
  for (const char* bad : {R"(["http://127.0.0.1:8"])", R"({"hugging_face_origin":8})",
                          R"({"hugging_face_origin":"a","hugging_face_origin":"b"})", "{", "null"}) {
    write_file(file, bad);
    auto r = apply_download_endpoints_file(file);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "无法读取下载地址配置 " + file.string()) << bad;
    EXPECT_EQ(studio::download_endpoints().hugging_face_origin, "http://127.0.0.1:9") << bad;
  }
}

TEST(CleanUpdatesDir, KeepsTheFlagAndFolders) {
  testkit::TempDir dir;
  write_file(dir / "updates" / "setup-0.1.48.exe", "x");
  write_file(dir / "updates" / "restore-sharing.flag", "1");
  write_file(dir / "updates" / "sub" / "f", "x");
  clean_updates_dir(dir / "updates");
  EXPECT_FALSE(fs::exists(dir / "updates" / "setup-0.1.48.exe"));
  EXPECT_TRUE(fs::exists(dir / "updates" / "restore-sharing.flag"));
  EXPECT_TRUE(fs::exists(dir / "updates" / "sub" / "f"));
  clean_updates_dir(dir / "fresh");
  EXPECT_TRUE(fs::is_directory(dir / "fresh"));
}

// Gives each test an agent with an empty state folder and no worker program, so it starts out
// unbound. log() gives an empty string while no log file exists, which lets a test assert that
// nothing was logged.
class WorkerStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "agent-state");
    desktop_agent::AgentOptions o;
    o.state_dir = dir / "agent-state";
    agent = std::make_shared<DesktopAgent>(std::move(o));
  }
  std::string log() {
    fs::path f = dir / "agent-state" / "desktop-runtime-logs.json";
    return fs::exists(f) ? testkit::read_file(f) : "";
  }
  // Declared before agent, so the folder outlives that member when the fixture is destroyed in
  // reverse order.
  testkit::TempDir dir;
  std::shared_ptr<DesktopAgent> agent;
};

TEST_F(WorkerStartTest, NoRunMarkerStartsNothing) {
  EXPECT_TRUE(autostart_worker(*agent).ok());
  EXPECT_EQ(log(), "");
}

TEST_F(WorkerStartTest, RunMarkerWithoutBindingLogsTheFailure) {
  // Only the marker's presence counts, so it is empty. The start then fails because no device is
  // bound.
  write_file(dir / "agent-state" / "desktop-run", "");
  auto r = autostart_worker(*agent);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "请先绑定此设备。");
  EXPECT_NE(log().find("agent_start_failed"), std::string::npos);
  EXPECT_NE(log().find("接单服务启动失败，请检查本机配置和安装组件。"), std::string::npos);
  // The owner sees why the worker is not running, until a stop clears it.
  auto st = agent->status();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->state, "agent_error");
  EXPECT_EQ(st->reason, "请先绑定此设备。");
  ASSERT_TRUE(agent->stop(true).ok());
  EXPECT_EQ(agent->status()->state, "unbound");
}

TEST_F(WorkerStartTest, RestoreFlagIsUsedOnceAndOnlyAsAFile) {
  fs::path updates = dir / "updates";
  write_file(updates / "restore-sharing.flag", "1");
  restore_sharing_after_update(*agent, updates);  // not bound: the flag goes, nothing else
  EXPECT_FALSE(fs::exists(updates / "restore-sharing.flag"));
  EXPECT_EQ(log(), "");

  // The same name as a folder: fs::remove would delete an empty folder, so the check for a regular
  // file is what keeps it.
  fs::create_directories(updates / "restore-sharing.flag");
  restore_sharing_after_update(*agent, updates);
  EXPECT_TRUE(fs::is_directory(updates / "restore-sharing.flag"));
}

TEST(CloudJobsToResume, OnlyLiveJobsWithTaskIdsAndAKey) {
  CloudStudioState s;
  auto job = [](const char* id, const char* task, const char* status) {
    CloudJob j;
    j.id = id, j.task_id = task, j.status = status;
    return j;
  };
  // Job 3 has no task id to follow, 4 is finished and 6 is paused, so only 1, 2 and 5 remain, in
  // list order.
  s.jobs->value = {job("1", "t1", "running"),   job("2", "t2", "queued"),      job("3", "", "queued"),
                   job("4", "t4", "succeeded"), job("5", "t5", "downloading"), job("6", "t6", "paused")};
  // A key of blanks counts as no key, and that includes the ideographic space U+3000, which a trim
  // of ASCII blanks would miss.
  for (const char* blank : {" \t ", "\u3000 "}) {
    s.auth->value.api_key = blank;
    EXPECT_TRUE(cloud_jobs_to_resume(s).empty()) << blank;
  }
  s.auth->value.api_key = "key";
  auto r = cloud_jobs_to_resume(s);
  std::vector<std::pair<std::string, std::string>> want = {{"1", "t1"}, {"2", "t2"}, {"5", "t5"}};
  EXPECT_EQ(r, want);
}

// The whole sequence against the test double, in a scratch installation.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No file is made at this path: setup_app needs its parent, the install folder. Both overrides
    // last for the process, so TearDown clears them before a later test can see paths in a removed
    // folder.
    platform::set_executable_path_override(dir / "install" / "tessarix");
    platform::set_local_app_data_dir_override(dir / "appdata");
    fs::create_directories(dir / "install");
  }
  void TearDown() override {
    platform::set_executable_path_override(std::nullopt);
    platform::set_local_app_data_dir_override(std::nullopt);
  }
  LaunchOptions opts() { return {}; }
  testkit::TempDir dir;
};

TEST_F(SetupTest, RegistersStatesOpensTheWindowAndHoldsTheLock) {
  FakeApp app;
  app.windows.clear();
  ASSERT_TRUE(setup_app(app, opts()).ok());
  EXPECT_TRUE(app.states().get<CloudStudioState>() && app.states().get<StudioHost>() &&
              app.states().get<DesktopAgent>() && app.states().get<StudioAgent>() &&
              app.states().get<Monitor>() && app.states().get<AppUpdater>());
  fs::path data = dir / "install" / "data";
  EXPECT_TRUE(fs::is_regular_file(data / ".tessarin-layout-v1"));
  EXPECT_TRUE(fs::is_directory(data / "updates"));
  EXPECT_TRUE(fs::is_directory(data / "cloud-studio" / "assets"));
  ASSERT_TRUE(app.windows.count("main"));
  EXPECT_EQ(app.windows["main"]->width, 1380);
  EXPECT_TRUE(app.tray);
  // The supervisor's clients: the platform's and the ComfyUI probe's.
  auto agent = app.states().get<DesktopAgent>();
  for (auto [client, limit] : {std::pair{agent->platform_client(), std::chrono::milliseconds(18000)},
                               std::pair{agent->local_client(), std::chrono::milliseconds(4000)}}) {
    EXPECT_EQ(client->options().total_timeout, limit);
    EXPECT_FALSE(client->options().follow_redirects);
    EXPECT_FALSE(client->options().use_env_proxy);
  }

  // app is still alive and its states hold the lock, so the second launch is refused. The lock is
  // taken before the window is created, hence no window, and the refusal is returned rather than
  // shown in a box.
  FakeApp second;
  auto again = setup_app(second, opts());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "Tessarin已在此用户会话中运行。");
  EXPECT_TRUE(second.boxes.empty());
  EXPECT_FALSE(second.windows.count("main"));
}

// A cloud record that does not read is kept aside and told in the owner's
// log at the start that found it.
TEST_F(SetupTest, ADamagedCloudRecordIsToldInTheOwnersLog) {
  fs::path cloud = dir / "install" / "data" / "cloud-studio";
  {
    // The first launch lays out the folders; leaving this scope destroys its states and frees the
    // lock, without which the second setup_app would fail.
    FakeApp first;
    ASSERT_TRUE(setup_app(first, opts()).ok());
  }
  testkit::write_file(cloud / "jobs.json", "[{\"id\":\"paid\",");
  FakeApp app;
  ASSERT_TRUE(setup_app(app, opts()).ok());
  auto agent = app.states().get<DesktopAgent>();
  ASSERT_TRUE(agent);
  auto logs = desktop_agent::collect_runtime_logs(agent->state_dir(), util::unix_seconds(util::real_clock().now()));
  ASSERT_TRUE(logs.ok());
  auto told = std::find_if(logs->begin(), logs->end(), [](const auto& e) { return e.event == "cloud_records_damaged"; });
  ASSERT_NE(told, logs->end());
  EXPECT_EQ(told->level, "warn");
  EXPECT_EQ(told->message.rfind("云端任务记录无法读取", 0), 0u) << told->message;
  EXPECT_NE(told->message.find("jobs.json.damaged-"), std::string::npos) << told->message;
}

TEST_F(SetupTest, DataDirOverrideKeepsDataAwayFromTheProgram) {
  FakeApp app;
  LaunchOptions o;
  o.data_dir = dir / "elsewhere" / "data";
  ASSERT_TRUE(setup_app(app, o).ok());
  EXPECT_TRUE(fs::is_regular_file(dir / "elsewhere" / "data" / ".tessarin-layout-v1"));
  EXPECT_FALSE(fs::exists(dir / "install" / "data"));
  // Nothing of the migration is left beside the chosen folder.
  std::vector<fs::path> beside;
  for (const auto& e : fs::directory_iterator(dir / "elsewhere")) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<fs::path>{"data"});
}

TEST_F(SetupTest, AnEmptyFolderGivenAsDataDirIsTaken) {
  fs::create_directories(dir / "empty");
  FakeApp app;
  LaunchOptions o;
  o.data_dir = dir / "empty";
  auto r = setup_app(app, o);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_TRUE(app.boxes.empty());
  EXPECT_TRUE(fs::is_regular_file(dir / "empty" / ".tessarin-layout-v1"));
}

TEST_F(SetupTest, NoTrayIsNotFatal) {
  FakeApp app;
  app.tray_result = Error("无法创建托盘图标");
  app.tray_ok = false;
  // The tray is built last and its error only goes to stderr, so the launch still succeeds.
  EXPECT_TRUE(setup_app(app, opts()).ok());
}

TEST_F(SetupTest, LateFailureStopsTheWorkerItStarted) {
  fs::path worker = dir / "install" / "tessarix-agent";
  // Sleeps long enough that the worker is still running unless setup_app stops it.
  write_file(worker, "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(worker, fs::perms::owner_all);
  // A data folder as an earlier launch leaves it: layout marker, binding and run marker, so
  // autostart has what it needs.
  write_file(dir / "install" / "data" / ".tessarin-layout-v1", "");
  write_file(dir / "install" / "data" / "agent-state" / "install.json",
             R"({"base_url":"https://platform.example","tenant_id":7,"ticket":"t","comfy_url":"http://127.0.0.1:8188"})");
  write_file(dir / "install" / "data" / "agent-state" / "desktop-run", "");
  FakeApp app;
  app.window_error = Error("无法创建窗口");
  auto r = setup_app(app, opts());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "无法创建窗口");
  auto agent = app.states().get<DesktopAgent>();
  ASSERT_TRUE(agent);
  auto st = agent->status();
  ASSERT_TRUE(st.ok()) << st.error().chain();
  EXPECT_FALSE(st->running);
  // Without this a worker that never started would pass too: no start failure in the log means
  // that running is false because the worker was stopped.
  EXPECT_EQ(testkit::read_file(dir / "install" / "data" / "agent-state" / "desktop-runtime-logs.json").find(
                "agent_start_failed"),
            std::string::npos);
}

}  // namespace
}  // namespace tessarix::desktop
