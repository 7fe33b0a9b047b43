/*
 * Exercises the state directory readers, the credential checks, the file cache and the runtime log
 * against real files in a temporary directory. The reader and credential tests rewrite those files
 * step by step and compare the exact error text, so they also fix the order in which checks run.
 * The cache test sets modification times back and counts reads to tell a stored answer from a
 * fresh one. The log tests use a fake clock that is never advanced, which makes entry order depend
 * on writing order alone.
 */
#include "src/agent/worker_files.h"

#include <gtest/gtest.h>

#include "platform/secret/fake_secret.h"
#include "core/util/time.h"
#include "src/agent/runtime_log.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop_agent {
namespace {

using testkit::TempDir;
using testkit::write_file;

TEST(WorkerFiles, StatusAndState) {
  TempDir dir;
  // The outer result is a success here; it is the inner optional that is empty.
  EXPECT_FALSE(*read_state_json(dir / "state.json"));
  // The device_id key is unknown to a report and is ignored, and the absent runtime_backend falls
  // back to the empty string.
  write_file(dir / "status.json", R"({"state":"ready","reason":"","updated_at":"t","device_id":"9"})");
  EXPECT_EQ((*read_status_json(dir / "status.json"))->runtime_backend, "");
  // In order: a required field missing, a required field that is null, a leading byte order mark,
  // text after the closing brace, and a repeated key. They all end in the same fixed text.
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"state":"ready","updated_at":"t"})", false},
      {R"({"state":"ready","reason":null,"updated_at":"t"})", false},
      {"\xEF\xBB\xBF{\"state\":\"a\",\"reason\":\"\",\"updated_at\":\"t\"}", false},
      {R"({"state":"a","reason":"","updated_at":"t"} x)", false},
      {R"({"state":"a","state":"b","reason":"","updated_at":"t"})", false},
  };
  for (const auto& c : cases) {
    write_file(dir / "status.json", c.body);
    auto r = read_status_json(dir / "status.json");
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), "本地接单服务 状态文件无效。");
    }
  }
  // The "0" id is accepted by the reader and turns into "no id" only in format_opt_u64. A null
  // active reads as absent, and the unknown nested key x does no harm.
  write_file(dir / "state.json", R"({"device_id":"0","active":null,"x":{"y":[1]}})");
  auto s = read_state_json(dir / "state.json");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(format_opt_u64((*s)->device_id));
  EXPECT_FALSE((*s)->active);
  // An empty active object is not the same as null: job and phase are then required.
  write_file(dir / "state.json", R"({"active":{}})");
  EXPECT_FALSE(read_state_json(dir / "state.json").ok());
  // 8u << 20 is 8,388,608 bytes, so the spaces plus the two braces make 8,388,610, over the limit.
  // The error differs from the one for invalid content.
  write_file(dir / "state.json", std::string(8u << 20, ' ') + "{}");
  EXPECT_EQ(read_state_json(dir / "state.json").error().text(), "本地接单服务 状态超过读取限制。");
  // Two braces and 8,388,606 spaces give exactly 8,388,608 bytes: the limit itself is still
  // allowed.
  write_file(dir / "state.json", "{}" + std::string((8u << 20) - 2, ' '));
  EXPECT_TRUE(read_state_json(dir / "state.json").ok());
}

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_default_secret_protector(fake); }
  // The default protector is shared beyond this fixture, so the fake is withdrawn after each test.
  void TearDown() override { platform::set_default_secret_protector(nullptr); }
  // Folds success and failure into one string, so a step can compare address, tenant and token, or
  // the error text, in a single expectation.
  std::string outcome() {
    auto c = read_device_credentials(dir.path());
    return c.ok() ? "ok " + c->base_url + " " + c->tenant_id + " " + c->token : c.error().text();
  }
  // Writes all three files a bound device needs. The token gets the fake protector's prefix to
  // stand as a protected blob, and its default of 43 characters lies within the accepted 32 to
  // 256.
  void bound(const std::string& state, const std::string& install, const std::string& token_file = "device.token",
             const std::string& token = std::string(43, 'a')) {
    write_file(dir / "state.json", state);
    write_file(dir / "install.json", install);
    write_file(dir / token_file, std::string(platform::FakeSecretProtector::kPrefix) + token);
  }
  std::shared_ptr<platform::FakeSecretProtector> fake = std::make_shared<platform::FakeSecretProtector>();
  TempDir dir;
};

// Each step changes the files so that one particular check decides the outcome. Files stay in the
// directory between steps, and bound() overwrites just the three it names.
TEST_F(Credentials, Steps) {
  EXPECT_EQ(outcome(), "请先在机主工作台完成设备绑定，再访问对应租户的云端服务。");
  const std::string install = R"({"base_url":"https://p.example","tenant_id":"42"})";
  // The tenant is a number in state.json and a string in install.json, yet both come out as "42"
  // and match.
  bound(R"({"base_url":"https://p.example","tenant_id":42,"device_id":7})", install);
  EXPECT_EQ(outcome(), "ok https://p.example 42 " + std::string(43, 'a'));
  bound(R"({"base_url":"https://p.example","tenant_id":43,"device_id":7})", install);
  EXPECT_EQ(outcome(), "设备绑定信息已变更，请刷新后重试。");
  // A tenant of "0" is refused by itself, before it is compared with the 42 in state.json.
  bound(R"({"base_url":"https://p.example","tenant_id":42,"device_id":7})", R"({"base_url":"https://p.example","tenant_id":"0"})");
  EXPECT_EQ(outcome(), "设备租户信息无效。");
  // The plain http address fails normalisation, so the mismatch with the https address in
  // state.json is never reached.
  bound(R"({"base_url":"https://p.example","tenant_id":42,"device_id":7})", R"({"base_url":"http://p.example","tenant_id":42})");
  EXPECT_EQ(outcome(), "请输入有效的 HTTPS 平台 API 地址。");
  // Mixed-case hex digits are allowed, and the case is kept in the token file name.
  const std::string slot = "0123ABCD-0123-4567-89ab-0123456789AB";
  bound(R"({"base_url":"https://p.example","tenant_id":42,"device_id":7,"installation_id":")" + slot +
            R"(","credential_slot":")" + slot + "\"}",
        install, "device-" + slot + ".token");
  EXPECT_TRUE(outcome().starts_with("ok"));
  // The slot is well formed but differs from installation_id "x", so the device.token written here
  // is not used as a fallback.
  bound(R"({"base_url":"https://p.example","tenant_id":42,"device_id":7,"installation_id":"x","credential_slot":")" +
            slot + "\"}",
        install);
  EXPECT_EQ(outcome(), "设备认证信息无效。");
  // One character too short, one too long, and a 41-character token whose length is fine but whose
  // + is not allowed.
  for (std::string token : {std::string(31, 'a'), std::string(257, 'a'), std::string(40, 'a') + "+"}) {
    bound(R"({"base_url":"https://p.example","tenant_id":42,"device_id":7})", install, "device.token", token);
    EXPECT_EQ(outcome(), "设备认证信息无效。") << token.size();
  }
  bound(R"({"base_url":"https://p.example","tenant_id":42,"device_id":7})", install, "device.token", std::string(256, 'a'));
  EXPECT_TRUE(outcome().starts_with("ok"));
  // The 256-character token from the previous step is still on disk, so only decryption fails. The
  // flag stays set, but the remaining two steps stop before decryption.
  fake->fail_unprotect = true;
  EXPECT_EQ(outcome(), "无法解密当前用户的设备认证信息。");
  std::filesystem::remove(dir / "device.token");
  EXPECT_EQ(outcome(), "无法读取设备认证信息。");
  // An empty file can be read, so it is reported as invalid rather than unreadable.
  write_file(dir / "device.token", "");
  EXPECT_EQ(outcome(), "设备认证信息无效。");
}

// The status query's files are read again only when they changed: a new
// version by rename, an edit in place, a removal. A file changed within
// the settling time is read each time until it settles.
TEST(WorkerFileCache, ReadsAFileAgainOnlyWhenItChanged) {
  TempDir dir;
  const auto path = dir / "status.json";
  // Replaces the file by rename and dates it an hour back, well past the one-second settling time,
  // so the first read may be stored. A failed ASSERT here leaves only the lambda, not the test.
  auto write_old = [&](const std::string& body) {
    write_file(dir / "status.tmp", body);
    std::filesystem::rename(dir / "status.tmp", path);
    std::error_code ec;
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1), ec);
    ASSERT_FALSE(ec);
  };
  auto state_of = [](const Result<std::optional<AgentReport>>& r) {
    if (!r.ok()) return r.error().text();
    return *r ? (*r)->state : std::string("absent");
  };
  WorkerFileCache cache(std::chrono::seconds(1));
  write_old(R"({"state":"ready","reason":"","updated_at":"1"})");
  EXPECT_EQ(state_of(cache.status_json(path)), "ready");
  EXPECT_EQ(state_of(cache.status_json(path)), "ready");
  EXPECT_EQ(cache.reads(), 1u);

  // Same size, replaced by rename, its time set back as before.
  write_old(R"({"state":"stall","reason":"","updated_at":"2"})");
  EXPECT_EQ(state_of(cache.status_json(path)), "stall");
  EXPECT_EQ(cache.reads(), 2u);

  // Invalid content is remembered as such until it changes.
  write_old(R"({"state":"ready"})");
  EXPECT_EQ(state_of(cache.status_json(path)), "本地接单服务 状态文件无效。");
  EXPECT_EQ(state_of(cache.status_json(path)), "本地接单服务 状态文件无效。");
  // The third read is the first sight of the bad file; the repeated query got the stored error.
  EXPECT_EQ(cache.reads(), 3u);

  std::filesystem::remove(path);
  EXPECT_EQ(state_of(cache.status_json(path)), "absent");

  // Just written: not trusted yet.
  write_file(path, R"({"state":"ready","reason":"","updated_at":"3"})");
  // Still 3, because finding the file absent adds no read.
  std::size_t before = cache.reads();
  EXPECT_EQ(state_of(cache.status_json(path)), "ready");
  EXPECT_EQ(state_of(cache.status_json(path)), "ready");
  EXPECT_EQ(cache.reads(), before + 2);

  // The other three readers keep their own results.
  write_file(dir / "install.json", R"({"base_url":"https://p.example","tenant_id":7,"ticket":"secret-ticket"})");
  write_file(dir / "desktop-binding.json", R"({"application_id":"3"})");
  write_file(dir / "state.json", R"({"device_id":42})");
  // Dated back so that the first read of each file is stored; otherwise the count at the end would
  // grow with every query.
  for (const char* f : {"install.json", "desktop-binding.json", "state.json"}) {
    std::error_code ec;
    std::filesystem::last_write_time(dir / f, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1),
                                     ec);
  }
  // Eight queries in all, install_config being asked twice a round, yet each file is read once.
  for (int i = 0; i < 2; ++i) {
    // The file gives no comfy_url, so this is the reader's default.
    EXPECT_EQ((*cache.install_config(dir.path()))->comfy_url, "http://127.0.0.1:8188");
    EXPECT_EQ((*cache.install_config(dir.path()))->ticket, "") << "the ticket is not kept between polls";
    EXPECT_EQ((*cache.binding_record(dir / "desktop-binding.json"))->application_id, "3");
    EXPECT_EQ(format_opt_u64((*cache.state_json(dir / "state.json"))->device_id), "42");
  }
  // Two reads of the unsettled status file plus one for each of the three other files.
  EXPECT_EQ(cache.reads(), before + 5);
}

TEST(RuntimeLogFile, AppendKeepsHundredValidEntries) {
  TempDir dir;
  util::FakeClock clock(util::from_unix_seconds(1'700'000'000));
  RuntimeLog log(dir.path(), clock);
  log.append("info", "first", "x");
  auto text = testkit::read_file(dir / "desktop-runtime-logs.json");
  // Without a state.json there is no installation to name, and the key is left out rather than
  // written empty.
  EXPECT_EQ(text.find("installation_id"), std::string::npos);
  write_file(dir / "state.json", R"({"installation_id":"inst-1"})");
  // Together with "first" this makes 101 entries, one over the cap, so the oldest is dropped and
  // e0 moves to the front.
  for (int i = 0; i < 100; ++i) log.append("info", "e" + std::to_string(i), "m");
  auto entries = read_runtime_logs(dir / "desktop-runtime-logs.json").value().value();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().event, "e0");
  EXPECT_EQ(entries.back().installation_id, "inst-1");
  auto shown = collect_runtime_logs(dir.path(), 1'700'000'000).value();
  EXPECT_EQ(shown.size(), 100u);
  // With state.json invalid, append leaves a readable log of 100 entries, while collecting reports
  // the state file's error.
  write_file(dir / "state.json", "not json");
  log.append("info", "skipped", "m");
  EXPECT_EQ(read_runtime_logs(dir / "desktop-runtime-logs.json")->value().size(), 100u);
  EXPECT_EQ(collect_runtime_logs(dir.path(), 0).error().text(), "本地接单服务 状态文件无效。");
}

TEST(RuntimeLogFile, ShowsTheBindingRequestOnceTheWorkerRegistered) {
  TempDir dir;
  util::FakeClock clock(util::from_unix_seconds(1'700'000'000));
  RuntimeLog log(dir.path(), clock);
  write_file(dir / "state.json", R"({"installation_id":"inst-old"})");
  log.append("info", "agent_stopped", "old installation");
  // With state.json gone, the next entry is stored without an installation id, as happens before
  // registration.
  std::filesystem::remove(dir / "state.json");
  log.append("info", "device_bind_requested", "已保存设备绑定申请，等待平台注册。");
  write_file(dir / "state.json", R"({"installation_id":"inst-1"})");
  log.append("info", "sharing_enabled", "已开启共享接单。");
  auto shown = collect_runtime_logs(dir.path(), 1'700'000'000).value();
  // The entry of inst-old is hidden once the current installation is inst-1, but the one without
  // an id is kept. The clock stands still, so the later-written entry comes first.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].event, "sharing_enabled");
  EXPECT_EQ(shown[1].event, "device_bind_requested");
}

TEST(RuntimeLogFile, Validity) {
  const std::int64_t now = 1'000'000;
  LocalLogEntry base{"0b9f5e0e-6f5c-4c59-9d51-2f1e3d7c1a11", now, "info", "e", "m", std::nullopt, ""};
  // Changes a fresh copy of the valid entry, so each expectation depends on one altered field.
  auto with = [&](auto change) {
    LocalLogEntry e = base;
    change(e);
    return log_entry_is_valid(e, now);
  };
  // 604,800 seconds are seven days. Both ends are inclusive: exactly seven days old and exactly
  // 300 seconds ahead pass, one second further fails.
  EXPECT_TRUE(with([&](auto& e) { e.occurred_at = now - 604800; }));
  EXPECT_FALSE(with([&](auto& e) { e.occurred_at = now - 604801; }));
  EXPECT_TRUE(with([&](auto& e) { e.occurred_at = now + 300; }));
  EXPECT_FALSE(with([&](auto& e) { e.occurred_at = now + 301; }));
  // Ids are accepted in braces and upper case, and also without dashes.
  EXPECT_TRUE(with([](auto& e) { e.id = "{0B9F5E0E-6F5C-4C59-9D51-2F1E3D7C1A11}"; }));
  EXPECT_TRUE(with([](auto& e) { e.id = "0b9f5e0e6f5c4c599d512f1e3d7c1a11"; }));
  EXPECT_FALSE(with([](auto& e) { e.id = "nope"; }));
  EXPECT_FALSE(with([](auto& e) { e.level = "debug"; }));
  EXPECT_FALSE(with([](auto& e) { e.message = "a\nb"; }));
  // The character takes three bytes in UTF-8, so 500 of them are 1,500 bytes. Passing at 500 and
  // failing at 501 shows that characters are counted, not bytes.
  std::string cjk;
  for (int i = 0; i < 500; ++i) cjk += "中";
  EXPECT_TRUE(with([&](auto& e) { e.message = cjk; }));
  EXPECT_FALSE(with([&](auto& e) { e.message = cjk + "中"; }));
  // The match comes from the event and ignores case. The task id also contains the keyword, but
  // the next line shows that a task id alone does not match.
  EXPECT_TRUE(log_entry_matches_keyword("comfy", {"", 0, "info", "ComfyUI", "", "t-comfy", ""}));
  EXPECT_FALSE(log_entry_matches_keyword("zzz", {"", 0, "info", "e", "m", "zzz", ""}));
}

TEST(RuntimeLogFile, TaskIdRoundTripsAndNullReadsAbsent) {
  TempDir dir;
  util::FakeClock clock(util::from_unix_seconds(1'000'000));
  write_file(dir / "desktop-runtime-logs.json",
             R"({"entries":[{"id":"0b9f5e0e-6f5c-4c59-9d51-2f1e3d7c1a11","occurred_at":1000000,"level":"info","event":"a","message":"m","task_id":"t1"},)"
             R"({"id":"1b9f5e0e-6f5c-4c59-9d51-2f1e3d7c1a11","occurred_at":1000000,"level":"info","event":"b","message":"m","task_id":null}]})");
  // Appending rewrites the stored entries too, which is how the null task_id of entry b disappears
  // from the file.
  RuntimeLog(dir.path(), clock).append("warn", "c", "m");
  auto text = testkit::read_file(dir / "desktop-runtime-logs.json");
  EXPECT_NE(text.find(R"("task_id":"t1")"), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);
  auto shown = collect_runtime_logs(dir.path(), 1'000'000).value();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].event, "c") << "newest first, later-written first among equal times";
  // Compared as exact text, which fixes the key order and shows that an empty installation id is
  // omitted.
  EXPECT_EQ(to_json(shown[2]).dump(), R"({"id":"0b9f5e0e-6f5c-4c59-9d51-2f1e3d7c1a11","occurred_at":1000000,"level":"info","event":"a","message":"m","task_id":"t1"})");
  // Collecting also reads this second log file, and broken content there fails the whole call
  // instead of returning the entries of the other file.
  write_file(dir / "runtime-logs.json", "{");
  EXPECT_EQ(collect_runtime_logs(dir.path(), 1'000'000).error().text(), "暂时无法读取本机运行日志。");
}

}  // namespace
}  // namespace tessarix::desktop_agent
