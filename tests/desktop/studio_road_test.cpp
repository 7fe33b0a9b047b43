// The studio in the real desktop window, as its owner uses it: the runtime
// and files are picked in the program's own file dialogs, ComfyUI is the
// Python stand-in started by the studio's launch code, and models come
// from a loopback hub the deployment's download-host file points at.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/util/sha256.h"
#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_model_hubs.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/processes.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::road {
namespace {
using fakes::FakeModelHub;

constexpr const char* kModelLink = "https://huggingface.co/Qwen/Tiny/resolve/main/tiny.safetensors";

// The text-to-image graph, its checkpoint naming where it is published.
json::Value graph_with_model_link() {
  json::Value graph = json::Value::parse(fakes::kFakeTextToImageGraph);
  graph["1"]["_meta"] = {{"models", {{{"name", "tiny.safetensors"}, {"directory", "checkpoints"}, {"url", kModelLink}}}}};
  return graph;
}

// The same graph numbered as ComfyUI's own default one is: the sampler is
// node 3, before the checkpoint (4), the size (5) and the prompts (6, 7).
json::Value graph_numbered_as_comfy_does() {
  const std::map<std::string, std::string> to = {{"1", "4"}, {"2", "6"}, {"3", "7"}, {"4", "5"}, {"5", "3"}, {"6", "8"}, {"9", "9"}};
  const json::Value graph = graph_with_model_link();
  json::Value out = json::Value::object();
  for (auto it = graph.begin(); it != graph.end(); ++it) {
    json::Value node = it.value();
    for (auto in = node["inputs"].begin(); in != node["inputs"].end(); ++in)
      if (in->is_array() && in->size() == 2 && (*in)[0].is_string()) (*in)[0] = to.at((*in)[0].get<std::string>());
    out[to.at(it.key())] = std::move(node);
  }
  return out;
}

class StudioRoad : public RoadFixture {
 protected:
  StudioRoad() : RoadFixture("studio-road") { shows_within_ = 60s; }
  void SetUp() override {
    if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
    if (!has_xdotool()) GTEST_SKIP() << "no xdotool";
    comfy_ = fakes::lay_out_fake_comfyui(tmp_ / "ComfyUI", {{"run_seconds", 0.05}});
    hub_.commit("Qwen/Tiny", "main", {{"tiny.safetensors", {.bytes = testkit::tiny_safetensors(300000, 't')}}});
    // A made data folder with the deployment's download hosts: the hub
    // stands in for Hugging Face, its mirror is a closed port.
    lay_out_data_folder(data_);
    write_download_hosts(data_, hub_.base_url(), hub_.file_host_url());
    ASSERT_NO_FATAL_FAILURE(start_driver());
  }
  // The program ends through its exit flow, which stops the ComfyUI it
  // started; whatever is left is a fault, and is ended here.
  void TearDown() override {
    if (comfy_.empty()) return;
    d_.end_program(30s);
    std::vector<pid_t> left;
    bool stopped = eventually([&] { return (left = testkit::processes_running(comfy_ / "main.py")).empty(); }, 20s);
    for (pid_t pid : left) kill(pid, SIGKILL);
    EXPECT_TRUE(stopped) << left.size() << " ComfyUI processes outlived the program";
  }

  // Settles the fake ComfyUI's behaviour; it reads the file on every prompt.
  void comfy_settings(const json::Value& settings) {
    std::ofstream(comfy_ / "fake-settings.json") << settings.dump();
  }

  // The whole job, as its detail reads it.
  json::Value job_of(const std::string& id) { return studio("job", {{"id", id}}); }
  // Puts a progress report into a running job's stored record, as the
  // execution keeps one while ComfyUI reports steps; false when the job was
  // no longer running.
  bool report_progress(const std::string& id, const json::Value& report) {
    const std::string script =
        "import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1], timeout=10)\n"
        "n = c.execute(\"UPDATE records SET data = json_set(data, '$.progress', json(?)) WHERE kind = 'job' AND id = ? \"\n"
        "              \"AND json_extract(data, '$.status') = 'running'\", (sys.argv[3], sys.argv[2])).rowcount\n"
        "c.commit()\n"
        "print(n)\n";
    const std::string db = (data_ / "studio" / "db" / "studio.sqlite3").string();
    return webdriver::run_to_end({fakes::python_interpreter().string(), "-c", script, db, id, report.dump()}, {}, 1) == "1\n";
  }

  // One step of the road: failures carry its name, and its screenshot is
  // kept whether it passed or not.
  struct Step {
    Step(StudioRoad& t, std::string name) : t(t), name(std::move(name)), trace(__FILE__, __LINE__, "step " + this->name) {}
    ~Step() {
      const fs::path& dir = t.artifacts_;
      bool failed = ::testing::Test::HasFailure();
      t.shot(name);
      // The page's capture leaves out the program's own dialogs.
      if (failed) {
        (void)t.d_.screen_capture(dir / (name + "-FAILED-screen.png"));
      } else {  // an earlier run's failure is no longer news
        std::error_code ec;
        fs::remove(dir / (name + "-FAILED.png"), ec);
        fs::remove(dir / (name + "-FAILED-screen.png"), ec);
      }
    }
    StudioRoad& t;
    std::string name;
    ::testing::ScopedTrace trace;
  };

  // Picks the runtime folder in the dialog and starts ComfyUI from the page.
  void choose_runtime_and_start_comfy(const std::string& step) {
    Step s(*this, step);
    ASSERT_NO_FATAL_FAILURE(open_tab("runtime"));
    ASSERT_TRUE(d_.click_text("[data-engine=comfy] button", "选择目录"));
    ASSERT_TRUE(d_.answer_file_dialog("选择运行环境", comfy_.string())) << notices();
    // The chosen runtime is started to be checked and keeps running.
    const std::string row = "document.querySelector('[data-engine=comfy]').innerText";
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('运行环境已登记')", 90s))
        << "the runtime was not taken";
    ASSERT_TRUE(page_shows(row + ".includes('运行中')"));
    // Stopped and started again from the page.
    ASSERT_TRUE(d_.click_text("[data-engine=comfy] button", "停止"));
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=start-comfy]')")) << "ComfyUI did not stop";
    ASSERT_TRUE(d_.click("[data-testid=start-comfy]"));
    ASSERT_TRUE(page_shows(row + ".includes('运行中')", 90s)) << "ComfyUI did not start";
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('ComfyUI 服务已启动')"));
  }

  // Imports the workflow file through the dialog; returns its id.
  std::string import_workflow(const std::string& step, const json::Value& graph = graph_with_model_link()) {
    Step s(*this, step);
    fs::path file = tmp_ / "picked" / "tiny-image.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << graph.dump(2);
    open_page("workflows");
    if (HasFatalFailure()) return "";
    EXPECT_TRUE(d_.click("[data-testid=import-workflow]"));
    EXPECT_TRUE(d_.answer_file_dialog("导入工作流", file.string())) << notices();
    EXPECT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('工作流已导入')"));
    json::Value workflows = studio("snapshot")["workflows"];
    EXPECT_EQ(workflows.size(), 1u) << workflows.dump();
    return workflows.size() == 1 ? workflows[0].value("id", "") : "";
  }

  // Sees the missing model on the workflow's card and fetches it.
  void fetch_missing_model(const std::string& step, const std::string& id) {
    Step s(*this, step);
    const std::string card = "[data-workflow=" + json::Value(id).dump() + "]";
    // The page checks its workflows every 20 seconds; the owner need not wait.
    ASSERT_TRUE(d_.click_text("[data-testid=studio-page-workflows] button", "刷新"));
    ASSERT_TRUE(page_shows("document.querySelector(" + json::Value(card + " [data-testid=open-downloads]").dump() + ")"))
        << "the missing model is not shown";
    ASSERT_TRUE(d_.click(card + " [data-testid=open-downloads]"));
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=download-dialog]')?.innerText.includes('tiny.safetensors')"));
    ASSERT_TRUE(d_.click("[data-testid=start-downloads]"));
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('下载')"));
    // Fetched from the hub, after which the card asks for nothing more.
    ASSERT_TRUE(page_shows("!document.querySelector(" + json::Value(card + " [data-testid=open-downloads]").dump() + ")", 120s))
        << "the model never became ready";
    EXPECT_GE(hub_.downloads(), 1u);
  }

  // Runs the selected image workflow from the images page; returns the job id.
  std::string run_image_job(const std::string& step, const std::string& prompt = "2", const std::string& size = "4") {
    Step s(*this, step);
    open_page("images");
    if (HasFatalFailure()) return "";
    // The imported graph's own fields: its prompt, and a number typed into its size.
    EXPECT_TRUE(page_shows("document.querySelector('[data-field=\"" + prompt + ".text\"]')?.innerText.includes('提示词')"))
        << "the workflow's prompt field is not shown";
    EXPECT_TRUE(d_.type("textarea[data-testid=creator-prompt], [data-testid=creator-prompt] textarea", "a tiny cat"));
    EXPECT_TRUE(d_.type("[data-field=\"" + size + ".width\"] input", "96"));
    EXPECT_TRUE(d_.click("[data-testid=run-workflow]"));
    EXPECT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('已提交生成任务')"));
    json::Value jobs = studio("snapshot")["jobs"];
    EXPECT_EQ(jobs.size(), 1u) << jobs.dump();
    if (jobs.size() != 1) return "";
    // The list carries no request beyond its prompt; the whole job does.
    EXPECT_FALSE(jobs[0]["workflow"].contains("graph")) << jobs[0].dump();
    json::Value whole = job_of(jobs[0].value("id", ""));
    const json::Value& overrides = whole["request"]["overrides"];
    EXPECT_EQ(overrides.value(prompt + ".text", ""), "a tiny cat") << whole.dump();
    EXPECT_EQ(overrides.value(size + ".width", json::Value()), json::Value(96)) << whole.dump();
    return jobs[0].value("id", "");
  }

  // The road up to a queued image job: the runtime chosen and started,
  // the workflow imported, its model fetched. Steps are named after
  // `prefix`; returns the job's id, empty on a failure.
  std::string queue_image_job(const std::string& prefix) {
    choose_runtime_and_start_comfy(prefix + "01-runtime");
    if (HasFailure()) return "";
    std::string id = import_workflow(prefix + "02-import");
    if (HasFailure()) return "";
    fetch_missing_model(prefix + "03-model", id);
    if (HasFailure()) return "";
    std::string job = run_image_job(prefix + "04-run");
    return HasFailure() ? "" : job;
  }

  static constexpr const char* kJobRow = "document.querySelector('[data-testid=job-table] tbody tr')";

  webdriver::UsualComfyPort usual_port_;
  fs::path comfy_;
  FakeModelHub hub_{FakeModelHub::Flavor::hugging_face};
};

// Runtime, workflow and model through the page; the image job's progress
// on the tasks page; its result on the assets page, exported through the
// save dialog.
TEST_F(StudioRoad, FromRuntimeToAnExportedImage) {
  ASSERT_NO_FATAL_FAILURE(open_program());
  // Slow enough that the tasks page sees the job at work.
  comfy_settings({{"node_seconds", {{"KSampler", 8}}}});
  ASSERT_FALSE(queue_image_job("").empty());
  {
    Step s(*this, "05-progress");
    ASSERT_NO_FATAL_FAILURE(open_page("tasks"));
    ASSERT_TRUE(page_shows(std::string(kJobRow) + "?.innerText.includes('生成中')")) << "the job never showed running";
    // The bar, and what the job is doing in the studio's own words.
    ASSERT_TRUE(page_shows(std::string(kJobRow) + "?.querySelector('.el-progress')"));
    // A running job's report shows as its figure and stage.
    const std::string id = studio("snapshot")["jobs"][0].value("id", "");
    const json::Value report = {{"node", "5"}, {"current", 12}, {"total", 20}, {"stage", "采样推理中"}, {"completed_nodes", 3}, {"total_nodes", 7}};
    ASSERT_TRUE(eventually([&] { return report_progress(id, report); }, 5s)) << "the job never ran";
    EXPECT_TRUE(page_shows(std::string(kJobRow) + "?.querySelector('.el-progress__text')?.innerText.trim().endsWith('%')", 10s))
        << "no figure for the running job";
    json::Value running = studio("snapshot")["jobs"][0];
    auto text = [&](const json::Value& v, const char* key) { return v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : ""; };
    const json::Value shown = running.contains("progress") ? running["progress"] : json::Value::object();
    const std::string doing = text(shown, "stage").empty() ? text(running, "message") : text(shown, "stage");
    if (text(running, "status") == "running" && !doing.empty()) {
      EXPECT_TRUE(page_shows(std::string(kJobRow) + "?.querySelector('[data-testid=job-stage]')?.innerText === " +
                             json::Value(doing).dump(), 10s));
    }

    // Sampled as the owner sees it, the figure only goes up.
    std::vector<int> figures;
    const std::string figure = "parseInt(" + std::string(kJobRow) + "?.querySelector('.el-progress__text')?.innerText ?? '')";
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until &&
           d_.eval(std::string(kJobRow) + "?.innerText.includes('已完成')") != true) {
      json::Value f = d_.eval(figure);
      if (f.is_number_integer() && (figures.empty() || figures.back() != f.get<int>())) figures.push_back(f.get<int>());
      std::this_thread::sleep_for(150ms);
    }
    std::string seen;
    for (int f : figures) seen += std::to_string(f) + " ";
    EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end())) << seen;
    ASSERT_TRUE(page_shows(std::string(kJobRow) + "?.innerText.includes('已完成')", 90s)) << "the job never finished";
    // What ComfyUI ran carries the prompt and the size typed on the page.
    json::Value done = job_of(studio("snapshot")["jobs"][0].value("id", ""));
    httplib::Client comfy(done.value("base", ""));
    auto history = comfy.Get("/history/" + done.value("remote_id", ""));
    ASSERT_TRUE(history && history->status == 200) << done.dump();
    json::Value entry = json::Value::parse(history->body, nullptr, false)[done.value("remote_id", "")];
    ASSERT_TRUE(entry.is_object() && entry["prompt"].is_array() && entry["prompt"].size() >= 3) << history->body.substr(0, 500);
    const json::Value& ran = entry["prompt"][2];
    EXPECT_EQ(ran["2"]["inputs"]["text"], "a tiny cat") << ran.dump();
    EXPECT_EQ(ran["4"]["inputs"]["width"], 96) << ran.dump();
  }
  {
    // The detail reads the whole job: its seed and what it ran with.
    Step s(*this, "05-detail");
    json::Value whole = job_of(studio("snapshot")["jobs"][0].value("id", ""));
    ASSERT_TRUE(d_.click_text("[data-testid=job-table] tbody tr button", "详情"));
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=job-detail]')?.innerText.includes(" +
                           json::Value(whole.value("seed", "?")).dump() + ")"))
        << "the detail does not show the job's seed";
    EXPECT_TRUE(page_shows("[...document.querySelectorAll('[data-testid=job-detail] [data-testid=job-param]')]"
                           ".some(e => e.innerText.includes('a tiny cat'))"));
    ASSERT_TRUE(d_.click_text("[data-testid=job-detail] button", "关闭"));
    ASSERT_TRUE(page_shows("!document.querySelector('[data-testid=job-detail]')?.offsetParent"));
  }
  std::string name, sha;
  {
    Step s(*this, "06-assets");
    ASSERT_NO_FATAL_FAILURE(open_page("assets"));
    ASSERT_TRUE(page_shows("document.querySelectorAll('[data-testid=asset]').length === 1"));
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=asset] img')?.complete && "
                           "document.querySelector('[data-testid=asset] img').naturalWidth > 0"))
        << "the result's picture did not load";
    json::Value outputs = job_of(studio("snapshot")["jobs"][0].value("id", ""))["outputs"];
    ASSERT_EQ(outputs.size(), 1u) << outputs.dump();
    name = outputs[0].value("name", "");
    sha = outputs[0].value("sha", "");
  }
  {
    Step s(*this, "07-export");
    fs::path target = tmp_ / "exported" / "cat.png";
    fs::create_directories(target.parent_path());
    ASSERT_TRUE(d_.click("[data-testid=export-asset]"));
    ASSERT_TRUE(d_.answer_file_dialog("导出作品", target.string())) << notices();
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('作品已导出')"));
    std::string png = webdriver::slurp(target);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // The result's own bytes, and a copy: the result stays where the studio keeps it.
    auto digest = util::sha256_file(target);
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(digest->hex, sha);
    json::Value again = job_of(studio("snapshot")["jobs"][0].value("id", ""))["outputs"];
    ASSERT_EQ(again.size(), 1u) << again.dump();
    EXPECT_EQ(again[0].value("name", ""), name);
    ASSERT_TRUE(again[0]["path"].is_string()) << again.dump();
    EXPECT_EQ(util::sha256_file(again[0]["path"].get<std::string>())->hex, sha);
  }
}

// The owner reads jobs and results by workflow and prompt, never by id; a
// card whose run could only fail says why instead; in the smallest window
// the prompt comes before the sampler's settings and the run button and
// every menu entry are in view without scrolling.
TEST_F(StudioRoad, NamesAndTheSmallWindow) {
  ASSERT_NO_FATAL_FAILURE(open_program());
  choose_runtime_and_start_comfy("names-01-runtime");
  ASSERT_FALSE(HasFailure());
  const std::string id = import_workflow("names-02-import", graph_numbered_as_comfy_does());
  ASSERT_FALSE(id.empty());
  const std::string card = "[data-workflow=" + json::Value(id).dump() + "]";
  const std::string card_text = "(document.querySelector(" + json::Value(card).dump() + ")?.innerText ?? '')";
  {
    Step s(*this, "names-03-lacking");
    ASSERT_TRUE(d_.click_text("[data-testid=studio-page-workflows] button", "刷新"));
    ASSERT_TRUE(page_shows("document.querySelector(" + json::Value(card + " [data-testid=run-blocked]").dump() +
                           ")?.innerText.includes('还缺 1 个模型，补齐后即可运行')"))
        << d_.text(card_text);
    EXPECT_FALSE(d_.eval("!!document.querySelector(" + json::Value(card + " [data-testid=run-workflow-card]").dump() + ")").get<bool>())
        << "a run that can only fail is offered";
    // An API graph keeps no canvas file: nothing to open.
    EXPECT_FALSE(d_.eval(card_text + ".includes('画布')").get<bool>()) << d_.text(card_text);
  }
  fetch_missing_model("names-04-model", id);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(page_shows("document.querySelector(" + json::Value(card + " [data-testid=run-workflow-card]").dump() + ")", 20s))
      << d_.text(card_text);

  ASSERT_TRUE(smallest_window());
  {
    Step s(*this, "names-05-small-window");
    ASSERT_NO_FATAL_FAILURE(open_page("images"));
    ASSERT_TRUE(page_shows("document.querySelector('[data-field=\"3.cfg\"]')"));
    const std::string top = "(css => document.querySelector(css).getBoundingClientRect().top)";
    EXPECT_TRUE(d_.eval(top + "('[data-field=\"6.text\"]') < " + top + "('[data-field=\"3.cfg\"]') && " + top +
                        "('[data-field=\"6.text\"]') < " + top + "('[data-field=\"3.denoise\"]')")
                    .get<bool>())
        << "the prompt is not above the sampler's settings";
    const std::string in_view =
        "(e => { const r = e.getBoundingClientRect(); return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight })";
    EXPECT_TRUE(page_shows(in_view + "(document.querySelector('[data-testid=run-workflow]'))", 10s))
        << d_.eval("JSON.stringify([window.innerHeight, document.querySelector('[data-testid=run-workflow]').getBoundingClientRect()])").dump();
    const json::Value hidden = d_.eval("[...document.querySelectorAll('[data-testid=sidebar] [data-nav], [data-testid=sidebar] [data-studio]')]"
                                       ".filter(e => !" + in_view + "(e)).map(e => e.innerText.trim())");
    EXPECT_TRUE(hidden.is_array() && hidden.empty()) << "menu entries out of view: " << hidden.dump();
    EXPECT_GE(d_.eval("document.querySelectorAll('[data-testid=sidebar] [data-studio]').length").get<int>(), 10);
  }
  const std::string job = run_image_job("names-06-run", "6", "5");
  ASSERT_FALSE(job.empty());
  const std::string name = studio("snapshot")["workflows"][0].value("name", "");
  ASSERT_FALSE(name.empty());
  {
    Step s(*this, "names-07-current");
    const std::string current = "(document.querySelector('[data-testid=creator-active]')?.innerText ?? '')";
    EXPECT_TRUE(page_shows(current + ".includes(" + json::Value(name).dump() + ") && " + current + ".includes('a tiny cat')"))
        << d_.text(current);
    EXPECT_FALSE(d_.eval(current + ".includes(" + json::Value(job.substr(0, 8)).dump() + ")").get<bool>()) << d_.text(current);
    EXPECT_TRUE(page_shows(current + ".includes('已完成')", 90s)) << d_.text(current);
  }
  {
    Step s(*this, "names-08-tasks");
    ASSERT_NO_FATAL_FAILURE(open_page("tasks"));
    EXPECT_TRUE(page_shows("document.querySelector('[data-testid=job-table] tbody tr [data-testid=job-prompt]')?.innerText === 'a tiny cat'"))
        << d_.text(std::string(kJobRow) + "?.innerText ?? ''");
  }
  {
    Step s(*this, "names-09-assets");
    ASSERT_NO_FATAL_FAILURE(open_page("assets"));
    const std::string asset = "(document.querySelector('[data-testid=asset]')?.innerText ?? '')";
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=asset-name]')?.innerText === " + json::Value(name).dump()))
        << d_.text(asset);
    EXPECT_TRUE(page_shows("document.querySelector('[data-testid=asset-prompt]')?.innerText === 'a tiny cat'")) << d_.text(asset);
    // The file keeps its unique name, which carries the job's id; the owner does not read it.
    EXPECT_FALSE(d_.eval(asset + ".includes(" + json::Value(job.substr(0, 8)).dump() + ")").get<bool>()) << d_.text(asset);
    const json::Value outputs = job_of(job)["outputs"];
    ASSERT_EQ(outputs.size(), 1u) << outputs.dump();
    EXPECT_NE(outputs[0].value("name", "").find(job.substr(0, 8)), std::string::npos) << outputs.dump();
  }
}

// A job that would run for ever is cancelled from the tasks page, and the
// stand-in hears of it.
TEST_F(StudioRoad, ARunningJobIsCancelled) {
  ASSERT_NO_FATAL_FAILURE(open_program());
  comfy_settings({{"stall", true}});
  ASSERT_FALSE(queue_image_job("cancel-").empty());
  {
    Step s(*this, "cancel-05-cancel");
    ASSERT_NO_FATAL_FAILURE(open_page("tasks"));
    ASSERT_TRUE(page_shows(std::string(kJobRow) + "?.innerText.includes('生成中')")) << "the job never showed running";
    ASSERT_TRUE(d_.click("[data-testid=cancel-job]"));
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('已请求取消任务')"));
    // Until it is settled the row shows neither a figure nor a running stage.
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      json::Value row = d_.eval(std::string(kJobRow) + "?.innerText ?? ''");
      std::string text = row.is_string() ? row.get<std::string>() : "";
      if (text.find("已取消") != std::string::npos) break;
      EXPECT_EQ(text.find("100%"), std::string::npos) << text;
      EXPECT_EQ(text.find("推理执行中"), std::string::npos) << text;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(page_shows(std::string(kJobRow) + "?.innerText.includes('已取消')", 90s)) << "the job was not cancelled";
    EXPECT_EQ(d_.eval("document.querySelectorAll('[data-testid=cancel-job]').length"), 0);
    json::Value job = job_of(studio("snapshot")["jobs"][0].value("id", ""));
    EXPECT_EQ(job.value("status", ""), "canceled");
    // ComfyUI itself runs nothing any more.
    ASSERT_TRUE(job["base"].is_string()) << job.dump();
    httplib::Client comfy(job["base"].get<std::string>());
    json::Value queue;
    EXPECT_TRUE(eventually([&] {
      auto r = comfy.Get("/queue");
      queue = r ? json::Value::parse(r->body, nullptr, false) : json::Value();
      return queue.is_object() && queue["queue_running"].empty() && queue["queue_pending"].empty();
    }, 20s)) << queue.dump();
  }
}

// Download settings changed on the settings page outlive the program.
// A record the store holds damaged (written beside the running program, as
// a crash or another program would leave it) is named on the studio pages,
// and the rest of the studio still shows.
TEST_F(StudioRoad, AnUnreadableRecordIsNamedAndTheRestShown) {
  ASSERT_NO_FATAL_FAILURE(open_program());
  Step s(*this, "unreadable-01-named");
  ASSERT_NO_FATAL_FAILURE(open_page("models"));
  const std::string script =
      "import sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1], timeout=10)\n"
      "c.execute('INSERT INTO records(kind, id, data) VALUES (?, ?, ?)', ('workflow', 'local-damaged', sys.argv[2]))\n"
      "c.commit()\n"
      "print('ok')\n";
  const std::string db = (data_ / "studio" / "db" / "studio.sqlite3").string();
  ASSERT_EQ(webdriver::run_to_end({fakes::python_interpreter().string(), "-c", script, db, "{\"id\":\"local-"}, {}, 1),
            "ok\n");
  ASSERT_TRUE(page_shows("document.querySelector('[data-testid=studio-unreadable]')?.innerText"
                         ".includes('无法读取的工作流 local-damaged：EOF while parsing')"));
  EXPECT_TRUE(page_shows("!!document.querySelector('[data-testid=studio][data-page=models]')"));
  EXPECT_TRUE(studio("snapshot")["record_errors"].size() == 1u);
}

TEST_F(StudioRoad, DownloadSettingsAreKeptAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(open_program());
  const std::string field = "[data-field=max_connections] input";
  {
    Step s(*this, "settings-01-change");
    ASSERT_NO_FATAL_FAILURE(open_tab("downloads"));
    ASSERT_TRUE(page_shows("document.querySelector(" + json::Value(field).dump() + ")?.value === '8'"));
    ASSERT_TRUE(d_.type(field, "3"));
    ASSERT_TRUE(d_.click_text("[data-testid=download-settings] .el-radio-button", "ModelScope"));
    ASSERT_TRUE(d_.click("[data-testid=download-settings-save]"));
    ASSERT_TRUE(page_shows("document.querySelector('[data-testid=notice-success]')?.innerText.includes('下载设置已保存')"));
    EXPECT_EQ(studio("snapshot")["download_settings"].value("max_connections", 0), 3);
  }
  {
    Step s(*this, "settings-02-restart");
    d_.wd("DELETE", "/window");
    ASSERT_TRUE(eventually([&] { return d_.program_exit().has_value(); }, 60s)) << "the program did not exit";
    d_.close_session();
    fs::remove(tmp_ / "driver" / "exit");
    fs::remove(tmp_ / "driver" / "pid");
    ASSERT_NO_FATAL_FAILURE(open_program());
    ASSERT_NO_FATAL_FAILURE(open_tab("downloads"));
    ASSERT_TRUE(page_shows("document.querySelector(" + json::Value(field).dump() + ")?.value === '3'"))
        << "the change was lost";
    EXPECT_EQ(d_.eval("document.querySelector('[data-testid=download-settings] .el-radio-button.is-active')?.innerText.trim()"),
              "ModelScope");
  }
}

}  // namespace
}  // namespace tessarix::road
