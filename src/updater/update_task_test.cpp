/*
 * Drives the update task from download to exit request with a real DesktopAgent, a fake platform
 * that serves the installer, and local HTTP servers that misbehave on purpose. The fixture wires
 * UpdateServices to recorders: emitted states, exit codes and shutdown counts land in its members,
 * and the started installer writes its arguments to a file the tests read back. Failure tests
 * check the owner's text together with what must hold afterwards: flag cleared, no partial file,
 * no exit. Hooks on the emitted states change files or settings in the middle of a run. Percent
 * and file name rules are tested without the fixture.
 */
#include "src/updater/update_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "core/util/sha256.h"
#include "platform/paths/paths.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakePlatform;
using testkit::read_file;
using testkit::Reply;
using testkit::write_file;

// Shared state for a run. The recorders outlive a single call to run(), so a test that runs
// several updates must call forget() between them and reset the shutdown counters itself.
class UpdateTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // An installation folder with a space, as on many machines.
    program = dir / "Program Files" / "Tessarix" / "tessarix";
    // The task derives the installer's target folder from this path: the tests expect "/D="
    // followed by its parent folder.
    platform::set_executable_path_override(program);
    desktop_agent::AgentOptions o;
    o.state_dir = dir / "data" / "agent-state";
    fs::create_directories(o.state_dir);
    agent = std::make_unique<desktop_agent::DesktopAgent>(o);
    UpdateTiming t;
    // A drain pass takes 100 ms here instead of the default 2 s, so a test that waits through two
    // passes stays quick.
    t.drain_pass = 100ms;
    t.install_pause = 10ms;
    updater = std::make_unique<AppUpdater>(updates_dir(), t);
    // The served bytes and the digest come from the same string, so a plain run verifies. A test
    // that changes the body has to compute its own digest.
    installer = FakePlatform::recording_installer(args_file());
    platform.set_installer(installer);
    digest = util::sha256_hex(installer);
  }
  // The override is set outside the fixture object, so it would otherwise stay in force for tests
  // that run later.
  void TearDown() override { platform::set_executable_path_override(std::nullopt); }

  fs::path updates_dir() const { return dir / "data" / "updates"; }
  fs::path args_file() const { return dir / "installer-args"; }

  // Builds a new set of callbacks on each call, but all of them write to this fixture's members,
  // so overlapping runs report into the same lists.
  UpdateServices services() {
    UpdateServices s;
    s.agent = agent.get();
    s.emit = [this](const AppUpdateState& st) {
      // The hook is copied under the lock and called after it is released. The mutex is not
      // recursive, so a hook that called seen() with the lock held would deadlock.
      std::function<void(const AppUpdateState&)> hook;
      {
        std::lock_guard lock(mu);
        events.push_back(st);
        hook = on_event;
      }
      if (hook) hook(st);
    };
    // Each call while the studio is busy uses up one pass: with a count of 2, the first two calls
    // return the error and the third succeeds.
    s.studio_idle = [this]() -> Status {
      if (studio_busy_passes.load() > 0) {
        --studio_busy_passes;
        return Error("AI Studio 正在占用本机运行环境。");
      }
      return ok_status();
    };
    s.shutdown_assistant = [this] { ++assistant_shutdowns; };
    s.shutdown_studio = [this] { ++studio_shutdowns; };
    // Unlike the application's own exit, this one returns, which is why a successful run comes
    // back to the test with an ok status.
    s.exit_app = [this](int code) {
      std::lock_guard lock(mu);
      exits.push_back(code);
    };
    return s;
  }

  // Leaves the request's `bytes` at 0, so no release size is stated. Tests of the size limit build
  // the request themselves.
  Status run(std::string url, std::string sha, std::string version = "1.2.0", bool force_now = false) {
    return run_update_task(*updater, services(), {std::move(url), std::move(sha), std::move(version), force_now});
  }

  std::vector<AppUpdateState> seen() {
    std::lock_guard lock(mu);
    return events;
  }
  // Folds neighbouring events of one stage together: downloading, downloading, verifying gives two
  // entries. A stage that came back later would be listed again, so the order is checked as well.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& e : seen())
      if (out.empty() || out.back() != e.stage) out.push_back(e.stage);
    return out;
  }
  // Clears events and exit codes only; the shutdown counters and `on_event` keep their values.
  void forget() {
    std::lock_guard lock(mu);
    events.clear();
    exits.clear();
  }
  // The installer runs as its own process, so its file may appear after the task has returned.
  // Each argument is one line ended by a newline; with no file after 5 s the result is empty.
  std::vector<std::string> installer_args() {
    if (!fakes::wait_until([&] { return fs::exists(args_file()); }, 5s)) return {};
    std::vector<std::string> out;
    std::string text = read_file(args_file()), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
  // True when a partial download remains. If the folder cannot be opened, for instance because no
  // run has created it, `ec` is set, the loop is skipped and the answer is false.
  bool leftovers() const {
    std::error_code ec;
    for (auto it = fs::directory_iterator(updates_dir(), ec); !ec && it != fs::directory_iterator(); ++it)
      if (it->path().extension() == ".part") return true;
    return false;
  }

  // Declared first and so destroyed last: the agent and the updater, whose files lie in this
  // folder, are gone before it is removed.
  testkit::TempDir dir;
  fs::path program;
  FakePlatform platform;
  std::unique_ptr<desktop_agent::DesktopAgent> agent;
  std::unique_ptr<AppUpdater> updater;
  std::string installer, digest;

  // Guards `events` and `exits`, which the task may write from another thread. The emit callback
  // also reads `on_event` under it; tests assign that hook only while no update is running.
  std::mutex mu;
  std::vector<AppUpdateState> events;
  std::function<void(const AppUpdateState&)> on_event;
  std::vector<int> exits;
  std::atomic<int> studio_busy_passes{0};
  std::atomic<int> assistant_shutdowns{0}, studio_shutdowns{0};
};

TEST(UpdatePercent, FollowsTheBytesAndTheStage) {
  // The percentage is downloaded * 100 / total, rounded down: 199 of 200 gives 99, and 300 of 200
  // is capped at 100. With kMax the product is held at kMax, and kMax / kMax is 1. kMax / 100 is
  // the largest count whose product still fits, so it gives the full 100.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* stage;
    std::uint64_t downloaded, total;
    std::uint32_t want;
  } cases[] = {
      {"downloading", 50, 200, 25},  {"downloading", 199, 200, 99}, {"downloading", 300, 200, 100},
      {"downloading", 7, 0, 0},      {"draining", 7, 0, 0},         {"verifying", 7, 0, 100},
      {"installing", 0, 0, 100},     {"downloading", kMax, kMax, 1},  // the product saturates
      {"downloading", kMax / 100, kMax / 100, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update_percent(c.stage, c.downloaded, c.total), c.want) << c.stage << " " << c.downloaded << "/" << c.total;
  EXPECT_EQ(to_json(update_state("verifying", 3, 4, "m")).dump(),
            R"({"stage":"verifying","downloaded":3,"total":4,"percent":75,"message":"m"})");
}

// The version becomes part of a file name, so separators must go: "../../x" loses both slashes and
// turns into "....x", which cannot leave the updates folder. "正式版" has no ASCII character to keep
// and falls back to "latest".
TEST(InstallerName, KeepsOnlyPlainCharactersOfTheVersion) {
  struct Case {
    const char* version;
    const char* want;
  } cases[] = {{"v1.2.0 (beta)", "v1.2.0beta"}, {"1.2.0-rc_1", "1.2.0-rc_1"}, {"", "latest"},
               {"   ", "latest"},              {"正式版", "latest"},          {"../../x", "....x"}};
  for (const auto& c : cases) EXPECT_EQ(installer_file_version(c.version), c.want) << c.version;
  EXPECT_EQ(installer_path("/u", "v2").filename(), "tessarix-update-v2.exe");
}

TEST_F(UpdateTask, DownloadsVerifiesAndStartsTheInstallerSilently) {
  // An installer of an earlier attempt under the same name is replaced.
  write_file(updates_dir() / "tessarix-update-v1.2.0beta.exe", "old");
  // The blanks around the address must be trimmed, while those in the version vanish with the
  // brackets, which yields the same name as the file written above.
  Status s = run("  " + platform.installer_url() + " ", digest, " v1.2.0 (beta) ");
  ASSERT_TRUE(s.ok()) << s.error().chain();

  // The folder contains a space and still arrives as one argument, with no quotes added.
  EXPECT_EQ(installer_args(), (std::vector<std::string>{"/S", "/D=" + program.parent_path().string()}));
  fs::path placed = updates_dir() / "tessarix-update-v1.2.0beta.exe";
  EXPECT_EQ(read_file(placed), installer);
  EXPECT_FALSE(leftovers());

  auto ev = seen();
  // The least a successful run reports: connecting, one progress report, verifying, and two
  // messages in the installing stage.
  ASSERT_GE(ev.size(), 5u);
  EXPECT_EQ(to_json(ev.front()).dump(),
            R"({"stage":"downloading","downloaded":0,"total":0,"percent":0,"message":"正在连接下载服务器..."})");
  const std::uint64_t size = installer.size();
  EXPECT_EQ(to_json(ev[1]).dump(), to_json(update_state("downloading", size, size, "正在下载新版本安装包...")).dump())
      << "the last byte of a known size is always reported";
  EXPECT_EQ(stages(), (std::vector<std::string>{"downloading", "verifying", "installing"}))
      << "an idle machine is not drained";
  // Counted from the end, because the number of progress reports before it depends on timing.
  EXPECT_EQ(to_json(ev[ev.size() - 3]).dump(),
            to_json(update_state("verifying", size, size, "正在校验安装包完整性...")).dump());
  EXPECT_EQ(ev[ev.size() - 2].message, "安装中，正在安全停止后台服务...");
  EXPECT_EQ(ev.back().message, "正在静默安装更新，完成后将自动重启...");
  EXPECT_EQ(ev.back().percent, 100u);
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(assistant_shutdowns, 1);
  EXPECT_EQ(studio_shutdowns, 1);
  EXPECT_FALSE(fs::exists(updates_dir() / kRestoreSharingFlag)) << "sharing was off: nothing to restore";

  // The application is on its way out: no second update starts meanwhile.
  EXPECT_TRUE(updater->in_progress());
  EXPECT_EQ(run(platform.installer_url(), digest).error().text(), kUpdateBusyText);
}

TEST_F(UpdateTask, EveryFailureSaysWhyClearsTheFlagAndLeavesNoPartialFile) {
  testkit::FakeHttpServer files;
  files.route("GET", "/missing", Reply::text(404, "gone"));
  Reply cut = Reply::bytes(200, std::string(1000, 'x'), "application/octet-stream");
  // Announces 5000 bytes but sends 1000 and closes, so the connection ends in the middle of the
  // body.
  cut.content_length = 5000;
  cut.close = true;
  files.route("GET", "/cut", cut);
  // The first hop is plain HTTP on loopback and allowed; the redirect target is not loopback, so
  // the rule must be applied to it as well.
  files.route("GET", "/away", Reply::empty(302).header("Location", "http://dl.example/setup.exe"));
  // More bytes than announced: the download stops at the announced size.
  Reply longer = Reply::bytes(200, installer + "echo tampered\n", "application/octet-stream");
  // The matching case passes the digest of all the bytes sent. Since reading stops at the
  // announced size, only the installer's own bytes are hashed and the digests differ.
  longer.content_length = installer.size();
  longer.close = true;
  files.route("GET", "/longer", longer);
  const std::string url = platform.installer_url();
  std::string refused;
  {
    // The server is destroyed at the end of this block, so its address is well formed but nobody
    // listens there any more.
    testkit::FakeHttpServer gone;
    refused = gone.base_url() + "/setup.exe";
  }

  struct Case {
    const char* name;
    std::string url, sha;
    std::string want;  // whole text, or its start when it ends in ": "
  } cases[] = {
      {"empty address", "", digest, "无效的安装包下载地址"},
      {"blank address", " \u3000 ", digest, "无效的安装包下载地址"},
      {"scheme in capitals", "HTTPS://dl.example/s.exe", digest, "无效的安装包下载地址"},
      {"another scheme", "ftp://dl.example/s.exe", digest, "无效的安装包下载地址"},
      {"plain http elsewhere", "http://dl.example/s.exe", digest, "下载安装包失败: HTTPS required outside loopback"},
      {"redirect to plain http", files.base_url() + "/away", digest,
       "下载安装包失败: HTTPS required outside loopback: "},
      {"nobody listening", refused, digest, "下载安装包失败: "},
      {"not found", files.base_url() + "/missing", digest, "下载安装包失败（HTTP 404 Not Found）"},
      {"body breaks off", files.base_url() + "/cut", digest, "下载中断: "},
      {"longer than announced", files.base_url() + "/longer", util::sha256_hex(installer + "echo tampered\n"),
       kBadDigestText},
      {"other digest", url, std::string(64, '0'), kBadDigestText},
      {"empty digest", url, "  ", kBadDigestText},
      {"digest one short", url, digest.substr(1), kBadDigestText},
  };
  for (const auto& c : cases) {
    forget();
    Status s = run(c.url, c.sha);
    ASSERT_FALSE(s.ok()) << c.name;
    if (c.want.ends_with(": "))
      EXPECT_TRUE(s.error().text().starts_with(c.want)) << c.name << ": " << s.error().text();
    else
      EXPECT_EQ(s.error().text(), c.want) << c.name;
    EXPECT_FALSE(updater->in_progress()) << c.name << ": the owner can try again at once";
    EXPECT_FALSE(leftovers()) << c.name;
    // The name that the default version "1.2.0" of run() leads to; a failed update must not leave
    // an installer there.
    EXPECT_FALSE(fs::exists(updates_dir() / "tessarix-update-1.2.0.exe")) << c.name;
    for (const auto& e : seen()) EXPECT_NE(e.stage, "installing") << c.name;
    EXPECT_TRUE(exits.empty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(args_file()));
}

// A server that goes quiet (or says only "102 Processing"), or sends more
// than the release says its installer holds, ends the download; the owner
// can start again at once.
TEST_F(UpdateTask, AStalledOrOverlongDownloadEndsAndTheNextOneStarts) {
  UpdateTiming t = updater->timing();
  t.stall_timeout = 300ms;
  // The timing is fixed when the updater is built, so a shorter stall limit needs a new one.
  updater = std::make_unique<AppUpdater>(updates_dir(), t);
  testkit::FakeHttpServer files;
  Reply stalled = Reply::bytes(200, std::string(100, 'x'), "application/octet-stream");
  stalled.stall_after = 0;
  files.route("GET", "/stalled", stalled);
  files.route_raw("GET", "/endless", [](const testkit::RecordedRequest&, testkit::RawConnection& c) {
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n")) return;
    const std::string block(64 * 1024, 'x');
    // Sends up to about 6 GiB, but stops as soon as a write fails because the client has hung up.
    for (int i = 0; i < 100000 && c.write(block); ++i) {
    }
  });
  Reply announced = Reply::bytes(200, std::string(100, 'x'), "application/octet-stream");
  // Announces 50 GiB, far more than the size the release states for this case.
  announced.content_length = 50ull << 30;
  announced.stall_after = 0;
  files.route("GET", "/announced", announced);

  // Interim replies only, never the installer: no progress either.
  files.route_raw("GET", "/interim", [](const testkit::RecordedRequest&, testkit::RawConnection& c) {
    // An interim reply every 100 ms comes well within the 300 ms stall limit, so the download ends
    // early only if such replies do not count as progress. All 50 take 5 s, the bound the test
    // sets below.
    for (int i = 0; i < 50 && c.write("HTTP/1.1 102 Processing\r\n\r\n"); ++i) std::this_thread::sleep_for(100ms);
  });

  // `stated` goes into the request's `bytes`, where 0 means no limit is known. The error start
  // tells how far the exchange got: "下载中断" once the reply's body was due, "下载安装包失败" when no final
  // reply came.
  struct Case {
    const char* path;
    std::uint64_t stated;
    const char* error;
  } cases[] = {{"/stalled", 0, "下载中断: "},
               {"/endless", installer.size(), "下载中断: "},
               {"/announced", installer.size(), "下载中断: "},
               {"/interim", installer.size(), "下载安装包失败: "}};
  for (const auto& c : cases) {
    auto began = std::chrono::steady_clock::now();
    Status s = run_update_task(*updater, services(), {files.base_url() + c.path, digest, "1.2.0", false, c.stated});
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_TRUE(s.error().text().starts_with(c.error)) << c.path << ": " << s.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << c.path;
    EXPECT_FALSE(leftovers()) << c.path;
    EXPECT_FALSE(updater->in_progress()) << c.path;
  }

  // The stated size is the installer's own: the real one goes through.
  forget();
  // A download of exactly the stated size is allowed; only more than that ends it. Here
  // `force_now` is set, so the drain is skipped.
  Status s = run_update_task(*updater, services(), {platform.installer_url(), digest, "1.2.0", true, installer.size()});
  EXPECT_TRUE(s.ok()) << s.error().text();
  EXPECT_FALSE(installer_args().empty());
}

TEST_F(UpdateTask, AnUndeclaredLengthIsReportedAsUnknownUntilVerification) {
  testkit::FakeHttpServer files;
  // The padding alone fills 65536 / 4096 = 16 chunks, which spreads the body over enough time for
  // several progress reports.
  std::string body = installer + std::string(64 * 1024, '#');
  Reply slow = Reply::bytes(200, body, "application/octet-stream");
  slow.chunked = true;
  slow.chunk_size = 4096;
  slow.write_size = 4096;
  slow.write_interval = 40ms;
  files.route("GET", "/setup", slow);
  // Upper-case hex with a blank after it is the same digest.
  std::string upper = util::sha256_hex(body);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Status s = run(files.base_url() + "/setup", upper + " ");
  ASSERT_TRUE(s.ok()) << s.error().chain();

  auto ev = seen();
  std::vector<AppUpdateState> progress;
  // Event 0 is the connecting message, so progress starts at 1 and runs to the first event of
  // another stage.
  for (std::size_t i = 1; i < ev.size() && ev[i].stage == "downloading"; ++i) progress.push_back(ev[i]);
  ASSERT_GE(progress.size(), 3u) << "about 17 chunks 40 ms apart";
  for (const auto& p : progress) {
    EXPECT_EQ(p.total, 0u);
    EXPECT_EQ(p.percent, 0u);
  }
  // The event right after the last progress report. Once the body has ended its size is known, so
  // the received count now serves as the total as well.
  const auto& verifying = ev[1 + progress.size()];
  EXPECT_EQ(verifying.stage, "verifying");
  EXPECT_EQ(verifying.downloaded, body.size());
  EXPECT_EQ(verifying.total, body.size());
  EXPECT_EQ(verifying.percent, 100u);
  EXPECT_EQ(installer_args().size(), 2u);
}

TEST_F(UpdateTask, OnlyOneUpdateRunsAtATime) {
  testkit::FakeHttpServer files;
  // Eight writes of 8192 bytes, 100 ms apart, keep the first update running long enough for the
  // second call to meet it. The body does not match the digest, so the first one then fails.
  Reply slow = Reply::bytes(200, std::string(64 * 1024, 'z'), "application/octet-stream");
  slow.write_size = 8192;
  slow.write_interval = 100ms;
  files.route("GET", "/slow", slow);
  auto first = std::async(std::launch::async, [&] { return run(files.base_url() + "/slow", digest); });
  // An event from the first run shows that it is under way, so the second call cannot take the
  // flag before it.
  ASSERT_TRUE(fakes::wait_until([&] { return !seen().empty(); }, 5s));
  EXPECT_EQ(run(platform.installer_url(), digest).error().text(), kUpdateBusyText);
  Status failed = first.get();
  EXPECT_EQ(failed.error().text(), kBadDigestText);
  // A failed update leaves the way open.
  Status next = run(platform.installer_url(), digest);
  EXPECT_TRUE(next.ok()) << next.error().chain();
  EXPECT_EQ(installer_args().size(), 2u);
}

TEST_F(UpdateTask, TheInstallerIsCheckedAgainAfterTheDrain) {
  const fs::path placed = updates_dir() / "tessarix-update-1.2.0.exe";
  // Splits the failures by when they show. A replaced or removed file is noticed before any
  // service is stopped; a file that cannot be executed, or an unknown program folder, only after.
  // The bare path "tessarix" has no parent folder, which makes the install folder unknown.
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // while the studio holds the machine
    std::string want;
    bool stopped_first;  // the services were stopped before it failed
  } cases[] = {
      {"replaced", [&] { write_file(placed, "#!/bin/sh\nexit 0\n"); }, kBadDigestText, false},
      {"removed", [&] { fs::remove(placed); }, "启动静默安装程序失败: ", false},
      {"not executable", [&] { fs::permissions(placed, fs::perms::owner_read | fs::perms::owner_write); },
       "启动静默安装程序失败: ", true},
      {"program folder unknown", [&] { platform::set_executable_path_override(fs::path("tessarix")); },
       "无法确定当前安装目录", true},
  };
  for (const auto& c : cases) {
    forget();
    platform::set_executable_path_override(program);
    // Two busy passes keep the task in the drain, after the first verification and before the
    // second, which is when the file is changed.
    studio_busy_passes = 2;
    bool done = false;
    on_event = [&](const AppUpdateState& st) {
      // Draining may be reported on each pass, so `done` limits the change to the first. The hook
      // runs inside emit, so the change is complete before the task goes on.
      if (st.stage == "draining" && !done) {
        done = true;
        c.meanwhile();
      }
    };
    Status s = run(platform.installer_url(), digest);
    // The hook refers to `done` and `c`, which end with this iteration.
    on_event = nullptr;
    ASSERT_FALSE(s.ok()) << c.name;
    if (c.want.ends_with(": "))
      EXPECT_TRUE(s.error().text().starts_with(c.want)) << c.name << ": " << s.error().text();
    else
      EXPECT_EQ(s.error().text(), c.want) << c.name;
    EXPECT_FALSE(updater->in_progress()) << c.name;
    EXPECT_TRUE(exits.empty()) << c.name;
    std::vector<std::string> want_stages{"downloading", "verifying", "draining"};
    if (c.stopped_first) want_stages.push_back("installing");
    EXPECT_EQ(stages(), want_stages) << c.name;
    // Reads the counter and resets it in one step, since forget() does not touch it.
    EXPECT_EQ(studio_shutdowns.exchange(0), c.stopped_first ? 1 : 0) << c.name;
    // Only the studio was busy, and no job: the message names none.
    auto ev = seen();
    auto draining = std::find_if(ev.begin(), ev.end(), [](const auto& e) { return e.stage == "draining"; });
    EXPECT_EQ(draining->message, "新版 v1.2.0 已下载就绪，正在等待本机当前推理任务完成后自动升级...");
  }
  EXPECT_FALSE(fs::exists(args_file()));
  EXPECT_FALSE(fs::exists(updates_dir() / kRestoreSharingFlag)) << "the worker was not sharing";
  // The last case left the bare path in place; a normal run needs the real one again.
  platform::set_executable_path_override(program);
  Status again = run(platform.installer_url(), digest);
  EXPECT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(installer_args().size(), 2u);
}

TEST_F(UpdateTask, AWorkerStatusThatCannotBeReadHoldsTheInstallBack) {
  const fs::path install = dir / "data" / "agent-state" / "install.json";
  // Cut-off JSON makes the worker's status unreadable. The task must treat that as busy, not as
  // idle.
  write_file(install, "{");
  int passes = 0;
  on_event = [&](const AppUpdateState& st) {
    // Readable again after two passes.
    if (st.stage == "draining" && ++passes == 2) fs::remove(install);
  };
  Status s = run(platform.installer_url(), digest);
  ASSERT_TRUE(s.ok()) << s.error().chain();
  // The first pass leaves the file alone, the second removes it, and the next check finds the
  // machine idle, so there is no third report.
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(stages(), (std::vector<std::string>{"downloading", "verifying", "draining", "installing"}));
  EXPECT_FALSE(fs::exists(updates_dir() / kRestoreSharingFlag)) << "an unreadable status says nothing of sharing";
  EXPECT_EQ(installer_args().size(), 2u);
}

TEST(UpdateFolder, OneThatCannotBeWrittenEndsTheUpdateBeforeAnyByteIsKept) {
  testkit::FakeHttpServer files;
  files.route("GET", "/setup", Reply::bytes(200, "#!/bin/sh\n", "application/octet-stream"));
  // Kept as a lambda so that the same checks can run directly or under another user.
  auto body = [&] {
    testkit::TempDir tmp;  // made in the body, so the user running it owns it
    desktop_agent::AgentOptions o;
    o.state_dir = tmp / "agent-state";
    fs::create_directories(o.state_dir);
    desktop_agent::DesktopAgent agent(o);
    // The other callbacks stay empty: both cases fail before the drain, so none of them may be
    // called.
    UpdateServices s;
    s.agent = &agent;
    s.emit = [](const AppUpdateState&) {};
    fs::create_directories(tmp / "locked" / "updates");
    // Read and execute without write: the folder can be entered and listed, but nothing can be
    // created in it.
    fs::permissions(tmp / "locked" / "updates", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(tmp / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // The first case cannot create the missing "new" folder inside the locked one. In the second
    // the updates folder exists, and only creating the temporary file in it fails.
    struct Case {
      fs::path dir;
      std::string want;
    } cases[] = {{tmp / "locked" / "new" / "updates", "无法创建更新缓存目录: "},
                 {tmp / "locked" / "updates", "创建临时安装文件失败: "}};
    for (const auto& c : cases) {
      AppUpdater u(c.dir);
      Status r = run_update_task(u, s, {files.base_url() + "/setup", util::sha256_hex("#!/bin/sh\n"), "1", false});
      ASSERT_FALSE(r.ok()) << c.dir;
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
      EXPECT_FALSE(u.in_progress());
    }
    // Write access is given back, outer folder first, so that the temporary folder can be deleted
    // when `tmp` goes out of scope.
    fs::permissions(tmp / "locked", fs::perms::owner_all);
    fs::permissions(tmp / "locked" / "updates", fs::perms::owner_all);
  };
  // Root writes anywhere; the owner of a real machine does not.
  if (testkit::running_as_root())
    testkit::run_as_nobody(body);
  else
    body();
}

}  // namespace
}  // namespace tessarix::updater
