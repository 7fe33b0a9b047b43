/*
 * Runs whole Tela jobs against the fixture's engine and checks the stored record at the end.
 * TelaJobs builds a job, stores it and calls execute_tela_job; the cases then compare the record
 * with the events the engine logged, such as "serve", "image", "video" and "render". How the
 * engine behaves is set by JSON values, given at construction or later through set. Further cases
 * cancel from a second thread, settle jobs that were left open and let the job runner of a
 * separate host do the work.
 */
#include "studio-core/tela/tela_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/base64.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/jobs/job_runner.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/testing/tela_fixture.h"
#include "studio-core/tela/tela_reconcile.h"
#include "studio-core/tela/tela_settings.h"
#include "studio-core/tela/tela_shots.h"
#include "studio-core/tela/tela_video.h"
#include "tests/testkit/processes.h"

namespace tessarix::studio {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace tessarix::studio::testing;

// Adds job helpers to the shared studio fixture. Each case makes its own instance, so servers,
// events and records do not carry over from one to the next.
struct TelaJobs : TelaStudio {
  explicit TelaJobs(json::Value extra = json::Value::object()) : TelaStudio(std::move(extra)) {}

  // A text-to-video job in the state execute_tela_job expects, "preparing". It names no
  // checkpoint, so the default weights for its task apply unless a case sets others.
  Job job(const std::string& id, const std::string& task = "t2v") {
    Job j;
    j.id = id;
    j.status = "preparing";
    j.seed = "11";
    j.request.prompt = "a river";
    j.workflow.id = "tela-h3-video";
    j.workflow.engine = WorkflowEngine::tela;
    j.workflow.tela = TelaSpec{};
    j.workflow.tela->task = task;
    return j;
  }
  // A fatal assertion needs a function returning void, and its failure leaves only this helper,
  // not the test that called it.
  void put(const Job& j) { ASSERT_TRUE(put_record(store(), "job", j.id, j, write_job).ok()); }
  Job stored(const std::string& id) { return load_job(*studio, id).value(); }
  // Stored first, because execute_tela_job loads the record by id several times and looks for the
  // cancel flag there, not in the job it is given.
  Status run(const Job& j) {
    put(j);
    return execute_tela_job(*studio, j);
  }
  // Sets the owner's cancel flag after `delay`, as the cancel action does.
  std::thread cancel_after(const std::string& id, std::chrono::milliseconds delay) {
    // The id is copied into the thread, which may outlive the caller's string. The caller has to
    // join the thread before the fixture goes away.
    return std::thread([this, id, delay] {
      std::this_thread::sleep_for(delay);
      (void)update_job(*studio, id, [](Job& j) {
        j.cancel_requested = true;
        j.message = "正在确认取消";
      });
    });
  }
};

// Checks how a setting is chosen: a usable value in the request wins over the workflow's spec,
// which wins over the default. Surrounding spaces are ignored.
TEST(TelaRunSettings, RequestSpecAndDefaults) {
  EXPECT_EQ(tela_mode(" i2v ", {}), "i2v");
  EXPECT_EQ(tela_mode("", {}), "t2v");
  EXPECT_EQ(tela_mode("i2v", {{"mode", json::Value(" ref2v ")}}), "ref2v");
  // An override that is not a string is ignored, so the spec's mode stays.
  EXPECT_EQ(tela_mode("i2v", {{"mode", json::Value(3)}}), "i2v");
  // Asking for "auto" is a choice of its own: it clears the spec's 12. The blank request on the
  // next line is no choice and falls back to the spec.
  EXPECT_EQ(choose_vram_budget("12", " Auto "), std::nullopt);
  EXPECT_EQ(choose_vram_budget(" 12GB ", " "), "12GB");
  // "FAST" is another word for "tea", in upper or lower case.
  EXPECT_EQ(choose_step_cache("FAST", ""), "tea");
  EXPECT_EQ(choose_step_cache("tea", " Reuse "), "reuse");
  EXPECT_EQ(choose_step_cache("taylor", "off"), std::nullopt);
  TelaSpec spec;
  RunInputs r;
  spec.task = "ref2va";
  EXPECT_EQ(choose_tela_checkpoint(spec, r), kTelaRef2vaCheckpoint);
  spec.task = "T2I";
  // Image tasks have no default weights, so nothing is chosen until the spec or the request names
  // a checkpoint.
  EXPECT_EQ(choose_tela_checkpoint(spec, r), std::nullopt);
  spec.checkpoint = " s ";
  EXPECT_EQ(choose_tela_checkpoint(spec, r), "s");
  r.checkpoint = " r ";
  EXPECT_EQ(choose_tela_checkpoint(spec, r), "r");
  EXPECT_EQ(parse_tela_seed("+0042"), 42);
  EXPECT_EQ(parse_tela_seed("-7"), -7);
  // Seeds are not trimmed, so "1 " is refused. The last text is one more than the largest signed
  // 64-bit number and is refused instead of wrapping round.
  for (const char* bad : {"", "-", "+", "+-1", "abc", "1 ", "9223372036854775808"})
    EXPECT_EQ(parse_tela_seed(bad), std::nullopt) << bad;
}

// Follows three jobs through one slot. The first starts the server, the second differs only in its
// step cache and keeps it, and the third asks for a LoRA and gets a new one.
TEST(TelaJob, VideoJobStartsTheServerWithTheModesWeightsAndSucceeds) {
  TelaJobs t;
  Job j = t.job("v1");
  // The request's "Auto" overrides the 12 in the spec, which is why the expected arguments below
  // hold no memory budget.
  j.request.vram_budget = " Auto ";
  j.workflow.tela->vram_budget = "12";
  j.workflow.tela->step_cache = "FAST";
  Status s = t.run(j);
  ASSERT_TRUE(s.ok()) << s.error().chain();
  Job done = t.stored("v1");
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_EQ(done.message, "Tela 生成完成");
  ASSERT_EQ(done.outputs.size(), 1u);
  EXPECT_EQ(done.outputs[0].name, "video.mp4");
  EXPECT_TRUE(done.finished_at.has_value());
  EngineProcess* e = t.running();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(done.base, e->base_url);
  EXPECT_EQ(done.instance, e->instance_id);
  EXPECT_EQ(done.pid, static_cast<std::uint32_t>(e->child.pid()));
  auto serve = t.events("serve");
  ASSERT_EQ(serve.size(), 1u);
  // The port differs from run to run, so the listen address is taken from the recorded arguments
  // and only the others are fixed.
  const std::string listen = serve[0]["argv"][2];
  EXPECT_THAT(strings(serve[0]["argv"]),
              ElementsAre("serve", "--listen", listen, "--checkpoint", kTelaFl2vaCheckpoint, "--step-cache", "tea"));

  // Same weights, LoRA and budget with another step cache: the server stays.
  Job again = t.job("v2");
  again.workflow.tela->step_cache = "taylor";
  ASSERT_TRUE(t.run(again).ok());
  EXPECT_EQ(t.events("serve").size(), 1u);
  // The server still reports the first job's step cache, which shows that the second job did not
  // reconfigure it.
  EXPECT_EQ(t.running()->stats["studio_step_cache"], "tea");

  // Another LoRA: a new server.
  Job lora = t.job("v3");
  lora.request.lora = "style.safetensors";
  ASSERT_TRUE(t.run(lora).ok());
  EXPECT_EQ(t.events("serve").size(), 2u);
  EXPECT_EQ(t.running()->stats["studio_lora"], "style.safetensors");
}

TEST(TelaJob, ImageJobsPostTheRequestAndStoreEachPicture) {
  TelaJobs t(json::Value{{"image_count", 2}});
  Job j = t.job("i1", "T2I");
  j.seed = "-7";
  j.request.width = 512;
  j.request.height = 384;
  // A negative prompt of spaces alone counts as none, so its key is missing from the posted ones
  // below.
  j.request.negative = "  ";
  Status s = t.run(j);
  ASSERT_TRUE(s.ok()) << s.error().chain();
  Job done = t.stored("i1");
  EXPECT_EQ(done.status, "succeeded");
  ASSERT_EQ(done.outputs.size(), 2u);
  EXPECT_EQ(done.outputs[0].name, "image-0.png");
  EXPECT_EQ(done.outputs[1].name, "image-1.png");
  EXPECT_EQ(done.outputs[1].kind, "image");
  EXPECT_TRUE(done.inference_started_at.has_value());
  auto posted = t.events("image");
  // A single request brings back both pictures; the engine is not asked once for each.
  ASSERT_EQ(posted.size(), 1u);
  // Image modes have no default weights: no model key, no --checkpoint.
  EXPECT_THAT(strings(posted[0]["keys"]), ElementsAre("prompt", "size", "seed", "response_format"));
  // The job keeps its seed as text, but it is posted as a number.
  EXPECT_EQ(posted[0]["body"]["seed"], -7);
  EXPECT_EQ(posted[0]["body"]["size"], "512x384");
  // Just "serve", "--listen" and the address: with no settings chosen, no option is added.
  EXPECT_EQ(t.events("serve")[0]["argv"].size(), 3u);
}

TEST(TelaJob, ImageReplyErrors) {
  struct Case {
    json::Value settings;
    std::string error;
    std::size_t outputs = 0;
  };
  // The cases follow the reply through its stages: HTTP status, JSON, the "data" list, the
  // "b64_json" text and its decoding. An empty error text marks the one reply that is accepted, an
  // empty list of pictures.
  const Case cases[] = {
      {{{"image_body", "{\"data\":[]}"}}, "", 0},
      {{{"image_http", 500}}, "Tela 图片生成失败"},
      {{{"image_body", "not json"}}, "解析 Tela 图片响应失败"},
      {{{"image_body", "{\"data\":{}}"}}, "Tela 未返回图片数据"},
      {{{"image_body", "{\"data\":[{\"url\":\"x\"}]}"}}, "Tela 图片响应缺少 b64_json"},
      {{{"image_body", "{\"data\":[{\"b64_json\":\"@@@\"}]}"}}, "解码 Tela 图片数据失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    TelaJobs t(c.settings);
    Status s = t.run(t.job("i", "i2i"));
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().chain();
      EXPECT_EQ(t.stored("i").status, "succeeded");
      EXPECT_TRUE(t.stored("i").outputs.empty());
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_EQ(t.stored("i").status, "running");  // the runner makes it uncertain
  }
}

// Cancels each road from a second thread while it is busy, then checks that the job ends as
// canceled without outputs and that a render process is not left behind.
TEST(TelaJob, TheOwnersCancelEndsEveryRoad) {
  struct Case {
    const char* road;
    json::Value settings;
    std::function<void(Job&)> set;
  };
  // Left alone, the image request and the render would take 30 s and the video would stall, so an
  // end within 8 s can only come from the cancel.
  const Case cases[] = {
      {"image", {{"image_seconds", 30}}, [](Job& j) { j.workflow.tela->task = "t2i"; }},
      {"video", {{"video_stall", true}}, [](Job&) {}},
      {"storyboard", {{"render_seconds", 30}}, [](Job& j) { j.request.shots = {TelaShot{"one", {}, "", false}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    TelaJobs t(c.settings);
    Job j = t.job("c");
    c.set(j);
    // After 800 ms the server may still be starting or the work may have begun. Both end in the
    // same way, because execute_tela_job looks for the cancel again after the start.
    auto owner = t.cancel_after("c", 800ms);
    const auto start = std::chrono::steady_clock::now();
    Status s = t.run(j);
    // Joined before the first ASSERT, since leaving the scope with a thread that was not joined
    // would end the whole test program.
    owner.join();
    ASSERT_TRUE(s.ok()) << s.error().chain();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    Job done = t.stored("c");
    EXPECT_EQ(done.status, "canceled");
    EXPECT_TRUE(done.outputs.empty());
    // Only the storyboard road records renders; for the other two the loop has nothing to check.
    for (const auto& r : t.events("render")) EXPECT_TRUE(testkit::ends_within(r["pid"].get<pid_t>(), 5s));
  }
  // Asked before the job started: no engine work at all.
  TelaJobs t;
  Job j = t.job("early");
  j.cancel_requested = true;
  ASSERT_TRUE(t.run(j).ok());
  EXPECT_EQ(t.stored("early").status, "canceled");
  EXPECT_TRUE(t.events("serve").empty());
}

TEST(TelaJob, RefusalsBeforeAnyEngineWork) {
  {
    TelaJobs t;
    Job j = t.job("x");
    j.workflow.tela.reset();
    Status s = t.run(j);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "Tela 工作流缺少运行规格");
  }
  {
    TelaJobs t;
    // The canned reply and the tool's file both have to go, so that the driver check finds nothing
    // by either way.
    t.machine.canned.clear();
    fs::remove(t.scratch / "bin/nvidia-smi");
    Status s = t.run(t.job("x"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "未检测到 NVIDIA 驱动（nvidia-smi 不可用）");
  }
  {
    TelaJobs t(json::Value{{"exit_on_load", "no CUDA device"}});
    Status s = t.run(t.job("x"));
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().text(), ::testing::StartsWith("Tela 启动失败：no CUDA device"));
    // The start's error is returned and not written to the record, so the last progress message is
    // still there.
    EXPECT_EQ(t.stored("x").message, "正在启动 Tela 并加载视频模型（首次冷启动约 1–2 分钟）…");
    EXPECT_EQ(t.running(), nullptr);
  }
}

TEST(TelaStoryboard, RendersTheValidShotsWithItsOwnTela) {
  TelaJobs t;
  // A server from an earlier job is stopped: the render needs the GPU.
  ASSERT_TRUE(t.run(t.job("before")).ok());
  const pid_t server = t.running()->child.pid();
  Job j = t.job("s1");
  // A width of 0 counts as not given and is filled in: the expected size below is 1280x480.
  j.request.width = 0;
  j.request.height = 480;
  j.request.image = "/in/picture.png";
  // The expected arguments hold a single --ref, for /in/a.png: the path is trimmed, the blank
  // entry is dropped, and the picture in request.image is not passed.
  j.request.ref_images = {" /in/a.png ", ""};
  // The middle shot has a blank prompt and is dropped, so two are rendered. In the JSON below, the
  // first loses its 4 frames but keeps seed 5 and its chain flag, while the third keeps its 5
  // frames and loses the unreadable seed "x1".
  j.request.shots = {TelaShot{" first ", 4, "+5", true}, TelaShot{"  ", 81, "", false},
                     TelaShot{"third", 5, "x1", false}};
  // The entry with an empty value is left out, so only dit=int8 reaches the command line.
  j.workflow.tela->quant = {{"dit", "int8"}, {"t5", ""}};
  j.workflow.tela->spark = true;
  j.workflow.tela->vram_budget = "AUTO";
  j.workflow.tela->step_cache = "Off";
  // Changed only after the first job; the render now lasts long enough for the watching thread to
  // see the job while it is running.
  t.set({{"render_seconds", 0.6}});
  std::string running_message;
  // Looks every 10 ms and gives up after 100 tries, about a second of waiting. The message is
  // written by this thread alone and read only after the join, so it needs no lock.
  std::thread watch([&] {
    for (int i = 0; i < 100 && running_message.empty(); ++i) {
      auto now = load_job(*t.studio, "s1");
      if (now.ok() && now->status == "running") running_message = now->message;
      std::this_thread::sleep_for(10ms);
    }
  });
  Status s = t.run(j);
  watch.join();
  ASSERT_TRUE(s.ok()) << s.error().chain();
  EXPECT_EQ(running_message, "Tela 正在渲染 2 个分镜镜头…");
  EXPECT_TRUE(testkit::ends_within(server, 5s));
  // The render runs outside the slot, so the slot stays empty after the old server was stopped.
  EXPECT_EQ(t.running(), nullptr);

  Job done = t.stored("s1");
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_EQ(done.message, "Tela 多镜头分镜生成完成");
  ASSERT_EQ(done.outputs.size(), 1u);
  EXPECT_EQ(read_file(done.outputs[0].path), read_file(fixture_mp4()));
  ASSERT_TRUE(done.inference_time.has_value());
  // The render takes 0.6 s, so a recorded time above 0.5 shows that the whole render was measured.
  EXPECT_GT(*done.inference_time, 0.5);
  const fs::path dir = tela_shots_dir(t.dir(), "s1");
  // A successful render removes its working folder; the failures in the next test keep theirs.
  EXPECT_FALSE(fs::exists(dir));

  auto render = t.events("render");
  ASSERT_EQ(render.size(), 1u);
  EXPECT_EQ(render[0]["shots"],
            "[\n  {\n    \"chain\": true,\n    \"prompt\": \"first\",\n    \"seed\": 5\n  },\n"
            "  {\n    \"frames\": 5,\n    \"prompt\": \"third\"\n  }\n]");
  EXPECT_THAT(strings(render[0]["argv"]),
              ElementsAre("render", "--shots", (dir / "shots.json").string(), "-o", (dir / "output.mp4").string(),
                          "--size", "1280x480", "--checkpoint", kTelaFl2vaCheckpoint, "--quant", "dit=int8",
                          "--spark", "on", "--audio", "generate", "--seed", "11", "--ref", "/in/a.png"));
  EXPECT_EQ(render[0]["models"], (t.models() / "views" / "tela").string());
  EXPECT_THAT(render[0]["path"].get<std::string>(), ::testing::StartsWith("/usr/bin:"));
}

TEST(TelaStoryboard, FailuresKeepTheShotFolder) {
  struct Case {
    json::Value settings;
    std::string error;
  };
  // The reason shown is the first line of stderr that is not blank, then the first such line of
  // stdout, and a fixed text when both are empty. In the second case stderr wins although stdout
  // has text too.
  const Case cases[] = {
      {{{"render_exit", 1}}, "Tela 分镜渲染失败：Tela 分镜渲染退出异常"},
      {{{"render_exit", 2}, {"render_stderr", "\n  \nCUDA out of memory\nlater\n"}, {"render_stdout", "progress\n"}},
       "Tela 分镜渲染失败：CUDA out of memory"},
      {{{"render_exit", 2}, {"render_stdout", "\nonly stdout\n"}}, "Tela 分镜渲染失败：only stdout"},
      {{{"render_no_output", true}}, "Tela 分镜渲染未生成输出视频"},
      {{{"render_seconds", 30}}, "Tela 分镜渲染超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TelaJobs t(c.settings);
    // Shortened for each case, but only the render that lasts 30 s runs into it.
    tela_limits().render_total = 700ms;
    Job j = t.job("f");
    j.request.shots = {TelaShot{"one", {}, "", false}};
    Status s = t.run(j);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
    // The error is only returned; the record stays at "running", and settling it is left to the
    // caller.
    EXPECT_EQ(t.stored("f").status, "running");
    EXPECT_TRUE(fs::exists(tela_shots_dir(t.dir(), "f") / "shots.json"));
  }
  TelaJobs t;
  Job j = t.job("blank");
  j.request.shots = {TelaShot{" ", {}, "", false}};  // all blank: the server road
  ASSERT_TRUE(t.run(j).ok());
  EXPECT_TRUE(t.events("render").empty());
  EXPECT_EQ(t.events("video").size(), 1u);
}

// Puts jobs into the store as an interrupted run would leave them and reconciles each. The result
// is true when the job is settled and false when it has to stay open.
TEST(TelaReconcile, SettlesJobsLeftOpen) {
  TelaJobs t(json::Value{{"video_seconds", 0.1}});
  // A video task that finished on the engine after the run stopped following it.
  TelaServerSettings settings;
  auto engine = start_tela_server(t.runtime, t.dir(), t.store(), t.studio->engine_client(), settings, std::nullopt);
  ASSERT_TRUE(engine.ok()) << engine.error().chain();
  // Address and pid are copied before the engine is moved into the slot on the next lines.
  const std::string base = engine->base_url;
  const auto pid = static_cast<std::uint32_t>(engine->child.pid());
  t.studio->tela_process.process = std::move(*engine);
  http::Multipart form;
  form.field("prompt", "p");
  http::Request post;
  post.method = "POST";
  post.url = base + "/v1/videos";
  post.multipart = form;
  // The task is posted by hand, so no job follows it. It takes 0.1 s, and the pause below lets it
  // finish unobserved.
  auto created = t.studio->engine_client().send(post);
  ASSERT_TRUE(created.ok());
  const std::string task = json::Value::parse(created->body)["id"];
  std::this_thread::sleep_for(300ms);

  // Stores an uncertain job with what reconciliation has to go by: the task's id on the engine,
  // the engine's address and its process id.
  auto open = [&](const std::string& id, const std::string& remote, const std::string& b, std::uint32_t p) {
    Job j = t.job(id);
    j.status = "uncertain";
    j.remote_id = remote;
    j.base = b;
    j.pid = p;
    t.put(j);
    return j;
  };
  auto settled = reconcile_tela_job(*t.studio, open("done", task, base, pid));
  ASSERT_TRUE(settled.ok()) << settled.error().chain();
  EXPECT_TRUE(*settled);
  Job done = t.stored("done");
  EXPECT_EQ(done.status, "succeeded");
  ASSERT_EQ(done.outputs.size(), 1u);
  // The task ran for only 0.1 s, so this figure was reported by the engine and not measured here.
  EXPECT_EQ(done.inference_time, 12.5);
  EXPECT_EQ(t.events("delete").size(), 1u);

  // The owner cancelled: the task is deleted and the job canceled.
  Job c = open("cancel", "video_x", base, pid);
  c.cancel_requested = true;
  // Stored a second time, because open had already written the record without the cancel flag.
  t.put(c);
  EXPECT_EQ(reconcile_tela_job(*t.studio, c).value(), true);
  EXPECT_EQ(t.stored("cancel").status, "canceled");
  EXPECT_EQ(t.events("delete").back()["id"], "video_x");

  // A task the engine still runs stays open.
  t.set({{"video_stall", true}});
  auto busy = t.studio->engine_client().send(post);
  ASSERT_TRUE(busy.ok());
  // False means nothing was decided: the record keeps its status, and the job can be asked about
  // again later.
  EXPECT_EQ(reconcile_tela_job(*t.studio, open("busy", json::Value::parse(busy->body)["id"], base, pid)).value(), false);
  EXPECT_EQ(t.stored("busy").status, "uncertain");

  // The engine is gone: failed, so the owner can run it again.
  t.studio->tela_process.take();
  // Taking the process out of the slot ends the engine, so neither its address nor its pid answers
  // any more. The same task that was settled above now counts as lost.
  EXPECT_EQ(reconcile_tela_job(*t.studio, open("gone", task, base, pid)).value(), true);
  EXPECT_EQ(t.stored("gone").status, "failed");
  EXPECT_EQ(t.stored("gone").message, kTelaEngineGone);

  // No engine answer and no process to ask about: still open.
  EXPECT_EQ(reconcile_tela_job(*t.studio, open("nopid", task, base, 0)).value(), false);
  // An address that is not this machine's engine is never asked.
  EXPECT_EQ(reconcile_tela_job(*t.studio, open("far", task, "http://example.com:80", 0)).value(), false);

  // Image requests and storyboards cannot be asked again.
  EXPECT_EQ(reconcile_tela_job(*t.studio, open("img", "", base, pid)).value(), true);
  // An empty remote id on a job without shots is read as an image request, which has no task on
  // the engine to look up.
  EXPECT_EQ(t.stored("img").status, "failed");
  EXPECT_EQ(t.stored("img").message, kTelaImageLost);
  Job shots = open("shots", "", "", 0);
  shots.request.shots = {TelaShot{"one", {}, "", false}};
  t.put(shots);
  // With shots in the request the job is taken for a storyboard, and its message differs from the
  // one for images.
  EXPECT_EQ(reconcile_tela_job(*t.studio, shots).value(), true);
  EXPECT_EQ(t.stored("shots").message, kTelaShotsLost);

  // Settled jobs are left alone.
  Job fine = t.job("fine");
  fine.status = "succeeded";
  t.put(fine);
  EXPECT_EQ(reconcile_tela_job(*t.studio, fine).value(), true);
  EXPECT_EQ(t.stored("fine").status, "succeeded");
}

// Covers the whole way through the runner: a queued job is picked up, fails on the engine after it
// was handed over, is left uncertain and is then settled as failed.
TEST(TelaJob, TheRunnerHandsTelaJobsOverAndReconciliationSettlesAFailedTask) {
  TelaJobs t(json::Value{{"video_error", "CUDA out of memory"}});
  StudioHost host{t.scratch / "host", t.scratch / "host/state/local-api.json", LocalApiSettings{}, std::nullopt,
                  nullptr};
  // The host opens a studio of its own, so it is given the fixture's services, and the runtime
  // record is stored there again below.
  host.set_services_factory([&](Studio&) { return t.services; });
  auto opened = host.open();
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  Studio& studio = **opened;
  ASSERT_TRUE(put_record(studio.store(), kRuntimeActiveKind, kEngineTela, t.runtime, write_runtime_spec).ok());
  Job j = t.job("r1");
  j.status = "queued";
  ASSERT_TRUE(put_record(studio.store(), "job", j.id, j, write_job).ok());
  studio.studio_in_use = true;
  wake_job_runner();
  Job seen;
  // Waits at most 200 times 50 ms, about 10 s. "uncertain" is tested by itself because the job is
  // still open in that state.
  for (int i = 0; i < 200; ++i) {
    seen = load_job(studio, "r1").value();
    if (seen.status == "uncertain" || is_final_status(seen.status)) break;
    std::this_thread::sleep_for(50ms);
  }
  // The engine's failure came after the task was handed over: open, not failed.
  EXPECT_EQ(seen.status, "uncertain");
  EXPECT_THAT(seen.message, HasSubstr("CUDA out of memory"));
  auto settled = reconcile_tela_job(studio, seen);
  ASSERT_TRUE(settled.ok()) << settled.error().chain();
  EXPECT_TRUE(*settled);
  EXPECT_EQ(load_job(studio, "r1")->status, "failed");
  // Before, the engine's text was only part of the message; after settling it is the whole of it.
  EXPECT_EQ(load_job(studio, "r1")->message, "CUDA out of memory");
  host.shutdown();
}

}  // namespace
}  // namespace tessarix::studio
