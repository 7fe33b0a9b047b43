/*
 * Runs the benchmark's platform calls against a local fake server and checks both ends: the
 * requests that reach the server and the results or error texts that come back. Small builders
 * make the identity, the run records and the call context; a server test points the context at the
 * fake, sets the reply, and compares exact JSON text or the start of an error. Origin choice and
 * envelope parsing are called directly from tables of cases, with no server. The expected errors
 * tell apart a failed connection, an unparsable reply and a refusal by the platform.
 */
#include "src/benchmark/platform_calls.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/util/sha256.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/counting_listener.h"
#include "tests/testkit/fifo.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::benchmark {
namespace {

namespace fs = std::filesystem;
using OV = json::OrderedValue;
using fakes::FakePlatform;
using testkit::Reply;
using testkit::TempDir;

// Writes the saved connection that platform_api_origin reads from the state directory. It holds a
// base_url and nothing else, so the address can be used without a key beside it.
void save_connection(const fs::path& state_dir, const std::string& address) {
  OV record = {{"base_url", address}};
  testkit::write_file(state_dir / "desktop-cloud.json", record.dump());
}

// The hash holds a slash, a plus, a space and an equals sign on purpose: these change when encoded
// into a query but must stay as they are in a header or a JSON body.
MachineIdentity identity() { return {"hash/+ =1", "desk", "Test GPU", "Debian"}; }

// Leaves every optional field unset, so a test that adds none of them sees the defaults of the
// finish body.
FinishRun finish(std::string run_no, std::string status, std::uint64_t ms) {
  FinishRun r;
  r.run_no = std::move(run_no);
  r.status = std::move(status);
  r.elapsed_ms = ms;
  return r;
}

StartRun start(std::uint64_t case_id, std::string slug) {
  StartRun r;
  r.case_id = case_id;
  r.workflow_slug = std::move(slug);
  return r;
}

// The origin goes in as the caller's candidate, which comes first, so a server test reaches the
// fake whatever the state directory holds. The stored origin is left empty.
CallContext context(const std::string& origin, const fs::path& state_dir) {
  return {origin, {state_dir, ""}, identity()};
}

// A candidate is cleaned before it is judged, and one that cleans to nothing gives way to the
// next: caller, saved connection, stored setting, then the built-in default.
TEST(Origin, CandidatesInOrderEachCleaned) {
  TempDir t;
  const std::string def(kDefaultPlatformOrigin), legacy(kLegacyPlatformOrigin);
  struct Case {
    std::optional<std::string> caller;
    std::optional<std::string> saved;
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {" https://a.example/// ", "https://saved.example", "", "https://a.example"},
      {"", "https://saved.example/", "", "https://saved.example"},
      {"  ", "https://saved.example", "", "https://saved.example"},
      {"/", std::nullopt, "https://stored.example", "https://stored.example"},
      {"https://", "", "https://stored.example/", "https://stored.example"},
      {std::nullopt, "", legacy, def},
      {std::nullopt, std::nullopt, legacy + "/", def},
      {legacy, std::nullopt, "", legacy},
      {std::nullopt, legacy, "", legacy},
      {"https://a.example/prefix/", std::nullopt, "", "https://a.example/prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller.value_or("(none)") + " | " + c.saved.value_or("(none)") + " | " + c.stored);
    // The rows share one directory, so the file of the row before must go; otherwise a row with no
    // saved connection would still find one.
    fs::remove(t / "desktop-cloud.json");
    if (c.saved) save_connection(t.path(), *c.saved);
    auto caller = c.caller ? std::optional<std::string_view>(*c.caller) : std::nullopt;
    EXPECT_EQ(platform_api_origin(caller, {t.path(), c.stored}), c.want);
  }
  // An unreadable saved connection only skips that source.
  testkit::write_file(t / "desktop-cloud.json", "{not json");
  EXPECT_EQ(platform_api_origin(std::nullopt, {t.path(), "https://stored.example"}), "https://stored.example");
}

// Compares the whole dumped data or the whole error text, so a missing data member, which becomes
// {}, stays distinct from an explicit null, which stays null.
TEST(Envelope, SuccessOnlyForTheInteger1) {
  struct Case {
    const char* reply;
    std::optional<const char*> data;  // else the error
    const char* error;
  };
  // The text "1" and the float 1.0 are both refused although they look equal to 1. Once msg is
  // present it decides: an empty msg gives an empty error, and the number 5 gives the general text
  // without falling back to message. A reply with no code at all is a failure that still reports
  // its msg.
  const Case cases[] = {
      {R"({"code":1,"data":{"a":1}})", R"({"a":1})", ""},
      {R"({"code":1})", "{}", ""},
      {R"({"code":1,"data":null})", "null", ""},
      {R"({"code":"1"})", std::nullopt, "平台接口返回异常"},
      {R"({"code":1.0})", std::nullopt, "平台接口返回异常"},
      {R"({"code":0,"msg":""})", std::nullopt, ""},
      {R"({"code":0,"msg":5,"message":"hidden"})", std::nullopt, "平台接口返回异常"},
      {R"({"code":0,"message":"设备未授权"})", std::nullopt, "设备未授权"},
      {R"({"msg":"no code"})", std::nullopt, "no code"},
      {R"({})", std::nullopt, "平台接口返回异常"},
      {R"([1])", std::nullopt, "平台接口返回异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = parse_platform_envelope(OV::parse(c.reply));
    if (c.data) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->dump(), *c.data);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(FetchCases, AsksWithTheIdentityAndAddsItToTheCases) {
  TempDir t;
  FakePlatform platform;
  // The reply already has a hardware member, to show that the call overwrites it with the
  // machine's own. It keeps its second place in the ordered output, while api_origin is new and
  // comes last.
  platform.set_benchmark_cases({{"cases", OV::array({{{"id", 7}}})}, {"hardware", "old"}});
  // The added slash must be gone from both the request and the returned api_origin; the expected
  // text below uses the bare base_url.
  auto r = benchmark_fetch_cases(context(platform.base_url() + "/", t.path()));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->dump(),
            R"({"cases":[{"id":7}],"hardware":{"device_name":"desk","gpu_name":"Test GPU","machine_hash":"hash/+ =1",)"
            R"("os":"Debian"},"api_origin":")" + platform.base_url() + R"("})");
  auto calls = platform.benchmark_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The same hash appears encoded here and unencoded in the header checked next: slash becomes
  // %2F, plus %2B, equals %3D, and the space a plus.
  EXPECT_EQ(calls[0].query, "machine_hash=hash%2F%2B+%3D1");
  EXPECT_EQ(calls[0].machine_hash, "hash/+ =1");
  EXPECT_EQ(calls[0].client_version, "0.1.49");
  EXPECT_EQ(calls[0].user_agent, "Tessarin/0.1.49");

  // Cases that are not an object pass through unchanged.
  platform.set_benchmark_cases(OV::array({1, 2}));
  EXPECT_EQ(benchmark_fetch_cases(context(platform.base_url(), t.path()))->dump(), "[1,2]");
}

TEST(FetchCases, RepliesJudgedByTheirBody) {
  TempDir t;
  FakePlatform platform;
  // A 500 whose body is a valid envelope with code 1 counts as success, so the status is not
  // consulted while the body can be read as an envelope.
  platform.fail_next("/benchmark/cases", Reply::json(500, R"({"code":1,"data":{"x":1}})"));
  auto ok = benchmark_fetch_cases(context(platform.base_url(), t.path()));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["x"], 1);

  platform.fail_next("/benchmark/cases", Reply::text(200, "<html>"));
  auto bad = benchmark_fetch_cases(context(platform.base_url(), t.path()));
  ASSERT_FALSE(bad.ok());
  // rfind with start position 0 can match at the beginning only, so this tests a prefix and leaves
  // the parser's own detail after it free to vary.
  EXPECT_EQ(bad.error().text().rfind("解析考题响应失败：", 0), 0u) << bad.error().text();

  // A refusal with no envelope is named by its status, not as a parse failure.
  platform.fail_next("/benchmark/cases", Reply::text(404, ""));
  auto missing = benchmark_fetch_cases(context(platform.base_url(), t.path()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("连接平台考题服务失败：服务器返回 HTTP 404，找不到所请求的服务：HTTP 404", 0), 0u)
      << missing.error().text();

  // A port that nothing listens on makes the connection fail at once, without depending on a
  // remote host.
  std::string dead = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  auto none = benchmark_fetch_cases(context(dead, t.path()));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text().rfind("连接平台考题服务失败：无法连接服务器，请检查网络连接和服务地址：could not connect", 0), 0u)
      << none.error().text();

  // Plain http goes to this machine only; nothing is sent elsewhere.
  auto plain = benchmark_fetch_cases(context("http://platform.example", t.path()));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text(), "连接平台考题服务失败：平台地址必须使用 HTTPS（本机地址除外）");

  // A redirect to another host that is not public is refused before connecting.
  testkit::CountingListener inside("127.0.0.2");
  // A listener without a port would count zero connections whatever the client did, and the last
  // check of this test would prove nothing.
  ASSERT_NE(inside.port(), 0);
  platform.fail_next("/benchmark/cases", Reply::empty(302).header("Location", "https://127.0.0.2:" +
                                                                               std::to_string(inside.port()) + "/x"));
  auto inward = benchmark_fetch_cases(context(platform.base_url(), t.path()));
  ASSERT_FALSE(inward.ok());
  EXPECT_EQ(inward.error().text().rfind("连接平台考题服务失败：目标地址不在允许的公网范围：address not allowed", 0), 0u)
      << inward.error().text();
  // The error text alone could also come after a connection attempt; the zero count shows that the
  // address was refused before one was made.
  EXPECT_EQ(inside.connections(), 0u);
}

TEST(Runs, BodiesAsTheyGoOut) {
  TempDir t;
  FakePlatform platform;
  auto c = context(platform.base_url(), t.path());

  auto started = benchmark_start_run(c, start(42, "flux"));
  ASSERT_TRUE(started.ok()) << started.error().chain();
  EXPECT_TRUE((*started).contains("run_no"));
  auto sized_start = start(1, "w");
  // An empty model that is set must go out as empty. Only an unset one is replaced by the
  // identity's "Test GPU", as the first start shows.
  sized_start.gpu_model = "";
  sized_start.vram_gb = 24;
  ASSERT_TRUE(benchmark_start_run(c, sized_start).ok());

  testkit::write_file(t / "out.png", "image bytes");
  testkit::write_file(t / "empty.png", "");
  FinishRun full = finish("R-1", "completed", 1234);
  // The path is padded to show that it is trimmed before the file is opened: the body still
  // reports 11 bytes, the length of "image bytes", and their digest.
  full.output_path = " " + (t / "out.png").string() + " ";
  full.output_duration_sec = 12.5;
  full.output_width = 640;
  full.output_height = 480;
  full.gpu_model = "RTX";
  full.vram_gb = 24;
  FinishRun bare = finish("R-2", "weird", 0);
  FinishRun sized = finish("R-3", "failed", 5);
  // A blank path counts as no output, yet the width and height set below are still sent, because
  // they do not depend on the file.
  sized.output_path = "   ";
  sized.output_width = 640;
  sized.output_height = 480;
  sized.failure_reason = "oom";
  FinishRun missing = finish("R-4", "aborted", 5);
  missing.output_path = (t / "nope.png").string();
  // An empty file is still a file: it is reported with 0 bytes and the digest of no data, unlike
  // the missing file of R-4, which leaves output_meta empty.
  FinishRun empty = finish("R-5", "completed", 5);
  empty.output_path = (t / "empty.png").string();
  // The order here, with the two starts before and the two subscriptions after, is the order of
  // the expected list, since the fake's record is compared as a whole.
  for (const auto* run : {&full, &bare, &sized, &missing, &empty}) ASSERT_TRUE(benchmark_finish_run(c, *run).ok());
  ASSERT_TRUE(benchmark_subscribe_notify(c, "flux", std::nullopt).ok());
  ASSERT_TRUE(benchmark_subscribe_notify(c, "flux", "R-9").ok());

  std::vector<std::string> bodies;
  for (const auto& call : platform.benchmark_calls()) bodies.push_back(call.endpoint + " " + call.body.dump());
  const std::string h = R"("machine_hash":"hash/+ =1")";
  // Unset vram_gb goes out as 0.0 and 24 as 24.0, so the field is a float in each body. An unset
  // failure_reason or run_no becomes empty text instead of being left out.
  std::vector<std::string> want = {
      R"(start {"case_id":42,"client_version":"0.1.49","device_name":"desk","gpu_model":"Test GPU",)" + h +
          R"(,"vram_gb":0.0,"workflow_slug":"flux"})",
      R"(start {"case_id":1,"client_version":"0.1.49","device_name":"desk","gpu_model":"",)" + h +
          R"(,"vram_gb":24.0,"workflow_slug":"w"})",
      R"(finish {"elapsed_ms":1234,"failure_reason":"","gpu_model":"RTX",)" + h +
          R"(,"output_meta":{"bytes":11,"duration_sec":12.5,"height":480,"sha256":")" +
          util::sha256_hex("image bytes") + R"(","width":640},"run_no":"R-1","status":"completed","vram_gb":24.0})",
      R"(finish {"elapsed_ms":0,"failure_reason":"","gpu_model":"Test GPU",)" + h +
          R"(,"output_meta":{},"run_no":"R-2","status":"weird","vram_gb":0.0})",
      R"(finish {"elapsed_ms":5,"failure_reason":"oom","gpu_model":"Test GPU",)" + h +
          R"(,"output_meta":{"height":480,"width":640},"run_no":"R-3","status":"failed","vram_gb":0.0})",
      R"(finish {"elapsed_ms":5,"failure_reason":"","gpu_model":"Test GPU",)" + h +
          R"(,"output_meta":{},"run_no":"R-4","status":"aborted","vram_gb":0.0})",
      R"(finish {"elapsed_ms":5,"failure_reason":"","gpu_model":"Test GPU",)" + h +
          R"(,"output_meta":{"bytes":0,"sha256":")" + util::sha256_hex("") +
          R"("},"run_no":"R-5","status":"completed","vram_gb":0.0})",
      R"(subscribe {)" + h + R"(,"run_no":"","workflow_slug":"flux"})",
      R"(subscribe {)" + h + R"(,"run_no":"R-9","workflow_slug":"flux"})",
  };
  EXPECT_EQ(bodies, want);
}

// A device or a FIFO named as the output is not read (it would never end):
// the finish goes out without the file's size and digest.
TEST(Runs, OutputThatIsNoRegularFileIsNotRead) {
  testkit::TempDir t;
  ASSERT_TRUE(testkit::make_fifo(t / "pipe"));
  for (const std::string& path : {std::string("/dev/zero"), (t / "pipe").string(), t.path().string()}) {
    FinishRun run = finish("R-1", "completed", 5);
    run.output_path = path;
    // A reader that never ends is left behind rather than waited for.
    auto answer = std::make_shared<std::promise<json::Value>>();
    // The future is taken before the thread starts. The promise is shared and the run copied, so a
    // thread that hangs can outlive this test without touching its locals.
    auto body = answer->get_future();
    std::thread([answer, run] { answer->set_value(finish_body(MachineIdentity{}, run)); }).detach();
    // The assertion must end the test on a timeout, because the get() below would otherwise block
    // for as long as the reader does.
    ASSERT_EQ(body.wait_for(std::chrono::seconds(10)), std::future_status::ready) << path << ": never answered";
    EXPECT_EQ(body.get()["output_meta"], json::Value::object()) << path;
  }
}

TEST(Runs, FailuresCarryTheirCommandsTexts) {
  TempDir t;
  std::string dead = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  auto c = context(dead, t.path());
  EXPECT_EQ(benchmark_start_run(c, start(1, "w")).error().text().rfind("无法连接评估服务端：", 0), 0u);
  EXPECT_EQ(benchmark_finish_run(c, finish("R", "completed", 1)).error().text().rfind("提交评估结果失败：", 0), 0u);
  EXPECT_EQ(benchmark_subscribe_notify(c, "w", std::nullopt).error().text().rfind("订阅开放提醒失败：", 0), 0u);

  // The first half fails to connect; from here the server answers, so the same commands reach
  // their parse and envelope errors.
  FakePlatform platform;
  c = context(platform.base_url(), t.path());
  platform.fail_next("/benchmark/start", Reply::text(200, "x"));
  platform.fail_next("/benchmark/finish", Reply::text(200, "x"));
  platform.fail_next("/benchmark/subscribe", Reply::json(200, R"({"code":3,"msg":"已订阅"})"));
  EXPECT_EQ(benchmark_start_run(c, start(1, "w")).error().text().rfind("解析开考响应失败：", 0), 0u);
  EXPECT_EQ(benchmark_finish_run(c, finish("R", "completed", 1)).error().text().rfind("解析评估结果响应失败：", 0), 0u);
  // Compared whole, not by prefix: a refusal in the envelope carries the platform's own words with
  // nothing put before them.
  EXPECT_EQ(benchmark_subscribe_notify(c, "w", std::nullopt).error().text(), "已订阅");
}

}  // namespace
}  // namespace tessarix::benchmark
