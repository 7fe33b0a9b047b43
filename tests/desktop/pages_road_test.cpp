// Pages whose actions go to the back end under its own names, in the real
// window: a GGUF import, the assistant's session permission, the cloud
// connection's address saved alone, and the monitor's disks and networks.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/desktop/local_engine.h"
#include "tests/desktop/platform_workflow.h"
#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/gguf_file.h"

namespace tessarix::road {
namespace {

class PagesRoad : public RoadFixture {
 protected:
  PagesRoad() : RoadFixture("pages-road") {}
  void SetUp() override {
    if (!has_xdotool()) GTEST_SKIP() << "no xdotool";
    ASSERT_NO_FATAL_FAILURE(start_program());
  }
};

// 导入 GGUF on the model library takes the file into the library as a chat
// model, which the run page then offers.
TEST_F(PagesRoad, AGgufFileIsImportedAsAChatModel) {
  fs::path file = tmp_ / "picked" / "tiny-chat.gguf";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << testkit::tiny_gguf("tiny-chat");
  ASSERT_NO_FATAL_FAILURE(open_page("models"));
  ASSERT_TRUE(d_.click("[data-testid=studio-page-models] [data-testid=import-gguf]"));
  ASSERT_TRUE(d_.answer_file_dialog("导入模型", file.string()));
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('模型已导入')"));
  shot("gguf-imported");
  json::Value models = studio("snapshot")["models"];
  ASSERT_EQ(models.size(), 1u) << models.dump();
  EXPECT_EQ(models[0].value("role", ""), "gguf");
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=model-table]')?.innerText.includes('tiny-chat.gguf')"));
}

// The permission chosen in the session settings is one the assistant
// takes, and the settings show the session's own.
TEST_F(PagesRoad, TheSessionPermissionIsTheAssistantsOwn) {
  ASSERT_NO_FATAL_FAILURE(open_page("chat"));
  ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] button", "新会话"));
  ASSERT_TRUE(page_shows("document.querySelector('.session.active')"));
  json::Value sessions = agent("list");
  ASSERT_TRUE(sessions.is_array() && sessions.size() == 1) << sessions.dump();
  const std::string id = sessions[0].value("id", "");
  const std::string active = "document.querySelector('[data-testid=session-permission] .is-active')?.innerText.trim()";

  ASSERT_TRUE(d_.click("[data-testid=more-settings]"));
  ASSERT_TRUE(page_shows(active + " === '逐项确认'")) << "the session's permission is not shown: " << d_.text(active);
  ASSERT_TRUE(d_.click_text("[data-testid=session-permission] .el-radio-button", "自动执行 Studio 任务"));
  EXPECT_TRUE(d_.wait_for("!document.querySelector('[data-testid=agent-error]')", 5s));
  EXPECT_TRUE(eventually([&] { return agent("open", {{"session", id}})["session"].value("permission", "") == "auto_studio"; },
                         10s))
      << agent("open", {{"session", id}})["session"].dump();
  shot("permission-chosen");

  // Changed elsewhere, the settings show it once the session is opened again.
  agent("permission", {{"session", id}, {"permission", "read_only"}});
  d_.eval("([...document.querySelectorAll('.el-dialog__headerbtn')].find(b => b.offsetParent)?.click(), true)");
  ASSERT_TRUE(d_.wait_for("[...document.querySelectorAll('.el-overlay')].every(o => getComputedStyle(o).display === 'none')", 10s));
  ASSERT_TRUE(d_.click(".session.active"));
  ASSERT_TRUE(d_.click("[data-testid=more-settings]"));
  EXPECT_TRUE(page_shows(active + " === '只读'")) << d_.text(active);
}

// 只保存地址 saves the address without a key, and keeps a key stored before.
TEST_F(PagesRoad, TheCloudConnectionSavesItsAddressAlone) {
  ASSERT_NO_FATAL_FAILURE(open_page("settings"));
  // The field's own input carries the test id.
  const std::string address = "input[data-testid=connection-address], [data-testid=connection-address] input";
  const std::string notice = "(document.querySelector('[data-testid=connection-notice]')?.innerText ?? '')";
  ASSERT_TRUE(d_.find(address));
  // With no key yet, the card says what to do rather than a bare 未授权.
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=cloud-connection]').innerText.includes('未授权 · 请登录平台账号')"))
      << d_.text("document.querySelector('[data-testid=cloud-connection]').innerText");
  ASSERT_TRUE(d_.type(address, "http://127.0.0.1:9"));
  ASSERT_TRUE(d_.click("[data-testid=connection-save]"));
  ASSERT_TRUE(page_shows(notice + ".includes('平台接口地址已保存')")) << d_.text("document.querySelector('[data-testid=cloud-connection]').innerText");
  EXPECT_EQ(ok("get_cloud_connection"), json::Value({{"baseUrl", "http://127.0.0.1:9"}, {"hasKey", false}}));

  ok("save_cloud_connection", {{"baseUrl", "http://127.0.0.1:9"}, {"developerKey", "dev-key-0123456789"}});
  ASSERT_TRUE(d_.type(address, "http://127.0.0.1:10"));
  ASSERT_TRUE(d_.click("[data-testid=connection-save]"));
  const json::Value kept = {{"baseUrl", "http://127.0.0.1:10"}, {"hasKey", true}};
  EXPECT_TRUE(eventually([&] { return ok("get_cloud_connection") == kept; }, 20s))
      << ok("get_cloud_connection").dump() << "; "
      << d_.text("document.querySelector('[data-testid=cloud-connection]').innerText");
  EXPECT_TRUE(page_shows(notice + ".includes('已保存')"));
  shot("address-saved");
}

// A platform workflow installed from its card shows installed (the install
// is a local workflow of its own id), can take claims once ready, and shows
// the platform's newer version.
TEST_F(PagesRoad, AnInstalledPlatformWorkflowIsShownInstalledAndUpdatable) {
  // A checkpoint in the library, the one the bundle names by digest.
  json::Value graph = {{"1", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "m.safetensors"}}}}},
                       {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}, {"filename_prefix", "x"}}}}}};
  const PlatformWorkflow workflow = platform_workflow(tmp_.path(), "m.safetensors", graph.dump());
  json::Value imported = studio("import_model", {{"path", workflow.checkpoint.string()}, {"role", "checkpoints"}});
  ASSERT_TRUE(imported.is_object()) << imported.dump();
  fakes::FakePlatform platform;
  platform.add_developer_key("dev-key");
  platform.set_workflows(json::Value::array({workflow.record("1.0.0")}));
  platform.set_workflow_bundle(5, workflow.bundle, workflow.bundle_sha);
  ok("save_cloud_connection", {{"baseUrl", platform.base_url()}, {"developerKey", "dev-key"}});

  const std::string card = "[data-workflow=txt2img][data-source=platform]";
  auto in_card = [&](const std::string& css) { return "document.querySelector(" + json::Value(card + " " + css).dump() + ")"; };
  ASSERT_NO_FATAL_FAILURE(open_page("workflows"));
  ASSERT_TRUE(page_shows(in_card("[data-testid=install-platform]"))) << "the platform workflow is not offered";
  ASSERT_TRUE(d_.click(card + " [data-testid=install-platform]"));
  ASSERT_TRUE(page_shows("[...document.querySelectorAll('.el-dialog')].some(d => d.innerText.includes('复用（SHA-256 一致）'))"))
      << "the install does not reuse the library's model";
  ASSERT_TRUE(d_.click("[data-testid=confirm-install]"));
  ASSERT_TRUE(page_shows(in_card("[data-testid=platform-installed]"), 60s)) << "the card does not show the install";
  EXPECT_FALSE(d_.eval("Boolean(" + in_card("[data-testid=install-platform]") + ")").get<bool>());
  shot("platform-installed");

  // Ready once its local workflow is checked; the claim switch then turns on.
  ASSERT_TRUE(d_.click_text("[data-testid=studio-page-workflows] button", "刷新"));
  ASSERT_TRUE(page_shows(in_card("") + "?.innerText.includes('节点齐全')", 30s))
      << d_.text(in_card("") + "?.innerText");
  ASSERT_TRUE(d_.click(card + " [data-testid=claim-switch]"));
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('已开启「文生图」抢单')"));
  EXPECT_EQ(ok("get_claimable_workflows"), json::Value::array({"txt2img"}));

  // The platform publishes a new version: the card offers the update.
  platform.set_workflows(json::Value::array({workflow.record("1.1.0", std::string(64, 'e'))}));
  ASSERT_TRUE(d_.click_text("[data-testid=studio-page-workflows] button", "刷新"));
  EXPECT_TRUE(page_shows(in_card("[data-testid=update-badge]"), 30s));
  shot("platform-update");
}

// A turn on the local engine, the llama-server stand-in the studio starts:
// its tool step shows by name, its answer follows, and 停止 goes once the
// turn is over.
TEST_F(PagesRoad, ATurnOnTheLocalEngineShowsItsToolStepAndEnds) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  // A long answer, so the transcript outgrows a small window.
  std::string answer = "本机还没有工作流。";
  for (int i = 1; i <= 40; ++i) answer += "\n第 " + std::to_string(i) + " 行说明";
  json::Value script = {{"script", {{{"chunks", {tool_call_chunk("list_workflows", "{}")}}},
                                    {{"chunks", {stream_chunk({{"content", answer}})}}}}}};
  start_local_engine([&](const std::string& a, const json::Value& b) { return studio(a, b); }, tmp_.path(), script);

  ASSERT_NO_FATAL_FAILURE(open_page("chat"));
  ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] button", "新会话"));
  ASSERT_TRUE(page_shows("document.querySelector('.session.active')"));
  ASSERT_TRUE(d_.type("textarea[data-testid=chat-input], [data-testid=chat-input] textarea", "列出工作流"));
  ASSERT_TRUE(d_.click("[data-testid=chat-send]"));
  const std::string transcript = "(document.querySelector('[data-testid=transcript]')?.innerText ?? '')";
  EXPECT_TRUE(page_shows(transcript + ".includes('调用工具 列出工作流') && " + transcript +
                         ".includes('列出工作流 已完成')", 60s))
      << d_.text(transcript) << " / " << d_.text("document.querySelector('[data-testid=agent-error]')?.innerText ?? ''");
  EXPECT_TRUE(page_shows(transcript + ".includes('本机还没有工作流。')", 30s)) << d_.text(transcript);
  EXPECT_TRUE(page_shows("!document.querySelector('[data-testid=chat-stop]')", 15s)) << "停止 outlived the turn";
  shot("assistant-turn");

  // At 960 × 640 the input and 发送 stay in view under the long transcript.
  EXPECT_TRUE(smallest_window());
  const std::string in_view = "(e => e && e.getBoundingClientRect().bottom <= window.innerHeight && e.getBoundingClientRect().top >= 0)";
  EXPECT_TRUE(page_shows(in_view + "(document.querySelector('[data-testid=chat-send]')) && " + in_view +
                         "(document.querySelector('[data-testid=chat-input]')?.closest('.el-textarea') ?? document.querySelector('[data-testid=chat-input]'))", 10s))
      << d_.eval("JSON.stringify([window.innerHeight, document.querySelector('[data-testid=chat-send]').getBoundingClientRect()])").dump();
  shot("assistant-960");

  // The engine choice beside the input is the session's: local, and a
  // remote one without a saved provider is refused with the reason.
  const std::string engine = "document.querySelector('[data-testid=engine-choice] .is-active')?.innerText.trim()";
  EXPECT_TRUE(page_shows(engine + " === '本地模型'")) << d_.text(engine);
  ASSERT_TRUE(d_.click_text("[data-testid=engine-choice] .el-radio-button", "远程模型"));
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=agent-error]')?.innerText.length > 0"));
  EXPECT_TRUE(page_shows(engine + " === '本地模型'")) << d_.text(engine);
  json::Value sessions = agent("list");
  ASSERT_TRUE(sessions.is_array() && !sessions.empty()) << sessions.dump();
  EXPECT_FALSE(agent("open", {{"session", sessions[0].value("id", "")}})["session"].value("use_remote", true));
}

// With no platform address anywhere, 检查更新 says that no update source is
// set up (nothing was asked), in a notice the owner can close.
TEST_F(PagesRoad, ACheckWithoutAnUpdateSourceSaysSo) {
  ASSERT_NO_FATAL_FAILURE(open_page("settings"));
  ASSERT_TRUE(d_.click("[data-testid=check-update]"));
  const std::string notice = "(document.querySelector('[data-testid=update-notice]')?.innerText ?? '')";
  ASSERT_TRUE(page_shows(notice + ".includes('尚未配置更新来源')", 30s)) << d_.text(notice);
  EXPECT_FALSE(d_.eval(notice + ".includes('当前已是最新版本')").get<bool>());
  shot("no-update-source");
  ASSERT_TRUE(d_.click("[data-testid=update-notice-close]"));
  EXPECT_TRUE(page_shows("!document.querySelector('[data-testid=update-notice]')", 5s));
}

// A notice belongs to its page: it goes when the owner opens another one.
TEST_F(PagesRoad, ANoticeGoesWhenThePageChanges) {
  ASSERT_NO_FATAL_FAILURE(open_tab("runtime"));
  ASSERT_TRUE(d_.click_text("[data-engine=comfy] button", "检测"));
  ASSERT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')"));
  ASSERT_NO_FATAL_FAILURE(open_page("tasks"));
  EXPECT_TRUE(page_shows("!document.querySelector('[data-testid=notice-success]')", 5s))
      << d_.text("document.querySelector('[data-testid=notice-success]')?.innerText ?? ''");
}

// The monitor names each disk, shows each network's rates and charts the
// minute it keeps.
TEST_F(PagesRoad, TheMonitorNamesDisksAndShowsNetworkRates) {
  ASSERT_NO_FATAL_FAILURE(open_tab("monitor"));
  json::Value sample = ok("system_monitor");
  ASSERT_TRUE(sample["disks"].is_array() && !sample["disks"].empty()) << sample.dump();
  const std::string mount = sample["disks"][0].value("mount", "");
  ASSERT_FALSE(mount.empty()) << sample.dump();
  ASSERT_TRUE(page_shows("document.querySelector('[data-testid=disk] .stat-label')?.innerText.includes(" +
                         json::Value(mount).dump() + ")"))
      << d_.text("document.querySelector('[data-testid=performance-monitor]')?.innerText");
  if (sample["networks"].is_array() && !sample["networks"].empty()) {
    // Rates come from two samples; the page's second read has them.
    EXPECT_TRUE(page_shows("[...document.querySelectorAll('[data-testid=network] .stat-value')].length > 0 && "
                           "[...document.querySelectorAll('[data-testid=network] .stat-value')]"
                           ".every(e => /接收 \\d.*\\/s · 发送 \\d.*\\/s/.test(e.innerText))",
                           15s))
        << d_.text("document.querySelector('[data-testid=performance-monitor]')?.innerText");
  }
  // A small chart of the kept samples once there are two.
  EXPECT_TRUE(page_shows("[...document.querySelectorAll('[data-testid=performance-monitor] [data-testid=spark] polyline')]"
                         ".some(p => p.getAttribute('points').split(' ').length >= 2)", 15s))
      << d_.text("document.querySelector('[data-testid=performance-monitor]')?.innerHTML.slice(0, 2000)");
  shot("monitor");
}

}  // namespace
}  // namespace tessarix::road
