// The owner views on their main road, in the real window on the real desktop
// program and its real worker, with the fake platform and ComfyUI as the
// only peers: bind the device, resume sharing, watch the overview follow a
// platform job to its node and step, then read the order the platform
// lists, the runtime log and the diagnostics. Screenshots of every step.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_comfy.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/programs.h"

namespace tessarix {
namespace {
using namespace road;
using fakes::FakeComfy;
using fakes::FakePlatform;

constexpr const char* kKey = "dev-key-owner-road";

std::string text_of(const std::string& testid) {
  return "(document.querySelector('[data-testid=" + testid + "]')?.innerText || '')";
}
std::string shows(const std::string& testid, const std::string& text) {
  return text_of(testid) + ".includes(" + json::Value(text).dump() + ")";
}
std::string card_state(const std::string& state) {
  return "document.querySelector('[data-testid=status-card]')?.dataset.state === " + json::Value(state).dump();
}

class OwnerRoad : public RoadFixture {
 protected:
  OwnerRoad() : RoadFixture("owner-road") {}
  void SetUp() override {
    platform_.set_tenant("42");
    platform_.add_developer_key(kKey);
    platform_.set_probe(FakePlatform::probe("rev-1", "9", {"SaveImage"}));
    fs::create_directories(tmp_ / "install");
    // Short worker pauses keep its heartbeats within the test's time.
    ASSERT_NO_FATAL_FAILURE(start_driver({"TESSARIX_AGENT_TICK_MS=200"}));
    ASSERT_NO_FATAL_FAILURE(open_program());
  }
  void TearDown() override {
    if (HasFailure()) {
      shot("owner-road-failed");
      std::cerr << "page text at the failure:\n" << d_.eval("document.body.innerText").dump() << "\n";
    }
    json::Value s = d_.invoke("get_agent_status")["ok"];
    d_.end_program(15s);
    if (s.is_object() && s["process_id"].is_number()) webdriver::end_foreign(s["process_id"].get<pid_t>(), 5s);
  }
  // A view opened from the overview's buttons.
  void open_view(const std::string& button, const std::string& testid) {
    ASSERT_TRUE(d_.click("[data-nav=overview]"));
    ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=overview]')"));
    ASSERT_TRUE(d_.click_text(".el-button", button));
    ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=" + testid + "]')"));
  }

  // The binding view as the owner fills it: the platform's address and key,
  // its approved application, this machine's ComfyUI.
  void bind(const std::string& comfy_url, const std::string& then = "paused") {
    ASSERT_TRUE(d_.wait_for(card_state("unbound"), 30s));
    ASSERT_TRUE(d_.click("[data-testid=primary-action]"));
    ASSERT_TRUE(d_.type("#platform-url", platform_.base_url()));
    ASSERT_TRUE(d_.type("#developer-key", kKey));
    ASSERT_TRUE(d_.click("[data-testid=query-applications]"));
    ASSERT_TRUE(d_.wait_for(shows("binding", "idle compute")));
    ASSERT_TRUE(d_.type("#comfy-url", comfy_url));
    ASSERT_TRUE(d_.click("[data-testid=bind-device]"));
    ASSERT_TRUE(platform_.wait_for([&] { return platform_.devices().size() == 1; }, 30s)) << "the worker registers";
    ASSERT_TRUE(d_.wait_for(card_state(then), 30s));
    ASSERT_TRUE(d_.wait_for(shows("status-card", platform_.devices()[0].device_id)));
  }

  FakePlatform platform_;
  FakeComfy comfy_;
};

TEST_F(OwnerRoad, BindShareRunAJobAndReadHistoryLogsAndDiagnostics) {
  ASSERT_NO_FATAL_FAILURE(bind(comfy_.base_url()));
  shot("owner-road-01-bound");

  // Resumed, with a platform workflow open to claims (switched on from the
  // workflow cards, whose own road is another test's), the worker runs the
  // platform's probe and is ready to claim.
  ASSERT_EQ(d_.invoke("set_claimable_workflows", {{"slugs", {"txt2img"}}})["ok"], json::Value({"txt2img"}));
  EXPECT_TRUE(d_.wait_for(shows("notice-success", "设备绑定已提交。"))) << "the binding lands with its notice";
  ASSERT_TRUE(d_.click("[data-testid=primary-action]"));
  ASSERT_TRUE(d_.wait_for(card_state("ready"), 30s));
  EXPECT_TRUE(d_.wait_for(shows("notice-success", "已开启本机接单。")));
  // A notice belongs to the page that showed it.
  ASSERT_TRUE(d_.click("[data-nav=history]"));
  ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=history]')"));
  ASSERT_TRUE(d_.click("[data-nav=overview]"));
  ASSERT_TRUE(d_.wait_for("document.querySelector('[data-testid=overview]')"));
  EXPECT_EQ(d_.eval("Boolean(document.querySelector('[data-testid=notice-success]'))"), false);
  ASSERT_TRUE(d_.wait_for(shows("task-headline", "正在加急抢单")));
  ASSERT_TRUE(d_.wait_for(shows("queue-text", "运行 0 · 排队 0")));
  shot("owner-road-02-ready");

  // A job, paced so that the once-a-second status read sees its steps.
  comfy_.set_pace(1500ms);
  comfy_.set_sampler_steps(4);
  platform_.queue_job(FakePlatform::job("a-1", FakeComfy::sample_prompt(), "9"));
  ASSERT_TRUE(d_.wait_for(card_state("busy"), 30s));
  ASSERT_TRUE(d_.wait_for(shows("task-card", "采样推理中（节点 3）"), 30s));
  ASSERT_TRUE(d_.wait_for("/^[1-3]\\/4 \\((25|50|75)%\\)/.test(" + text_of("progress-detail") + ")", 30s))
      << d_.eval(text_of("task-card")).dump();
  EXPECT_TRUE(d_.wait_for(shows("queue-text", "运行 1")));
  shot("owner-road-03-busy");
  ASSERT_TRUE(platform_.wait_for([&] { return platform_.completion_count("a-1") == 1; }, 60s));
  ASSERT_TRUE(d_.wait_for(card_state("ready"), 30s));
  // The job's end brings the platform's figures to the overview at once.
  EXPECT_TRUE(d_.wait_for(shows("earnings-card", "¥1.50"), 10s)) << d_.eval(text_of("earnings-card")).dump();

  // The order the platform lists for the device, with its earning.
  ASSERT_TRUE(d_.click("[data-nav=history]"));
  ASSERT_TRUE(d_.wait_for(shows("history", "task-a-1"), 30s));
  // The order's row names its state in its tag, drawn at its full size.
  const std::string tag = "document.querySelector('[data-testid=history] .el-table__body tr .el-tag')";
  EXPECT_TRUE(d_.wait_for(tag + "?.innerText.trim() === '已验收' && " + tag + ".getBoundingClientRect().width > 20"))
      << d_.eval(tag + "?.getBoundingClientRect().width").dump();
  EXPECT_TRUE(d_.wait_for("document.querySelector('[data-summary=total_earning_minor]')?.innerText.includes('¥1.50')"));
  shot("owner-road-04-history");

  // The runtime log has the owner's own steps.
  ASSERT_NO_FATAL_FAILURE(open_view("运行日志", "logs"));
  ASSERT_TRUE(d_.wait_for(shows("logs", "已开启共享接单。")));
  // Written before the worker registered, it is this installation's entry.
  EXPECT_TRUE(d_.wait_for(shows("logs", "已保存设备绑定申请，等待平台注册。")));
  shot("owner-road-05-logs");

  // Diagnostics, run again by hand: this machine's hardware and ComfyUI.
  ASSERT_NO_FATAL_FAILURE(open_view("诊断日志", "diagnostics"));
  ASSERT_TRUE(d_.click("[data-testid=run-diagnostics]"));
  ASSERT_TRUE(d_.wait_for(shows("comfy-probe", "已连接"), 60s));
  EXPECT_TRUE(d_.wait_for(shows("hardware", "处理器")));
  // The system by its name, as the worker's probe read it.
  auto report = json::Value::parse(webdriver::slurp(data_ / "agent-state" / "hardware-diagnostics.json"),
                                   nullptr, false);
  ASSERT_TRUE(report.is_object());
  const auto& os = report["hardware"]["os"];
  if (os["name"].is_string()) {
    EXPECT_TRUE(d_.wait_for(shows("hardware", os["name"].get<std::string>()), 5s)) << d_.eval(text_of("hardware")).dump();
  }
  EXPECT_EQ(d_.eval(shows("hardware", "本机硬件检测")), false) << d_.eval(text_of("hardware")).dump();
  shot("owner-road-06-diagnostics");
}

// Bound to a ComfyUI address where nothing answers: sharing cannot be
// resumed, and the overview, the diagnostics and the log say why in the
// owner's words.
TEST_F(OwnerRoad, AComfyUIThatIsNotThereIsShownAsSuch) {
  ASSERT_NO_FATAL_FAILURE(bind("http://127.0.0.1:" + std::to_string(testkit::closed_port()), "waiting_comfyui"));
  EXPECT_TRUE(d_.wait_for(shows("status-card", "本地推理环境尚未就绪，初始化完成后即可开始/恢复接单")));
  EXPECT_EQ(d_.eval("document.querySelector('[data-testid=primary-action]').disabled"), true);
  EXPECT_TRUE(d_.wait_for(shows("env-card", "无法连接本机 ComfyUI，请确认它已启动且端口正确。"), 30s));
  shot("owner-road-07-no-comfyui");
  ASSERT_NO_FATAL_FAILURE(open_view("诊断日志", "diagnostics"));
  ASSERT_TRUE(d_.click("[data-testid=run-diagnostics]"));
  EXPECT_TRUE(d_.wait_for(shows("comfy-probe", "无法连接"), 60s));
  ASSERT_NO_FATAL_FAILURE(open_view("运行日志", "logs"));
  EXPECT_TRUE(d_.wait_for(shows("logs", "本机诊断发现异常，请检查硬件检测结果和 ComfyUI 连接。")));
}

}  // namespace
}  // namespace tessarix
