// Finding, starting and probing the outside assistant programs, against
// the Node stand-ins under their real names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "src/studio_agent/external.h"
#include "tests/studio_agent_doubles/external_fixture.h"
#include "tests/testkit/processes.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::studio_agent {
namespace {

using testing::StandIns;
using json::Value;
namespace fs = std::filesystem;

// The mode is set by a separate chmod, so the file gets exactly the bits asked for, whatever the
// umask is.
void make_program(const fs::path& p, mode_t mode = 0755) {
  testkit::write_file(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), mode);
}

TEST(ExternalFinder, SearchesPathThenTheUserFoldersFolderByFolder) {
  StandIns s;
  fs::path a = s.dir / "a", b = s.dir / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  // Besides the two real folders this PATH has a relative entry and an empty one between the
  // colons. A shell would read the empty entry as the current folder; the finder must pass over
  // both.
  s.extra["PATH"] = "relative:" + a.string() + "::" + b.string();
  auto find = [&](ExternalKind k) { return resolve_cli_path(k, s.env()).value_or(fs::path()); };

  // Nothing anywhere; a directory of the name and a file without the
  // execute bit are no programs.
  EXPECT_EQ(find(ExternalKind::codex), fs::path());
  fs::create_directories(a / "codex");
  make_program(b / "traecli", 0644);
  EXPECT_EQ(find(ExternalKind::codex), fs::path());
  EXPECT_EQ(find(ExternalKind::trae), fs::path());

  // Folder-major: cbc in the first folder wins over codebuddy in the second.
  make_program(b / "codebuddy");
  make_program(a / "cbc");
  // WorkBuddy has two program names. All names are tried in one folder before the next folder is
  // looked at, and within a folder `codebuddy` comes before `cbc`, as the next step shows.
  EXPECT_EQ(find(ExternalKind::work_buddy), a / "cbc");
  make_program(a / "codebuddy");
  EXPECT_EQ(find(ExternalKind::work_buddy), a / "codebuddy");

  // The per-user folders come after PATH; a relative PATH entry is never
  // looked at even when it holds the program.
  fs::create_directories("relative");
  // The path is relative to the test's own working folder, so a finder that did follow the
  // relative entry would really find a program here.
  make_program(fs::path("relative") / "traecli");
  make_program(s.home() / ".local/bin/traecli");
  EXPECT_EQ(find(ExternalKind::trae), s.home() / ".local/bin/traecli");
  fs::remove_all("relative");
  make_program(s.home() / ".npm-global/bin/codex");
  EXPECT_EQ(find(ExternalKind::codex), s.home() / ".npm-global/bin/codex");
  // The npm prefix from the environment is searched before `.npm-global` in the home folder, where
  // a codex already exists.
  s.extra["NPM_CONFIG_PREFIX"] = (s.dir / "npm").string();
  make_program(s.dir / "npm/bin/codex");
  EXPECT_EQ(find(ExternalKind::codex), s.dir / "npm/bin/codex");
}

TEST(ExternalFinder, AProgramThisUserMayNotRunIsNotFound) {
  // Root passes most permission checks, so the body is also run as an ordinary user. Mode 0600
  // lets nobody execute the file; 0700 lets its owner, who is the user that made it.
  testkit::run_also_unprivileged([] {
    StandIns s;
    make_program(s.bin() / "codex", 0600);
    EXPECT_FALSE(resolve_cli_path(ExternalKind::codex, s.env()));
    ::chmod((s.bin() / "codex").c_str(), 0700);
    EXPECT_EQ(resolve_cli_path(ExternalKind::codex, s.env()), s.bin() / "codex");
  });
}

TEST(ExternalStart, TheChildLosesTheEnclosingSessionsVariablesAndFindsItsOwnFolder) {
  StandIns s;
  s.install("codex");
  s.scenario(Value{{"login", {{"exit", 0}}}});
  // The variables are set in the test process itself, since that is what a child would inherit.
  // They are unset right after the probe, before any check, so they do not leak into later tests.
  for (auto name : kRemovedCliVariables) ::setenv(std::string(name).c_str(), "outer", 1);
  auto state = probe_cli_login(ExternalKind::codex, s.bin() / "codex", s.env());
  for (auto name : kRemovedCliVariables) ::unsetenv(std::string(name).c_str());
  EXPECT_FALSE(state);
  Value rec = s.record();
  for (auto name : kRemovedCliVariables) EXPECT_TRUE(rec["env"][std::string(name)].is_null()) << name;
  EXPECT_EQ(rec["env"]["PATH"], s.bin().string() + ":" + s.bin().string());
  EXPECT_EQ(rec["argv"], Value::array({"login", "status"}));

  // A colon separates PATH entries, so the folder `/opt/a:b` cannot be written as one. PATH is
  // then left out of the variables to set, instead of adding two wrong folders.
  platform::ProcessOptions o = clean_cli_env("/opt/a:b/codex", s.env());
  EXPECT_TRUE(std::none_of(o.env_set.begin(), o.env_set.end(), [](auto& kv) { return kv.first == "PATH"; }));
}

struct ProbeCase {
  const char* name;
  ExternalKind kind;
  Value login;
  const char* status;
  const char* message;  // of probe_external_status; "" when ready
};

TEST(ExternalStatus, TheSignInProbeDecidesEachProgramsStatus) {
  // Codex and TRAE are judged by exit code and by what they print on stdout, in any letter case
  // and also in Chinese; stderr is not consulted. WorkBuddy is judged by exit code alone: the same
  // `not logged in` text is unavailable with 1 and available with 0.
  const ProbeCase cases[] = {
      {"signed in", ExternalKind::codex, {{"exit", 0}, {"stdout", "Logged in using ChatGPT\n"}}, "available", ""},
      {"says so in capitals", ExternalKind::codex, {{"exit", 0}, {"stdout", "NOT LOGGED IN\n"}}, "sign_in",
       "请先登录 Codex 官方命令行"},
      {"says so in Chinese", ExternalKind::trae, {{"exit", 0}, {"stdout", "当前未登录\n"}}, "sign_in",
       "请先登录 TRAE 官方命令行"},
      {"says so only on stderr", ExternalKind::codex, {{"exit", 0}, {"stderr", "not logged in"}}, "available", ""},
      {"fails silently", ExternalKind::trae, {{"exit", 1}}, "sign_in", "请先登录 TRAE 官方命令行"},
      {"version fails", ExternalKind::work_buddy, {{"exit", 1}, {"stdout", "not logged in"}}, "unavailable",
       "WorkBuddy 官方命令行暂不可用"},
      {"version works", ExternalKind::work_buddy, {{"exit", 0}, {"stdout", "not logged in"}}, "available", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns s;
    s.install(c.kind == ExternalKind::codex ? "codex" : c.kind == ExternalKind::trae ? "traecli" : "cbc");
    s.scenario(Value{{"login", c.login}});
    // The program is probed twice, once for the status shown in the list and once for the check
    // made before a turn, so the two cannot drift apart.
    EXPECT_EQ(probe_external_cli(c.kind, s.env()).status, c.status);
    auto ready = probe_external_status(c.kind, s.env());
    EXPECT_EQ(ready.ok() ? "" : ready.error().text(), c.message);
  }
}

TEST(ExternalStatus, AProbeThatNeverEndsIsUnavailableAndItsTreeIsEnded) {
  StandIns s;
  // With a probe limit of 1.5 seconds, the 6 seconds allowed below cover the start and the ending
  // of the tree but not an endless wait.
  external_times().probe = std::chrono::milliseconds(1500);
  s.install("codex");
  s.scenario(Value{{"login", {{"hang", true}}}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_external_cli(ExternalKind::codex, s.env()).status, "unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  Value rec = s.record();
  // Checked first, since without a recorded grandchild the test would say nothing about the
  // processes that the probe's program started itself.
  ASSERT_TRUE(rec["grandchild"].is_number());
  EXPECT_TRUE(testkit::ends_within(rec["pid"].get<pid_t>(), std::chrono::seconds(3)));
  EXPECT_TRUE(testkit::ends_within(rec["grandchild"].get<pid_t>(), std::chrono::seconds(3)));
}

TEST(ExternalStatus, ADesktopApplicationWithoutItsCommandLineAsksForTheCli) {
  StandIns s;
  make_program(s.home() / "Applications/TRAE CN/TRAE CN");
  fs::create_directories(s.home() / "Applications/Codex/Codex");  // a folder, not the program
  // The TRAE application is present without its command line, which differs from having nothing at
  // all. For Codex the path exists but is a folder, so it counts as not installed.
  EXPECT_EQ(probe_external_cli(ExternalKind::trae, s.env()).status, "cli_required");
  EXPECT_EQ(probe_external_cli(ExternalKind::codex, s.env()).status, "not_installed");
  auto ready = probe_external_status(ExternalKind::trae, s.env());
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error().text(), "请先安装 TRAE 官方命令行");

  // All three, in kind order, probed at once.
  s.install("codex");
  s.scenario(Value{{"login", {{"exit", 0}}}});
  Value all = external_status_json(s.env());
  EXPECT_EQ(all, json::parse(R"([{"id":"codex","label":"Codex","status":"available"},
                                 {"id":"trae","label":"TRAE","status":"cli_required"},
                                 {"id":"work_buddy","label":"WorkBuddy","status":"not_installed"}])")
                     .value());
}

}  // namespace
}  // namespace tessarix::studio_agent
