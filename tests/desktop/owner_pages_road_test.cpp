// What the owner's pages say before and after a press, in the real window
// on the real back end: deletions that cannot be undone ask first, local
// work the worker holds back is disabled with its reason, a job's detail
// names it as the lists do, and no text is false for this machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_comfy.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/gguf_file.h"
#include "tests/testkit/processes.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::road {
namespace {

// A page element's text, '' when it is not there.
std::string text_of(const std::string& testid) {
  return "(document.querySelector('[data-testid=" + testid + "]')?.innerText ?? '')";
}
// The message box the page asks with, once it shows.
const std::string kAsk = "[...document.querySelectorAll('.el-message-box')].find(b => b.offsetParent)";
const std::string kAskText = "(" + kAsk + "?.innerText ?? '')";

class OwnerPages : public RoadFixture {
 protected:
  OwnerPages() : RoadFixture("owner-pages") {}
  void TearDown() override {
    // A program the test ended took its worker with it.
    if (d_.program_exit()) return;
    if (HasFailure()) std::cerr << "page text at the failure:\n" << d_.text("document.body.innerText") << "\n";
    // A worker the program started outlives it unless ended here.
    json::Value s = d_.invoke("get_agent_status")["ok"];
    d_.end_program(15s);
    if (s.is_object() && s["process_id"].is_number()) webdriver::end_foreign(s["process_id"].get<pid_t>(), 5s);
  }

  // A model file as the owner picks it.
  fs::path picked(const std::string& name, const std::string& bytes) {
    fs::path file = tmp_ / "picked" / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  // Answers the page's question with the button named `button`.
  ::testing::AssertionResult answer(const std::string& button) {
    if (auto shown = d_.wait_for(kAsk, 10s); !shown) return shown;
    if (auto clicked = d_.click_text(".el-message-box__btns button", button); !clicked) return clicked;
    return d_.wait_for("!" + kAsk, 10s);
  }
};

// 卸载 names the file it deletes and waits for the owner; 取消 keeps the
// file. The type column names each folder in the owner's words, on one line.
TEST_F(OwnerPages, UninstallingAModelAsksFirstAndTheTypesAreNamed) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  json::Value checkpoint = studio("import_model", {{"path", picked("base.safetensors", testkit::tiny_safetensors(4000, 'w')).string()},
                                                   {"role", "checkpoints"}});
  ASSERT_TRUE(checkpoint.is_object()) << checkpoint.dump();
  json::Value chat = studio("import_model", {{"path", picked("tiny-chat.gguf", testkit::tiny_gguf("tiny-chat")).string()},
                                             {"role", "gguf"}});
  ASSERT_TRUE(chat.is_object()) << chat.dump();
  // The library keeps its copy in the data folder, under a name of its own.
  const auto bytes = checkpoint.value("bytes", std::uintmax_t{0});
  auto library_files = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec) && it->path().extension() == ".safetensors" && it->file_size(ec) == bytes) ++n;
    return n;
  };
  ASSERT_EQ(library_files(), 1u) << checkpoint.dump();

  ASSERT_NO_FATAL_FAILURE(open_page("models"));
  const std::string roles = "[...document.querySelectorAll('[data-testid=model-role]')]";
  // The library's two models, and the catalogue's recommendations beside them.
  ASSERT_TRUE(page_shows(roles + ".length >= 2"));
  json::Value shown = d_.eval(roles + ".map(e => e.innerText.trim())");
  for (const char* raw : {"checkpoints", "gguf", "loras", "vae", "text_encoders"})
    EXPECT_EQ(std::count(shown.begin(), shown.end(), json::Value(raw)), 0) << raw << " in " << shown.dump();
  EXPECT_NE(std::find(shown.begin(), shown.end(), json::Value("主模型")), shown.end()) << shown.dump();
  EXPECT_NE(std::find(shown.begin(), shown.end(), json::Value("对话模型")), shown.end()) << shown.dump();
  json::Value wrapped = d_.eval(roles + ".filter(e => e.getBoundingClientRect().height > parseFloat(getComputedStyle(e).lineHeight || '20') * 1.5).map(e => e.innerText)");
  EXPECT_EQ(wrapped, json::Value::array()) << "a type wraps";
  shot("model-types");

  const std::string row = "[...document.querySelectorAll('[data-testid=model-table] .el-table__body tr')].find(r => r.innerText.includes('base.safetensors'))";
  ASSERT_TRUE(d_.eval("Boolean(" + row + ")").get<bool>());
  d_.eval("(" + row + ".querySelector('[data-testid=uninstall-model]').click(), true)");
  ASSERT_TRUE(page_shows(kAsk)) << "卸载 deleted without asking";
  EXPECT_TRUE(d_.eval(kAskText + ".includes('base.safetensors') && " + kAskText + ".includes('删除模型文件')").get<bool>())
      << d_.text(kAskText);
  shot("uninstall-asks");
  ASSERT_TRUE(answer("取消"));
  EXPECT_EQ(studio("snapshot")["models"].size(), 2u);
  EXPECT_EQ(library_files(), 1u) << "取消 deleted the file";

  d_.eval("(" + row + ".querySelector('[data-testid=uninstall-model]').click(), true)");
  ASSERT_TRUE(answer("卸载"));
  EXPECT_TRUE(page_shows(text_of("notice-success") + ".includes('已卸载模型 base.safetensors')"));
  EXPECT_TRUE(eventually([&] { return studio("snapshot")["models"].size() == 1u; }, 10s));
  EXPECT_EQ(library_files(), 0u);
}

// 清除 names the key it forgets; 取消 keeps the address and the key.
TEST_F(OwnerPages, ClearingTheCloudConnectionAsksFirst) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ok("save_cloud_connection", {{"baseUrl", "http://127.0.0.1:9"}, {"developerKey", "dev-key-0123456789"}});
  const json::Value saved = {{"baseUrl", "http://127.0.0.1:9"}, {"hasKey", true}};
  ASSERT_EQ(ok("get_cloud_connection"), saved);
  ASSERT_NO_FATAL_FAILURE(open_page("settings"));
  ASSERT_TRUE(d_.click("[data-testid=connection-clear]"));
  ASSERT_TRUE(page_shows(kAsk)) << "清除 wiped the key without asking";
  EXPECT_TRUE(d_.eval(kAskText + ".includes('云端 Key') && " + kAskText + ".includes('平台接口地址')").get<bool>())
      << d_.text(kAskText);
  shot("clear-asks");
  ASSERT_TRUE(answer("取消"));
  EXPECT_EQ(ok("get_cloud_connection"), saved);
  EXPECT_FALSE(d_.eval(text_of("connection-notice") + ".includes('已清除')").get<bool>());

  ASSERT_TRUE(d_.click("[data-testid=connection-clear]"));
  ASSERT_TRUE(answer("清除"));
  EXPECT_TRUE(page_shows(text_of("connection-notice") + ".includes('已清除云端连接配置')"));
  const json::Value cleared = ok("get_cloud_connection");
  EXPECT_TRUE(cleared.is_null() || cleared.value("hasKey", true) == false) << cleared.dump();
}

// A fresh install: no workflow, so no workflow's history to speak of; the
// monitor of a machine without a GPU does not blame a driver.
TEST_F(OwnerPages, AFreshInstallSaysOnlyWhatIsTrue) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_EQ(studio("snapshot")["workflows"], json::Value::array());
  ASSERT_NO_FATAL_FAILURE(open_page("images"));
  ASSERT_TRUE(page_shows(text_of("recent-empty") + ".length > 0"));
  EXPECT_FALSE(d_.eval(text_of("studio-page-images") + ".includes('这个工作流还没有运行记录')").get<bool>())
      << d_.text(text_of("recent-empty"));
  shot("fresh-images");

  ASSERT_NO_FATAL_FAILURE(open_tab("monitor"));
  ASSERT_TRUE(page_shows(text_of("no-gpu") + ".length > 0 || document.querySelector('[data-testid=gpu-metrics]')"));
  json::Value sample = ok("system_monitor");
  if (!sample["gpus"].is_array() || !sample["gpus"].empty()) GTEST_SKIP() << "this machine reports a GPU";
  EXPECT_EQ(d_.text(text_of("no-gpu")), "本机未检测到可读取指标的 GPU。");
  shot("monitor-no-gpu");
}

// A ComfyUI of the studio's own (the Python stand-in, started by the
// studio's launch code) with the stand-in's image workflow imported, its
// checkpoint in the library.
class OwnerPagesWithComfy : public OwnerPages {
 protected:
  void SetUp() override {
    if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
    comfy_ = fakes::lay_out_fake_comfyui(tmp_ / "ComfyUI", {{"run_seconds", 0.2}});
  }
  // The program's exit stops the ComfyUI it started; one left running is a
  // fault, and is ended here.
  void TearDown() override {
    OwnerPages::TearDown();
    if (comfy_.empty()) return;
    std::vector<pid_t> left;
    bool stopped = eventually([&] { return (left = testkit::processes_running(comfy_ / "main.py")).empty(); }, 20s);
    for (pid_t pid : left) kill(pid, SIGKILL);
    EXPECT_TRUE(stopped) << left.size() << " ComfyUI processes outlived the program";
  }
  void prepare_studio() {
    json::Value model = studio("import_model", {{"path", picked("tiny.safetensors", testkit::tiny_safetensors(4000, 'w')).string()},
                                                {"role", "checkpoints"}});
    ASSERT_TRUE(model.is_object()) << model.dump();
    json::Value runtime = studio("runtime", {{"kind", "comfy"}, {"path", comfy_.string()}});
    ASSERT_TRUE(runtime.is_object()) << runtime.dump();
    ASSERT_TRUE(eventually([&] { return studio("snapshot")["engines"]["comfy"]["running"].is_object(); }, 60s))
        << studio("snapshot")["engines"].dump();
    workflow_ = import_graph("tiny-image", json::Value::parse(fakes::kFakeTextToImageGraph));
  }
  std::string import_graph(const std::string& name, const json::Value& graph) {
    fs::path file = tmp_ / "graphs" / (name + ".json");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << graph.dump();
    json::Value imported = studio("import_workflow", {{"path", file.string()}});
    EXPECT_TRUE(imported.is_object()) << imported.dump();
    return imported.value("id", "");
  }
  // Queues the workflow with `prompt` and waits for the job to end.
  json::Value run_to_end(const std::string& id, const std::string& prompt) {
    json::Value job = studio("queue", {{"id", id}, {"inputs", {{"overrides", {{"2.text", prompt}}}}}});
    const std::string job_id = job.value("id", "");
    EXPECT_FALSE(job_id.empty()) << job.dump();
    json::Value ended;
    EXPECT_TRUE(eventually([&] {
      ended = studio("job", {{"id", job_id}});
      const std::string status = ended.value("status", "");
      return status == "succeeded" || status == "failed";
    }, 60s)) << ended.dump();
    return ended;
  }
  // The detail of the tasks page's row that holds `text`.
  void open_detail(const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(open_page("tasks"));
    const std::string row = "[...document.querySelectorAll('[data-testid=job-table] tbody tr')].find(r => r.innerText.includes(" +
                            json::Value(text).dump() + "))";
    ASSERT_TRUE(page_shows("Boolean(" + row + ")"));
    d_.eval("([..." + row + ".querySelectorAll('button')].find(b => b.innerText.includes('详情')).click(), true)");
    ASSERT_TRUE(page_shows(text_of("job-title") + ".length > 0"));
  }

  webdriver::UsualComfyPort usual_port_;
  fs::path comfy_;
  std::string workflow_;
};

// A finished job's detail is headed by its workflow and prompt, as its row
// is; its output is named by kind, the file's own name below it.
TEST_F(OwnerPagesWithComfy, AFinishedJobsDetailIsNamedAsTheListsNameIt) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(prepare_studio());
  json::Value job = run_to_end(workflow_, "a tiny cat");
  ASSERT_EQ(job.value("status", ""), "succeeded") << job.dump();
  ASSERT_FALSE(job["outputs"].empty()) << job.dump();
  const std::string file = job["outputs"][0].value("name", "");

  ASSERT_NO_FATAL_FAILURE(open_detail("a tiny cat"));
  const std::string title = d_.text(text_of("job-title"));
  EXPECT_NE(title.find("a tiny cat"), std::string::npos) << title;
  EXPECT_EQ(title.find(job.value("id", "")), std::string::npos) << "headed by the job's id: " << title;
  EXPECT_TRUE(page_shows(text_of("job-output-name") + ".startsWith('图片 1')")) << d_.text(text_of("job-output-name"));
  EXPECT_EQ(d_.text(text_of("job-output-file")), file);
  shot("finished-detail");
}

// A graph ComfyUI refuses: the detail names the node, its class and input,
// and ComfyUI's own reply shows only behind 展开全文.
TEST_F(OwnerPagesWithComfy, ARefusedGraphsDetailNamesTheNodeAndFoldsTheReply) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(prepare_studio());
  // The decoder fed the model instead of the latent: ComfyUI refuses the link.
  json::Value graph = json::Value::parse(fakes::kFakeTextToImageGraph);
  graph["6"]["inputs"]["samples"] = {"1", 0};
  const std::string refused = import_graph("refused", graph);
  json::Value job = run_to_end(refused, "a refused cat");
  ASSERT_EQ(job.value("status", ""), "failed") << job.dump();
  ASSERT_EQ(job.value("message", "").rfind("工作流校验未通过：", 0), 0u) << job.dump();

  ASSERT_NO_FATAL_FAILURE(open_detail("a refused cat"));
  const std::string message = d_.text(text_of("job-message"));
  EXPECT_NE(message.find("节点 6（VAEDecode）的输入 samples"), std::string::npos) << message;
  const std::string detail = text_of("job-detail");
  EXPECT_FALSE(d_.eval(detail + ".includes('node_errors')").get<bool>()) << "the raw reply shows unasked: " << d_.text(detail);
  shot("refused-detail");
  ASSERT_TRUE(d_.click("[data-testid=job-message-toggle]"));
  EXPECT_TRUE(page_shows(text_of("job-message-full") + ".includes('node_errors')"));
  shot("refused-detail-expanded");
}

// Sharing on, with the platform stand-in and the worker on a ComfyUI of its
// own: the overview waits for the owner (no workflow is open to claims)
// rather than calibrating, and the studio's local run and ComfyUI's stop
// are disabled before the press, each with its own reason.
TEST_F(OwnerPagesWithComfy, WhileSharingLocalWorkIsHeldBackWithItsReason) {
  fakes::FakePlatform platform;
  fakes::FakeComfy worker_comfy;
  platform.set_tenant("42");
  platform.add_developer_key("dev-key-pages");
  platform.set_probe(fakes::FakePlatform::probe("rev-1", "9", {"SaveImage"}));
  lay_out_data_folder(data_);
  ASSERT_NO_FATAL_FAILURE(start_driver({"TESSARIX_AGENT_TICK_MS=200"}));
  ASSERT_NO_FATAL_FAILURE(open_program());
  ASSERT_NO_FATAL_FAILURE(prepare_studio());
  ok("bind_device", {{"baseUrl", platform.base_url()}, {"developerKey", "dev-key-pages"},
                     {"applicationId", std::to_string(fakes::FakePlatform::kApplicationId)},
                     {"comfyUrl", worker_comfy.base_url()}});
  const std::string card = "document.querySelector('[data-testid=status-card]')";
  ASSERT_TRUE(page_shows(card + "?.dataset.state === 'paused'", 60s)) << d_.text(card + "?.innerText");

  // Resumed from the overview with no workflow open to claims.
  ASSERT_TRUE(d_.click("[data-testid=primary-action]"));
  ASSERT_TRUE(page_shows(text_of("status-card") + ".includes('未开启任何可接单的工作流')", 60s))
      << d_.text(text_of("status-card"));
  EXPECT_TRUE(page_shows(text_of("status-label") + " === '等待就绪'")) << d_.text(text_of("status-label"));
  EXPECT_FALSE(d_.eval(text_of("status-card") + ".includes('算力能力校准中')").get<bool>()) << d_.text(text_of("status-card"));
  shot("sharing-headline");

  ASSERT_NO_FATAL_FAILURE(open_page("images"));
  ASSERT_TRUE(page_shows("document.querySelector('[data-testid=run-workflow]')"));
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=run-workflow]').disabled")) << "运行工作流 can be pressed";
  EXPECT_TRUE(page_shows(text_of("local-work-held") + " === '当前已开启自动接单，请先在「工作台」点击「暂停接单」后再运行本地创作。'"))
      << d_.text(text_of("local-work-held"));
  shot("sharing-run-held");

  ASSERT_NO_FATAL_FAILURE(open_tab("runtime"));
  ASSERT_TRUE(page_shows("document.querySelector('[data-testid=stop-comfy]')"));
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=stop-comfy]').disabled")) << "停止 can be pressed";
  const std::string held = "(document.querySelector('[data-engine=comfy] [data-testid=engine-held]')?.innerText ?? '')";
  EXPECT_TRUE(page_shows(held + " === '当前已开启自动接单，请先在「工作台」点击「暂停接单」后再停止 ComfyUI。'")) << d_.text(held);
  shot("sharing-stop-held");

  // Paused again, the studio's ComfyUI is the owner's to stop.
  ok("set_sharing", {{"enabled", false}});
  EXPECT_TRUE(page_shows("!document.querySelector('[data-testid=stop-comfy]').disabled", 30s));
  EXPECT_EQ(d_.text(held), "");

  // The program quits while the platform still answers: the worker can
  // confirm its pause, so the exit flow ends it without asking.
  d_.end_program(30s);
  EXPECT_EQ(d_.program_exit(), std::optional<int>(0));
}

}  // namespace
}  // namespace tessarix::road
