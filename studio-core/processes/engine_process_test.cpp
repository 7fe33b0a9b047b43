/*
 * Runs the engine start, health wait, log, port, PATH and clean-up functions against real shell
 * scripts, sockets and a fake HTTP server. The fixture supplies the data folder, an HTTP client
 * and a spawn helper; its tests hold engines as locals, so they are stopped before the fixture's
 * folder goes away. Scripts report through their log or through small files holding a process id,
 * which the tests poll before they assert. Upper bounds on elapsed time tell an early return from
 * one that used up the deadline.
 */
#include "studio-core/processes/engine_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/processes.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::FakeHttpServer;
using testkit::read_file;
using testkit::Reply;
using testkit::TempDir;
using testkit::process_gone;
using testkit::sh;
using testkit::ends_within;
using testkit::write_file;

std::uint16_t port_of(const FakeHttpServer& server) {
  auto url = server.base_url();
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

struct EngineProcessTest : ::testing::Test {
  TempDir dir;
  http::Client client{http::ClientOptions{.total_timeout = 2s, .connect_timeout = 1s}};
  // A start needs the logs folder to exist already; one test removes it again to see the failure.
  EngineProcessTest() { fs::create_directories(dir / "logs"); }

  // Uses EXPECT because ASSERT cannot return from a non-void function. The fixed id means that a
  // second spawn in the same test truncates and reuses comfy-id-1.log.
  EngineProcess spawn(std::string script, std::uint16_t port) {
    auto e = spawn_engine_process(sh(std::move(script)), dir.path(), "comfy", "id-1", port, dir / "base");
    EXPECT_TRUE(e.ok()) << e.error().chain();
    return std::move(e).value();
  }
};

// The log is created before the program is tried, so a failed start still leaves the file, with
// nothing in it.
TEST_F(EngineProcessTest, MissingProgramFailsToStartAndLeavesAnEmptyLog) {
  platform::ProcessOptions o;
  o.program = dir / "no-such-python";
  auto e = spawn_engine_process(o, dir.path(), "comfy", "x", 8188, dir / "base");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "无法启动 comfy");
  EXPECT_FALSE(e.error().causes().empty());
  EXPECT_TRUE(fs::exists(dir / "logs" / "comfy-x.log"));
  EXPECT_EQ(read_file(dir / "logs" / "comfy-x.log"), "");
}

TEST_F(EngineProcessTest, MissingLogsFolderIsAnError) {
  fs::remove_all(dir / "logs");
  auto e = spawn_engine_process(sh("exit 0"), dir.path(), "llama", "x", 8188, dir / "base");
  ASSERT_FALSE(e.ok());
  EXPECT_THAT(e.error().text(), HasSubstr("logs/llama-x.log"));
}

TEST_F(EngineProcessTest, SpawnTruncatesTheLogAndSetsTheRecord) {
  write_file(dir / "logs" / "comfy-id-1.log", "old run\n");
  // One line goes to each stream, so finding both in the log shows that stdout and stderr share
  // the file. The exec makes the sleep take over the shell's process id.
  auto e = spawn("echo out; echo err >&2; exec sleep 30", 4321);
  EXPECT_EQ(e.base_url, "http://127.0.0.1:4321");
  EXPECT_EQ(e.instance_id, "id-1");
  EXPECT_EQ(e.base_dir, dir / "base");
  EXPECT_EQ(e.log_path, dir / "logs" / "comfy-id-1.log");
  EXPECT_TRUE(e.stats.is_null());
  EXPECT_FALSE(e.api_key.has_value());
  // Both lines together are 8 bytes, "out\n" and "err\n"; the script writes them after spawn has
  // returned, so this polls for up to 2 seconds.
  for (int i = 0; i < 200 && read_file(e.log_path).size() < 8; ++i) std::this_thread::sleep_for(10ms);
  auto log = read_file(e.log_path);
  EXPECT_THAT(log, HasSubstr("out\n"));
  EXPECT_THAT(log, HasSubstr("err\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("old run")));
}

TEST_F(EngineProcessTest, EachStartKeepsOnlyTheNewestFiveLogsOfItsEngine) {
  write_file(dir / "logs" / "tela-old.log", "another engine's");
  write_file(dir / "logs" / "comfy-notes.txt", "not a start log");
  auto now = fs::file_time_type::clock::now();
  // Seven starts against a limit of five: start-5 pushes out start-0 and start-6 pushes out
  // start-1, leaving 2 to 6. The script prints nothing, so no late write disturbs the times set
  // below.
  for (int i = 0; i < 7; ++i) {
    auto e = spawn_engine_process(sh("exit 0"), dir.path(), "comfy", "start-" + std::to_string(i), 1, dir / "base");
    ASSERT_TRUE(e.ok()) << e.error().chain();
    // Distinct times, oldest first, whatever the file system's resolution.
    fs::last_write_time(e->log_path, now - std::chrono::hours(10 - i));
  }
  // Directory order is unspecified, so the names go into a sorted set. The comparison also shows
  // that another engine's log and a comfy file without the .log ending are left alone.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "logs")) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"comfy-start-2.log", "comfy-start-3.log", "comfy-start-4.log",
                                         "comfy-start-5.log", "comfy-start-6.log", "comfy-notes.txt",
                                         "tela-old.log"}));
}

// The owner reads why the engine ended and the one line of its log that
// tells, not the log.
TEST_F(EngineProcessTest, EngineThatExitsAtOnceReportsWhyAndItsTellingLine) {
  struct Case {
    std::string script;
    std::string message;
  };
  std::string lines;
  // None of these 25 lines names an error, so the last one, line25, is the one reported.
  for (int i = 1; i <= 25; ++i) lines += "echo line" + std::to_string(i) + "; ";
  // The error line is followed by a later line with text, so it is chosen for what it says and not
  // for its position.
  const std::string loader = "echo 'llama_model_load: error loading model: tensor data is cut short'; "
                             "echo '  cleaning up before exit...  '; ";
  // An empty log adds nothing after the exit code, and neither does one with the byte 0xff (octal
  // 377), which is not valid UTF-8. A death by signal is worded differently from an exit code.
  for (const auto& c : {Case{lines + "exit 1", "引擎启动失败。引擎进程已退出，退出码 1: line25"},
                        Case{lines + loader + "exit 1",
                             "引擎启动失败。引擎进程已退出，退出码 1: llama_model_load: error loading model: tensor "
                             "data is cut short"},
                        Case{"exit 0", "引擎启动失败。引擎进程已退出，退出码 0"},
                        Case{"kill -9 $$", "引擎启动失败。引擎进程被信号 9 终止"},
                        Case{"printf 'bad \\377 byte\\n'; exit 2", "引擎启动失败。引擎进程已退出，退出码 2"}}) {
    auto e = spawn(c.script, testkit::closed_port());
    // Waiting for the exit first makes the log complete and the status known, so the health wait
    // below reports the exit long before its 60 seconds are over.
    ASSERT_TRUE(e.child.wait_for(5s).ok());
    auto s = wait_engine_health(e, client, "/system_stats", 60);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), c.message) << c.script;
  }
}

// With no time allowed, the 503 must still be fetched exactly once and then end in the timeout,
// not in a second try.
TEST_F(EngineProcessTest, ZeroDeadlineStillTriesOneRequest) {
  FakeHttpServer server;
  server.route("GET", "/health", Reply::empty(503));
  write_file(dir / "marker", "");
  auto e = spawn("echo warming up; exec sleep 30", port_of(server));
  auto started = std::chrono::steady_clock::now();
  auto s = wait_engine_health(e, client, "/health", 0);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), StartsWith("等待引擎启动超时。"));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(EngineProcessTest, NeverAnsweringEngineTimesOutWithItsLogTail) {
  auto e = spawn("echo still loading; exec sleep 30", testkit::closed_port());
  // The timeout message quotes the log, so the line has to be there before the one-second wait
  // begins.
  for (int i = 0; i < 200 && read_file(e.log_path).empty(); ++i) std::this_thread::sleep_for(10ms);
  auto s = wait_engine_health(e, client, "/system_stats", 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().chain(), "等待引擎启动超时。引擎在 1 秒内没有就绪: still loading");
}

TEST_F(EngineProcessTest, TheStopFlagEndsTheHealthWait) {
  auto e = spawn("exec sleep 30", 1);
  std::atomic<bool> stop{false};
  // Sets the flag from a second thread while the wait is polling; the 60-second deadline cannot
  // explain a return within 2 seconds.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  auto began = std::chrono::steady_clock::now();
  Status s = wait_engine_health(e, client, "/health", 60, nullptr, &stop);
  // Joined before any ASSERT, since an early return with a joinable thread would end the whole
  // test program through std::terminate.
  later.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), kEngineStartStoppedText);
}

// Two 503 answers are retried and the third is accepted, so exactly three requests show that
// polling stops at the first good answer.
TEST_F(EngineProcessTest, UnavailableThenReadyIsHealthyAndKeepsTheBody) {
  FakeHttpServer server;
  server.route("GET", "/system_stats",
               {Reply::empty(503), Reply::empty(503), Reply::json(200, R"({"system":{"argv":["main.py"]}})")});
  auto e = spawn("exec sleep 30", port_of(server));
  ASSERT_TRUE(wait_engine_health(e, client, "/system_stats", 30).ok());
  EXPECT_EQ(e.stats["system"]["argv"][0], "main.py");
  EXPECT_EQ(server.requests().size(), 3u);
}

// Unlike a 503, a 2xx answer that is not JSON is not retried: the wait fails well before its
// deadline.
TEST_F(EngineProcessTest, NonJsonHealthAnswerFailsAtOnce) {
  FakeHttpServer server;
  server.route("GET", "/health", Reply::text(200, "<html>not json</html>"));
  auto e = spawn("exec sleep 30", port_of(server));
  auto started = std::chrono::steady_clock::now();
  auto s = wait_engine_health(e, client, "/health", 60);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "引擎健康响应不完整");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(EngineProcessTest, AnswerFromAnotherProgramIsNotTakenForTheEngine) {
  FakeHttpServer server;
  server.route("GET", "/system_stats", Reply::json(200, R"({"system":{"argv":["other"]}})"));
  auto e = spawn("exec sleep 30", port_of(server));
  // The check refuses the body each time, so the wait runs to its one-second deadline and the
  // stranger's answer never reaches stats.
  auto s = wait_engine_health(e, client, "/system_stats", 1, [](const json::Value& body) {
    return body["system"]["argv"] == json::Value::array({"mine"});
  });
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), StartsWith("等待引擎启动超时。"));
  EXPECT_TRUE(e.stats.is_null());
}

TEST(LogTail, KeepsTheLastTwentyLinesOfValidText) {
  TempDir dir;
  struct Case {
    std::string bytes;
    std::string tail;
  };
  std::string many, last20;
  for (int i = 1; i <= 30; ++i) many += "l" + std::to_string(i) + "\r\n";
  // Of 30 lines the last 20 are l11 to l30, joined by plain newlines: the carriage returns and the
  // final line break are dropped.
  for (int i = 11; i <= 30; ++i) last20 += (i > 11 ? "\n" : "") + ("l" + std::to_string(i));
  // A blank line in the middle is kept, while one invalid byte sequence empties the whole tail,
  // including the readable "ok" before it.
  for (const auto& c : {Case{"", ""}, Case{"a\nb\n", "a\nb"}, Case{"a\n\nb", "a\n\nb"}, Case{many, last20},
                        Case{"ok\n\xff\xfe\n", ""}, Case{"中文\n", "中文"}}) {
    write_file(dir / "log", c.bytes);
    EXPECT_EQ(read_log_tail(dir / "log"), c.tail) << c.bytes;
  }
  EXPECT_EQ(read_log_tail(dir / "missing"), "");
}

TEST(PathList, JoinsWithTheSeparatorAndRefusesWhatItCannotWrite) {
  EXPECT_EQ(join_path_list({"/opt/ffmpeg/bin", "/usr/bin"}), "/opt/ffmpeg/bin:/usr/bin");
  // An empty entry must survive as "::", and splitting restores it. A quote is allowed, but a
  // colon inside an entry would read back as two, so the join is refused.
  EXPECT_EQ(join_path_list({"/a", "", "/b"}), "/a::/b");
  EXPECT_EQ(join_path_list({"/has\"quote", "/b"}), "/has\"quote:/b");
  EXPECT_EQ(join_path_list({"/odd:dir", "/b"}), std::nullopt);
  EXPECT_EQ(split_path_list("/a::/b"), (std::vector<fs::path>{"/a", "", "/b"}));
  EXPECT_TRUE(split_path_list("").empty());
}

TEST(FreePort, IsBindableUntilSomeoneListens) {
  auto port = pick_free_port();
  ASSERT_TRUE(port.ok());
  EXPECT_GT(*port, 0);
  // Holds only as long as no other program takes the port in between, as picking it reserves
  // nothing.
  EXPECT_TRUE(loopback_port_free(*port));
  FakeHttpServer server;
  EXPECT_FALSE(loopback_port_free(port_of(server)));
}

// An ended engine's connection lingers in TIME_WAIT on its port; the engine
// that follows binds with SO_REUSEADDR, as the ended one did, and could
// listen there at once.
TEST(FreePort, IsFreeWhileAnEndedServersConnectionLingers) {
  auto fd = [](int domain) { return ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0); };
  sockaddr_in addr{};
  // The port stays zero, so bind lets the system choose one; getsockname then writes it back into
  // addr for the connect and the later binds.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int listener = fd(AF_INET);
  int on = 1;
  ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = fd(AF_INET);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);  // the server closes first, so its side lingers
  ::close(listener);
  // Gives the server's close time to reach the client, so that the two sides do not close at once
  // and the lingering state falls to the server's port.
  std::this_thread::sleep_for(50ms);
  ::close(client);

  // A bind without SO_REUSEADDR should fail while the connection lingers. If it succeeds, the
  // state under test never arose and the final check would prove nothing, hence the skip.
  int plain = fd(AF_INET);
  bool plain_bind = ::bind(plain, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(plain);
  if (plain_bind) GTEST_SKIP() << "no lingering socket on this system";
  EXPECT_TRUE(loopback_port_free(ntohs(addr.sin_port)));
}

TEST_F(EngineProcessTest, DestroyingTheEngineEndsItsWholeTree) {
  // Held by pointer so that reset() runs the destructor at a chosen moment. The shell is the
  // child, and the background sleep, whose id it writes to the file, is the grandchild.
  auto e = std::make_unique<EngineProcess>(
      spawn("sleep 1000 & echo $! > '" + (dir / "grandchild").string() + "'; wait", 1));
  for (int i = 0; i < 300 && read_file(dir / "grandchild").empty(); ++i) std::this_thread::sleep_for(10ms);
  pid_t grandchild = std::stoi(read_file(dir / "grandchild"));
  pid_t child = e->child.pid();
  ASSERT_FALSE(process_gone(grandchild));
  e.reset();
  EXPECT_TRUE(ends_within(child, 5s));
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

TEST_F(EngineProcessTest, EachStartNamesItsBaseFolderInItsEnvironment) {
  auto e = spawn("echo \"$TESSARIX_ENGINE_BASE\"", 1);
  // Once the script has ended its output is complete, so the log can be compared exactly.
  ASSERT_TRUE(e.child.wait().ok());
  EXPECT_EQ(read_file(e.log_path), (dir / "base").string() + "\n");
}

// Engines that a killed studio left: started detached, as orphans are.
TEST_F(EngineProcessTest, LeftEnginesUnderTheDataFolderEndWithTheirHelpers) {
  // Starts a process that no EngineProcess owns. Without a base the variable is left unset, so
  // only the arguments can identify it; a failed start gives -1.
  auto start = [&](const std::string& script, std::vector<std::string> args,
                   std::optional<fs::path> base) {
    auto o = sh(script, std::move(args));
    if (base) o.env_set.emplace_back(kEngineBaseVariable, base->string());
    auto pid = platform::spawn_detached(o);
    EXPECT_TRUE(pid.ok()) << pid.error().chain();
    return pid.ok() ? *pid : pid_t(-1);
  };
  const fs::path data = dir / "studio";
  // A ComfyUI whose custom node started a helper in a session of its own.
  pid_t comfy = start("setsid sleep 300 & echo $! > '" + (dir / "helper").string() + "'; exec sleep 300", {},
                      data / "state/comfyui/one");
  // An older start that only names its base folder among its arguments.
  pid_t named = start("sleep 300; true", {"--base-directory", (data / "state/comfyui/two").string()}, std::nullopt);
  // Another data folder's engine, and a folder whose name only begins alike.
  pid_t other = start("exec sleep 300", {}, dir / "other/state/comfyui/three");
  // The path begins with the same characters as the data folder, "studio" against "studio-copy",
  // so a plain text prefix test would wrongly end this one.
  pid_t alike = start("exec sleep 300", {}, fs::path(data.string() + "-copy") / "state/tela/four");
  for (int i = 0; i < 300 && read_file(dir / "helper").empty(); ++i) std::this_thread::sleep_for(10ms);
  pid_t helper = std::stoi(read_file(dir / "helper"));
  // Each has become the sleep, its environment and arguments in place.
  std::this_thread::sleep_for(100ms);

  auto ended = end_left_engines(data);
  EXPECT_TRUE(ends_within(comfy, 5s));
  EXPECT_TRUE(ends_within(helper, 5s));
  EXPECT_TRUE(ends_within(named, 5s));
  EXPECT_FALSE(process_gone(other));
  EXPECT_FALSE(process_gone(alike));
  // Finding an engine must list it once, even though its helper carries the same inherited
  // variable.
  EXPECT_EQ(std::count(ended.begin(), ended.end(), comfy), 1);
  // Ends the two spared processes and whatever a failed expectation left. The check for p > 0
  // matters: kill with -1 would signal every process this user may signal.
  for (pid_t p : {other, alike, comfy, helper, named})
    if (p > 0 && !process_gone(p)) ::kill(p, SIGKILL);
}

TEST_F(EngineProcessTest, KillingAnEndedEngineSucceedsAndAMovedEngineKeepsRunning) {
  auto ended = spawn("exit 0", 1);
  ASSERT_TRUE(ended.child.wait().ok());
  EXPECT_TRUE(kill_process_tree(ended.child).ok());

  auto running = spawn("exec sleep 30", 1);
  // Read before the move, because afterwards the handle belongs to slot. Neither the move nor the
  // emptied source may stop the process.
  pid_t pid = running.child.pid();
  EngineProcess slot = std::move(running);
  EXPECT_FALSE(process_gone(pid));
  slot = std::move(ended);  // replacing the slot's engine ends it
  EXPECT_TRUE(ends_within(pid, 5s));
}

}  // namespace
}  // namespace tessarix::studio
