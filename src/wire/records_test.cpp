/*
 * Pins how the wire records are read, filtered and written back, mostly by comparing exact JSON
 * text, so key order and the choice between null and an omitted key are part of what is checked.
 * Fetching and queue probing run against a fake HTTP server, and the hardware probe runs small
 * shell scripts in place of the real program. Tables of bad input check that a wrong type fails
 * the whole read instead of being converted or skipped.
 */
#include <gtest/gtest.h>

#include "platform/system/system.h"
#include "core/json/reader.h"
#include "src/wire/applications.h"
#include "src/wire/diagnostics.h"
#include "src/wire/history.h"
#include "src/wire/install.h"
#include "src/wire/platform.h"
#include "src/wire/workflows.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::wire {
namespace {

using testkit::FakeHttpServer;
using testkit::Reply;

// Takes the value unchecked, so the text has to be valid JSON. Input the parser itself may refuse
// goes through json::parse directly, as in Workflows.Reading.
Value parse(std::string_view text) { return json::parse(text).value(); }

// Keeps two results apart: an entry that cannot be read makes the whole list "unreadable", while a
// readable one that is not bindable is just left out, down to "[]".
std::string apps_outcome(const std::string& data) {
  auto apps = read_applications(parse(data));
  if (!apps.ok()) return "unreadable";
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& a : *apps) {
    if (bindable(a)) out.push_back(to_json(a));
  }
  return out.dump();
}

TEST(Applications, FilterAndShape) {
  // An application_id of 0 drops the entry even though id is 7, while null falls back to id and is
  // not written out. A status may be missing, but otherwise its case matters: "approved" stays and
  // "Approved" goes. workflow_version keeps the form it came in, number or string. The list may
  // stand alone or under "applications", where null is unreadable but an empty list is fine.
  struct Case {
    const char* data;
    const char* want;
  } cases[] = {
      {R"([{"application_id":0,"id":7}])", "[]"},
      {R"([{"application_id":null,"id":7,"x":{"y":1}}])", R"([{"id":7}])"},
      {R"([{"id":"0"},{"id":""},{"id":"00"},{"id":" "}])", R"([{"id":"00"},{"id":" "}])"},
      {R"([{"id":1,"status":"Approved"},{"id":2,"status":""},{"id":3},{"id":4,"status":"approved"}])",
       R"([{"id":3},{"id":4,"status":"approved"}])"},
      {R"([{"id":1,"os":"","arch":""},{"id":2,"os":"Windows"},{"id":3,"arch":"arm64"}])",
       R"([{"id":1,"os":"","arch":""}])"},
      {R"([{"id":1,"workflow_version":3},{"id":2,"workflow_version":"3"}])",
       R"([{"id":1,"workflow_version":3},{"id":2,"workflow_version":"3"}])"},
      {R"([{}])", "[]"},
      {R"({"applications":[{"id":5,"name":"a"}],"total":1})", R"([{"id":5,"name":"a"}])"},
      {R"({"applications":[]})", "[]"},
      {R"({"applications":null})", "unreadable"},
      {R"({})", "unreadable"},
      {R"(5)", "unreadable"},
      {R"([{"id":-1}])", "unreadable"},
      {R"([{"id":1.5}])", "unreadable"},
      {R"([{"id":1,"name":2}])", "unreadable"},
      {R"([null])", "unreadable"},
      {R"(["x"])", "unreadable"},
  };
  for (const auto& c : cases) EXPECT_EQ(apps_outcome(c.data), c.want) << c.data;
}

TEST(Applications, RequestShape) {
  FakeHttpServer server;
  server.route("GET", "/api/v1/idle-compute/desktop/applications",
               Reply::json(200, R"({"code":1,"data":[{"id":9,"status":"approved"},{"id":8,"status":"draft"}]})"));
  // The blanks around the key test that it is trimmed on the way to the Authorization header.
  auto got = fetch_applications(make_platform_client(), server.base_url(), " key ");
  ASSERT_TRUE(got.ok()) << got.error().chain();
  // The draft entry is gone, so fetch_applications applies the filter itself and callers get the
  // finished list.
  EXPECT_EQ(got->dump(), R"([{"id":9,"status":"approved"}])");
  auto r = server.requests().at(0);
  const auto self = platform::platform_identity();
  // Built from the identity of the machine running the test, so the expected query is right on
  // each host.
  EXPECT_EQ(r.query, "os=" + std::string(self.os) + "&arch=" + std::string(self.arch));
  EXPECT_EQ(r.header("Authorization"), "Bearer key");
}

TEST(InstallRecords, ReadAndWrite) {
  auto c = read_install_config_value(parse(R"({"base_url":"https://p","tenant_id":123,"x":[1]})")).value();
  // Missing from the input, so this is the default. It is written out below, while the ticket,
  // expiry and application id stay out until they are set.
  EXPECT_EQ(c.comfy_url, "http://127.0.0.1:8188");
  EXPECT_EQ(c.ticket, "");
  EXPECT_EQ(c.tenant_id.identity(), "123");
  EXPECT_EQ(serialize_install_config(c), R"({"base_url":"https://p","tenant_id":123,"comfy_url":"http://127.0.0.1:8188"})");
  c.ticket = "t";
  c.expires_at = -5;
  c.application_id = "7";
  // The same digits as before, now held as text: identity() would not change, but the output has
  // to quote them.
  c.tenant_id = Id(std::string("123"));
  EXPECT_EQ(serialize_install_config(c),
            R"({"base_url":"https://p","tenant_id":"123","ticket":"t","comfy_url":"http://127.0.0.1:8188","expires_at":-5,"application_id":"7"})");
  // The worker leaves an empty tenant out; that still reads.
  auto no_tenant = read_install_config_value(parse(R"({"base_url":"https://p"})"));
  ASSERT_TRUE(no_tenant.ok());
  EXPECT_FALSE(no_tenant->tenant_id.identity());
  // A missing tenant reads, but a null one does not, and the same goes for a null ticket. base_url
  // has no default, so leaving it out fails.
  for (const char* bad : {R"({"tenant_id":1})", R"({"base_url":"https://p","tenant_id":null})",
                          R"({"base_url":"https://p","tenant_id":-1})", R"({"base_url":"https://p","tenant_id":1.5})",
                          R"({"base_url":"https://p","tenant_id":1,"ticket":null})"}) {
    EXPECT_FALSE(read_install_config_value(parse(bad)).ok()) << bad;
  }
  // Unlike the install config, a binding record writes an unset expiry as null instead of dropping
  // the key.
  EXPECT_EQ(serialize_binding_record({"7", std::nullopt}), R"({"application_id":"7","expires_at":null})");
  EXPECT_EQ(serialize_binding_record({"7", 99}), R"({"application_id":"7","expires_at":99})");
  testkit::TempDir dir;
  ASSERT_TRUE(write_binding_record(dir / "desktop-binding.json", {"7", 99}).ok());
  EXPECT_EQ(testkit::read_file(dir / "desktop-binding.json"), R"({"application_id":"7","expires_at":99})");
  // The parent directory is not created on the way; the write fails with a fixed message.
  EXPECT_EQ(write_binding_record(dir / "missing" / "b.json", {"7", 99}).error().text(), "无法保存本地接单服务 配置。");
}

TEST(History, ReadAndWrite) {
  auto empty = read_history_response(parse(R"({"items":[]})")).value();
  // No summary and an empty one are different: the first is written as null, the second as an
  // object with all 14 fields at their defaults.
  EXPECT_EQ(to_json(empty).dump(), R"({"items":[],"summary":null})");
  auto zero = read_history_response(parse(R"({"items":[],"summary":{}})")).value();
  EXPECT_EQ(to_json(zero)["summary"].size(), 14u);
  auto item = read_history_response(parse(
      R"({"items":[{"attempt_id":"a","task_id":"t","state":"s","job_state":"j","created_at":5,"x":1}],)"
      R"("summary":{"total_earning_minor":-3,"acceptance_rate":0.5}})")).value();
  // The unknown x is dropped, while the two optional fields that were not sent come back as null.
  EXPECT_EQ(to_json(item)["items"][0].dump(),
            R"({"attempt_id":"a","task_id":"t","state":"s","job_state":"j","created_at":5,"amount_minor":null,"earning_state":null})");
  EXPECT_EQ(item.summary->total_earning_minor, -3);
  // A whole number is accepted for a floating-point field, though the reverse fails: credit_score
  // 1.5 is among the bad cases.
  EXPECT_EQ(read_history_response(parse(R"({"items":[],"summary":{"acceptance_rate":1}})"))->summary->acceptance_rate, 1.0);
  HistoryResponse nan = zero;
  // Starts from `zero` because its summary is set; dereferencing the one in `empty` would be
  // undefined. JSON has no NaN, so the writer has to put null.
  nan.summary->acceptance_rate = std::nan("");
  EXPECT_TRUE(to_json(nan)["summary"]["acceptance_rate"].is_null());
  // Left open inside the first item, so each case that uses it has to close the item, the list and
  // the outer object.
  const char* item_head = R"({"items":[{"attempt_id":"a","task_id":"t","state":"s","job_state":"j",)";
  // Signs differ by field: total_earning_minor may be -3 above, but payout_count and amount_minor
  // refuse -1. A number is not taken for the text task_id, nor a string for created_at.
  for (std::string bad : {std::string(R"({})"), std::string(R"({"items":null})"),
                          std::string(R"({"items":[],"summary":{"payout_count":null}})"),
                          std::string(R"({"items":[],"summary":{"payout_count":-1}})"),
                          std::string(R"({"items":[],"summary":{"credit_score":1.5}})"),
                          std::string(item_head) + R"("created_at":"5"}]})",
                          std::string(item_head) + R"("created_at":5,"amount_minor":-1}]})",
                          std::string(R"({"items":[{"attempt_id":"a","task_id":7,"state":"s","job_state":"j","created_at":5}]})")}) {
    EXPECT_FALSE(read_history_response(parse(bad)).ok()) << bad;
  }
}

std::string wf(const std::string& items) { return R"({"items":[)" + items + "]}"; }
// Holds the four fields an item cannot do without and lacks its closing brace, so that cases can
// append more fields before adding it.
const std::string kItem = R"({"id":1,"slug":"s","name":"n","version":"v")";

TEST(Workflows, Reading) {
  auto minimal = read_workflows_payload(parse(wf(kItem + "}"))).value();
  ASSERT_EQ(minimal.size(), 1u);
  // The input had no hardware_requirements, yet the full object is written with zeros, false and
  // empty lists.
  EXPECT_EQ(to_json(minimal[0])["hardware_requirements"].dump(),
            R"({"vram_gib":0,"vram_exclusive":false,"allow_unified_vram":false,"ram_gib":0,"cpu_cores":0,"gpu_models":[],"os":[],"require_cuda":false})");
  // Array form at each level: the payload is an array holding the item list, and the item is an
  // array of its first four values. The fields after them take their defaults.
  auto arr = read_workflows_payload(parse(R"([[[2,"s","n","v"]]])")).value();
  EXPECT_EQ(arr[0].id, 2u);
  auto model = read_workflows_payload(
      parse(wf(kItem + R"(,"min_vram_gb":8,"models":[{"model_id":1,"slot_key":"k","kind":"c","canonical_name":"a",)"
                       R"("expected_name":"b","sources":[{"url":"https://x"}]}]})"))).value();
  // A model counts as required unless the reply says otherwise, so this default is true where the
  // other flags start as false.
  EXPECT_TRUE(model[0].models[0].required);
  EXPECT_EQ(model[0].models[0].sources[0].provider, "");
  EXPECT_EQ(model[0].min_vram_gb, 8u);
  EXPECT_TRUE(read_workflows_payload(parse(R"({"items":[]})"))->empty());
  // Optional does not mean nullable: a null summary fails although a missing one is fine.
  // min_vram_gb has to be an unsigned 32-bit integer, so 8.0, "8", -1 and 4294967296 (one above
  // the maximum) fail. An array item of three values ends before the version, and a bare item list
  // is not a payload.
  for (std::string bad : {std::string("{}"), "[" + kItem + "}]", wf(kItem + R"(,"summary":null})"),
                          wf(kItem + R"(,"min_vram_gb":8.0})"), wf(kItem + R"(,"min_vram_gb":"8"})"),
                          wf(kItem + R"(,"min_vram_gb":-1})"), wf(kItem + R"(,"min_vram_gb":4294967296})"),
                          wf(R"([1,"s","n"])"), wf(R"([1,"s","n","v","","",0,{},0,"",0,0,[],0,9])"),
                          wf(kItem + R"(,"models":[{"model_id":1,"slot_key":"k","kind":"c","canonical_name":"a"}]})"),
                          wf(kItem + R"(,"models":[{"model_id":1,"slot_key":"k","kind":"c","canonical_name":"a","expected_name":"b","sources":[{}]}]})"),
                          std::string(R"({"items":[],"items":[]})")}) {
    auto value = json::parse(bad);
    // Either stage may refuse the text. The parse result is tested first because the reader may
    // only be given a value that exists.
    EXPECT_TRUE(!value.ok() || !read_workflows_payload(*value).ok()) << bad;
  }
}

TEST(Workflows, InstallableCheck) {
  CloudWorkflowItem item;
  item.slug = "portrait";
  item.zip_sha256 = "ab";
  CloudWorkflowModel m;
  m.expected_name = "a.safetensors";
  m.canonical_name = "a.safetensors";
  m.sources.push_back({"hub", "https://hub/a"});
  item.models.push_back(m);
  // The unchanged item has to pass, or the refusals below would prove nothing about the single
  // change each one makes.
  EXPECT_TRUE(check_installable(item).ok());
  // Works on a copy so that changes do not add up, and returns true when the changed item is
  // refused.
  auto broken = [&](auto change) {
    CloudWorkflowItem copy = item;
    change(copy);
    return !check_installable(copy).ok();
  };
  EXPECT_TRUE(broken([](auto& i) { i.zip_sha256.clear(); }));
  // This and the next two put a path separator into a name: a slash in the slug and the expected
  // name, a backslash in the canonical name.
  EXPECT_TRUE(broken([](auto& i) { i.slug = "../x"; }));
  EXPECT_TRUE(broken([](auto& i) { i.models[0].expected_name = "sub/a"; }));
  EXPECT_TRUE(broken([](auto& i) { i.models[0].canonical_name = "a\\b"; }));
  EXPECT_TRUE(broken([](auto& i) { i.models[0].sources[0].url = "http://hub/a"; }));
}

TEST(Workflows, KeyRouteFallsBackOnlyOn404) {
  FakeHttpServer server;
  server.route("GET", "/api/v1/idle-compute/desktop/workflows", Reply::empty(404));
  server.route("GET", "/api/v1/idle-compute/workflows", Reply::empty(401));
  auto got = fetch_workflows_with_key(make_platform_client(), server.base_url(), "k");
  EXPECT_EQ(got.error().text(), "开发者密钥无效或已失效。");
  // Two requests: the 404 from the desktop route led to the second route, whose 401 became the
  // reported error.
  EXPECT_EQ(server.request_count(), 2u);
  server.clear_requests();
  // The second route still answers 401, so a wrong fallback would show in the message as well as
  // in the count.
  server.route("GET", "/api/v1/idle-compute/desktop/workflows", Reply::empty(500));
  EXPECT_EQ(fetch_workflows_with_key(make_platform_client(), server.base_url(), "k").error().text(),
            "平台请求失败（HTTP 500）。");
  EXPECT_EQ(server.request_count(), 1u);
  DeviceCredentials device;
  device.base_url = server.base_url();
  device.tenant_id = "42";
  device.token = std::string(43, 't');
  // The device route has no fallback: its 404 is reported as it is.
  server.route("GET", "/api/agent/v1/workflows", Reply::empty(404));
  EXPECT_EQ(fetch_workflows_as_device(make_platform_client(), device).error().text(), kNotFoundMessage);
  EXPECT_EQ(server.requests().back().header("X-Tenant-Id"), "42");
}

TEST(ComfyQueue, Probe) {
  FakeHttpServer server;
  // Serializing the result lets one comparison cover the flag, both counts and the error. The
  // probe returns a plain record, so failures are found in its error field.
  auto probe = [&](Reply reply) {
    server.route("GET", "/queue", reply);
    return serialize_comfy_queue_probe(probe_comfy_queue(make_platform_client(std::chrono::milliseconds(500)),
                                                         server.base_url()));
  };
  // The counts are the lengths of the two arrays; what the entries hold does not matter.
  EXPECT_EQ(probe(Reply::json(200, R"({"queue_running":[],"queue_pending":[[1],[2]],"x":1})")),
            R"({"reachable":true,"queue_running":0,"queue_pending":2,"error":null})");
  // The server did answer, yet an unusable body is reported as not reachable with null counts, so
  // no partial count gets out: the running list alone is not enough.
  const std::string invalid = R"({"reachable":false,"queue_running":null,"queue_pending":null,"error":"本机 ComfyUI 返回了无效的队列数据。"})";
  EXPECT_EQ(probe(Reply::json(200, R"({"queue_running":[]})")), invalid);
  EXPECT_EQ(probe(Reply::json(200, R"({"queue_running":3,"queue_pending":[]})")), invalid);
  EXPECT_EQ(probe(Reply::empty(404)),
            R"({"reachable":false,"queue_running":null,"queue_pending":null,"error":"本机 ComfyUI 队列请求失败。"})");
  auto dead = probe_comfy_queue(make_platform_client(), "http://127.0.0.1:1");
  EXPECT_EQ(dead.error, "无法连接本机 ComfyUI，请确认它已启动且端口正确。");
}

// The script is one argument after -c, so the shell does the parsing of quotes and `;`.
platform::ProcessOptions shell(std::string script) {
  platform::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

TEST(HardwareProbe, Outcomes) {
  // Exit status comes before output: valid JSON followed by exit 1 is a failed probe, not an
  // invalid result. schema_version has to be the integer 1, so 1.0 is refused like 2. The
  // five-second sleep overruns the 500 ms limit and gets the same message as a failed exit.
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {R"(echo '{"schema_version":1}')", "ok"},
      {R"(echo '{"schema_version":1}'; exit 1)", "本机硬件检测失败。"},
      {R"(echo '{"schema_version":2}')", "本机硬件检测结果无效。"},
      {R"(echo '{"schema_version":1.0}')", "本机硬件检测结果无效。"},
      {R"(echo '{}')", "本机硬件检测结果无效。"},
      {R"(echo '[]')", "本机硬件检测结果无效。"},
      {"sleep 5", "本机硬件检测失败。"},
  };
  for (const auto& c : cases) {
    auto got = run_hardware_probe(shell(c.script), std::chrono::milliseconds(500));
    EXPECT_EQ(got.ok() ? "ok" : got.error().text(), c.want) << c.script;
  }
  // An error passed in place of the options comes back unchanged, so a caller can hand over a
  // failed lookup of the program without checking it first.
  EXPECT_EQ(run_hardware_probe(Error("安装包缺少 接单服务组件，请重新安装。")).error().text(),
            "安装包缺少 接单服务组件，请重新安装。");
  platform::ProcessOptions missing;
  // A program that cannot be started has its own message, apart from one that starts and then
  // fails.
  missing.program = "/nonexistent/agent";
  EXPECT_EQ(run_hardware_probe(missing).error().text(),
            "无法启动本机硬件检测。");
}

TEST(DiagnosticsRecord, SortedHardwareKeys) {
  DiagnosticsReport r;
  // The keys are given out of order on purpose: inside hardware they come out sorted at both
  // levels, "a" before "b", while the report's own keys keep a fixed order with checked_at last.
  r.hardware = parse(R"({"schema_version":1,"environment":{"b":1,"a":2},"cpu":{},"accelerators":[]})");
  r.comfyui = {true, 0, 1, std::nullopt};
  r.checked_at = "2024-01-01T00:00:00+00:00";
  EXPECT_EQ(serialize_diagnostics_report(r),
            R"({"hardware":{"accelerators":[],"cpu":{},"environment":{"a":2,"b":1},"schema_version":1},)"
            R"("hardware_error":null,"comfyui":{"reachable":true,"queue_running":0,"queue_pending":1,"error":null},)"
            R"("checked_at":"2024-01-01T00:00:00+00:00"})");
}

}  // namespace
}  // namespace tessarix::wire
