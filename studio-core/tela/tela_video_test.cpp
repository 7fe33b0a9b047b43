/*
 * Tests video rendering at two levels. The form tests call build_tela_video_form alone and compare
 * its fields, sizes, files and errors, with no server running. The run tests use VideoRun, which
 * starts a fake Tela server, stores a job and passes both to run_tela_video_job; they then check
 * the result, the stored job and the requests the server logged. Settings given to VideoRun select
 * the server's behaviour, such as a failing reply or a missing elapsed time.
 */
#include "studio-core/tela/tela_video.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/image/test_images.h"
#include "studio-core/testing/tela_fixture.h"
#include "studio-core/jobs/job_status.h"

namespace tessarix::studio {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace tessarix::studio::testing;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string value_of(const Fields& f, const std::string& name) {
  for (const auto& [n, v] : f)
    if (n == name) return v;
  return "<none>";
}

// Compares the whole list, so order, repeats and unwanted fields all count. The task, negative
// text and knots are padded to check trimming, while the prompt must keep its blanks.
TEST(TelaVideoForm, TextFieldsInTheirOrder) {
  TelaSpec spec;
  spec.task = " t2v ";
  spec.cfg = 7.5;
  spec.knots = " 0.5,0.8 ";
  spec.spark = true;
  spec.step_cache = "FAST";
  spec.vram_budget = "12";
  spec.frames = 81;
  RunInputs r;
  r.prompt = "  a cat  ";
  r.negative = " blur ";
  r.width = 832;
  r.height = 480;
  r.steps = 8;
  r.image = "/in/ref.png";
  // Covers the override rules: mode, lora and the nameless "x." must vanish, "12.seed" and
  // "7.list" lose their prefix, and the array is sent as JSON text.
  r.overrides = {{"12.seed", json::Value(99)}, {"mode", json::Value("t2v")}, {"3.lora", json::Value("x")}, {"x.", json::Value(1)},
                 {"guidance", json::Value("high")}, {"7.list", json::Value::array({1, "a"})}};
  auto form = build_tela_video_form(spec, r, "+0042", "");
  ASSERT_TRUE(form.ok()) << form.error().chain();
  // The seed appears twice, 42 from the seed argument and 99 from the override, since overrides
  // are appended. They come in ascending key order, which puts "7.list" before "guidance".
  EXPECT_EQ(form->texts, (Fields{{"prompt", "  a cat  "},
                                 {"negative_prompt", "blur"},
                                 {"model", kTelaFl2vaCheckpoint},
                                 {"size", "832x480"},
                                 {"frames", "81"},
                                 {"steps", "8"},
                                 {"seed", "42"},
                                 {"audio", "generate"},
                                 {"sampler", "euler"},
                                 {"cfg", "7.5"},
                                 {"options", "shift=6/3"},
                                 {"options", "knots=0.5,0.8"},
                                 {"options", "spark=on"},
                                 {"options", "step-cache=tea"},
                                 {"options", "vram-budget=12"},
                                 {"seed", "99"},
                                 {"list", "[1,\"a\"]"},
                                 {"guidance", "high"}}));
  ASSERT_EQ(form->files.size(), 1u);
  EXPECT_EQ(form->files[0], (std::pair<std::string, fs::path>{"ref", "/in/ref.png"}));
}

TEST(TelaVideoForm, ValuesThatChangeWithTheRequest) {
  struct Case {
    const char* name;
    std::function<void(TelaSpec&, RunInputs&, std::string& seed, std::string& model)> set;
    const char* field;
    std::string want;  // "<none>": the field is not sent
  };
  // Rows without a task still expect shift=6/3, so the default mode must be one of the frame
  // modes. The out-of-range seed is 2^63, one past the largest signed 64-bit value, and 0.00001
  // would show an exponent if cfg were not written in fixed notation.
  const Case cases[] = {
      {"whole cfg", [](TelaSpec& s, RunInputs&, std::string&, std::string&) { s.cfg = 7; }, "cfg", "7"},
      {"small cfg", [](TelaSpec& s, RunInputs&, std::string&, std::string&) { s.cfg = 0.00001; }, "cfg", "0.00001"},
      {"no width", [](TelaSpec&, RunInputs& r, std::string&, std::string&) { r.width = 0, r.height = 480; },
       "size", "<none>"},
      {"request frames 0 hides the spec's",
       [](TelaSpec& s, RunInputs& r, std::string&, std::string&) { s.frames = 81, r.frames = 0; }, "frames", "<none>"},
      {"seed with a space", [](TelaSpec&, RunInputs&, std::string& seed, std::string&) { seed = " 5"; }, "seed",
       "<none>"},
      {"seed out of range",
       [](TelaSpec&, RunInputs&, std::string& seed, std::string&) { seed = "9223372036854775808"; }, "seed", "<none>"},
      {"negative seed", [](TelaSpec&, RunInputs&, std::string& seed, std::string&) { seed = "-7"; }, "seed", "-7"},
      {"model argument wins",
       [](TelaSpec& s, RunInputs& r, std::string&, std::string& m) { s.checkpoint = "a", r.checkpoint = "b", m = "c"; },
       "model", "c"},
      {"an unknown mode has no default weights",
       [](TelaSpec& s, RunInputs&, std::string&, std::string&) { s.task = "v2v"; }, "model", "<none>"},
      {"no sampler outside the frame modes",
       [](TelaSpec& s, RunInputs& r, std::string&, std::string&) { s.task = "ref2v", r.image = "/a.png"; }, "sampler",
       "<none>"},
      {"request audio", [](TelaSpec& s, RunInputs& r, std::string&, std::string&) { s.audio = "none", r.audio_mode = " off "; },
       "audio", "off"},
      {"budget auto", [](TelaSpec& s, RunInputs& r, std::string&, std::string&) { s.vram_budget = "12", r.vram_budget = " Auto "; },
       "options", "shift=6/3"},
      {"step cache off", [](TelaSpec& s, RunInputs&, std::string&, std::string&) { s.step_cache = "off"; }, "options",
       "shift=6/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelaSpec spec;
    RunInputs r;
    // Set before the case runs, so that "no width" can clear the width again.
    r.width = 832, r.height = 480;
    std::string seed, model;
    c.set(spec, r, seed, model);
    auto form = build_tela_video_form(spec, r, seed, model);
    ASSERT_TRUE(form.ok()) << form.error().chain();
    EXPECT_EQ(value_of(form->texts, c.field), c.want);
    // value_of sees only the first option, which is the default shift. Counting the options proves
    // that "auto" and "off" added no second one.
    if (std::string(c.name).starts_with("budget") || std::string(c.name).starts_with("step")) {
      int options = 0;
      for (const auto& [n, v] : form->texts) options += n == "options";
      EXPECT_EQ(options, 1);
    }
  }
}

TEST(TelaVideoForm, SizeFollowsThePictureInImageModes) {
  Scratch dir;
  struct Case {
    std::uint32_t pw, ph, w, h;
    const char* mode;
    std::string size;
  };
  // A request of 1280x720 or none selects the bounds 704 by 1280, and 832x480 selects 480 by 896.
  // For 1024x1024 the factor is then min(480/1024, 896/1024) = 0.469, giving 480x480. The 100x4000
  // row meets the floor of 256, 512x512 is enlarged, and ref2v ignores the picture.
  const Case cases[] = {
      {1920, 1080, 1280, 720, "i2v", "1248x704"}, {1024, 1024, 832, 480, "i2v", "480x480"},
      {1080, 1920, 0, 0, "fl2v", "704x1248"},     {100, 4000, 0, 0, "i2v", "256x1280"},
      {512, 512, 0, 0, "fl2va", "704x704"},       {1920, 1080, 832, 480, "ref2v", "832x480"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pw) + "x" + std::to_string(c.ph) + " " + c.mode);
    fs::path pic = dir / ("p" + std::to_string(c.pw) + "x" + std::to_string(c.ph) + ".png");
    write_file(pic, image::testing::png_image(c.pw, c.ph));
    TelaSpec spec;
    spec.task = c.mode;
    RunInputs r;
    r.width = c.w, r.height = c.h;
    r.first_frame = " " + pic.string() + " ";
    r.image = pic.string();
    auto form = build_tela_video_form(spec, r, "", "");
    ASSERT_TRUE(form.ok()) << form.error().chain();
    EXPECT_EQ(value_of(form->texts, "size"), c.size);
  }
  // An unreadable picture falls back to the requested size.
  TelaSpec spec;
  spec.task = "i2v";
  RunInputs r;
  // While the form is built, only the size lookup touches the file, so a missing one is no error
  // yet.
  r.first_frame = (dir / "missing.png").string();
  r.width = 640, r.height = 360;
  EXPECT_EQ(value_of(build_tela_video_form(spec, r, "", "")->texts, "size"), "640x360");
}

TEST(TelaVideoForm, FilesByModeAndTheirErrors) {
  using Files = std::vector<std::pair<std::string, fs::path>>;
  struct Case {
    const char* mode;
    std::function<void(RunInputs&)> set;
    Files files;
    const char* error;
  };
  // In the ref2va row the blank path is dropped, image is ignored because a reference image
  // remains, and the order is images, videos, audio. The limit rows use modes that take no
  // reference lists, one of them with ten blank paths, to show that raw counts are checked first.
  const Case cases[] = {
      {"i2v", [](RunInputs& r) { r.image = "/img.png"; }, {{"first_frame", "/img.png"}}, nullptr},
      {"i2v", [](RunInputs&) {}, {}, "图生视频需要选择一张首帧图片"},
      {"fl2v", [](RunInputs& r) { r.last_frame = "/last.png"; }, {{"last_frame", "/last.png"}}, nullptr},
      {"fl2va", [](RunInputs& r) { r.first_frame = "/f.png", r.image = "/img.png", r.last_frame = "/l.png"; },
       {{"first_frame", "/f.png"}, {"last_frame", "/l.png"}}, nullptr},
      {"fl2v", [](RunInputs& r) { r.image = " "; }, {}, "首尾帧生视频请至少选择首帧或尾帧图片"},
      {"ref2va",
       [](RunInputs& r) { r.ref_images = {"", "/a.png"}, r.ref_audios = {"/v.wav"}, r.ref_videos = {"/c.mp4"}, r.image = "/img.png"; },
       {{"ref", "/a.png"}, {"ref", "/c.mp4"}, {"ref", "/v.wav"}}, nullptr},
      {"ref2v", [](RunInputs& r) { r.image = "/img.png"; }, {{"ref", "/img.png"}}, nullptr},
      {"ref2v", [](RunInputs& r) { r.ref_images = {" "}; }, {}, "参考生视频请至少添加 1 项参考图、参考视频或参考音频"},
      {"t2v", [](RunInputs& r) { r.ref_images = std::vector<std::string>(10, ""); }, {}, "参考生视频最多支持 9 张参考图"},
      {"t2v", [](RunInputs& r) { r.ref_videos = std::vector<std::string>(4, "/v.mp4"); }, {}, "参考生视频最多支持 3 个参考视频"},
      {"i2v", [](RunInputs& r) { r.ref_audios = std::vector<std::string>(4, "/a.wav"); }, {}, "参考生视频最多支持 3 段参考音频"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + (c.error ? c.error : ""));
    TelaSpec spec;
    RunInputs r;
    r.overrides = {{"mode", json::Value(c.mode)}};
    c.set(r);
    auto form = build_tela_video_form(spec, r, "", "");
    if (c.error) {
      ASSERT_FALSE(form.ok());
      EXPECT_EQ(form.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(form.ok()) << form.error().chain();
    EXPECT_EQ(form->files, c.files);
  }
}

// An empty text must stay distinct from no text. An object without a message, or a reply that is
// not an object, gives nothing.
TEST(TelaVideo, FailureTextOfAnEngineTask) {
  EXPECT_EQ(tela_failure_text({{"error", "out of memory"}}), "out of memory");
  EXPECT_EQ(tela_failure_text({{"error", ""}}), "");
  EXPECT_EQ(tela_failure_text({{"error", {{"message", "bad frames"}}}}), "bad frames");
  EXPECT_EQ(tela_failure_text({{"error", {{"code", 3}}}}), std::nullopt);
  EXPECT_EQ(tela_failure_text(json::Value::array()), std::nullopt);
}

// A video job at `submitting` on a running fake server.
struct VideoRun : TelaStudio {
  Job job;
  std::string base;
  explicit VideoRun(json::Value extra = json::Value::object()) : TelaStudio(std::move(extra)) {
    TelaServerSettings s;
    s.checkpoint = "w";
    auto e = start_tela_server(runtime, dir(), store(), studio->engine_client(), s, std::nullopt);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().chain());
    // The address is copied out before the server object is moved into the studio, which holds it
    // from then on.
    base = e->base_url;
    studio->tela_process.process = std::move(*e);
    job.id = "job-1";
    job.status = "submitting";
    job.seed = "7";
    job.request.prompt = "a boat";
    job.workflow.engine = WorkflowEngine::tela;
    job.workflow.tela = TelaSpec{};
    // The run loads and updates the job by id, so the record must exist before run() is called.
    EXPECT_TRUE(put_record(store(), "job", job.id, job, write_job).ok());
  }
  // Passes the job held in memory, so a test can change t.job.request after construction without
  // writing the record again.
  Result<std::vector<Asset>> run() { return run_tela_video_job(*studio, job, base, *job.workflow.tela, "w"); }
  Job stored() { return load_job(*studio, job.id).value(); }
};

TEST(TelaVideo, RendersStoresAndRemovesTheTask) {
  // Long enough in progress that a poll lands there however loaded the
  // machine is, so the progress message is seen.
  VideoRun t(json::Value{{"video_seconds", 2.0}});
  Scratch in;
  write_file(in / "ref.png", image::testing::png_image(64, 48));
  t.job.request.image = (in / "ref.png").string();
  std::vector<std::string> messages;
  std::atomic<bool> done{false};
  // Samples the stored message every 10 ms and keeps only changes. The test reads messages after
  // the join, so no lock is needed.
  std::thread watch([&] {
    while (!done) {
      auto j = load_job(*t.studio, t.job.id);
      if (j.ok() && (messages.empty() || messages.back() != j->message)) messages.push_back(j->message);
      std::this_thread::sleep_for(10ms);
    }
  });
  auto out = t.run();
  // The thread is stopped and joined before the first ASSERT, because returning early with a
  // joinable thread would terminate the process.
  done = true;
  watch.join();
  ASSERT_TRUE(out.ok()) << out.error().chain();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].name, "video.mp4");
  EXPECT_EQ((*out)[0].kind, "video");
  EXPECT_EQ(read_file((*out)[0].path), read_file(fixture_mp4()));
  EXPECT_EQ((*out)[0].path, t.dir() / "library" / "assets" / "job-1" / "video.mp4");

  Job j = t.stored();
  // The run stores the asset but does not finish the job; complete_tela_job does that. The exact
  // 12.5 below has to come from the engine's elapsed_s, since a polling time would vary.
  EXPECT_EQ(j.status, "running");
  EXPECT_THAT(j.remote_id, ::testing::StartsWith("video_"));
  EXPECT_EQ(j.inference_time, 12.5);
  EXPECT_TRUE(j.inference_started_at.has_value());
  bool progressed = false;
  for (const auto& m : messages) progressed = progressed || m.starts_with("Tela 渲染中 · ");
  EXPECT_TRUE(progressed) << ::testing::PrintToString(messages);

  auto posted = t.events("video");
  ASSERT_EQ(posted.size(), 1u);
  const json::Value& parts = posted[0]["parts"];
  EXPECT_EQ(parts[0]["name"], "prompt");
  EXPECT_EQ(parts[0]["value"], "a boat");
  EXPECT_EQ(parts[1]["name"], "model");
  EXPECT_EQ(parts[1]["value"], "w");
  const json::Value& file = parts.back();
  EXPECT_EQ(file["name"], "ref");
  EXPECT_EQ(file["filename"], "ref.png");
  EXPECT_EQ(file["type"], "image/png");
  EXPECT_EQ(file["size"], image::testing::png_image(64, 48).size());
  ASSERT_EQ(t.events("delete").size(), 1u);
  EXPECT_EQ(t.events("delete")[0]["id"], j.remote_id);
}

TEST(TelaVideo, EngineFailuresEndTheRender) {
  struct Case {
    json::Value settings;
    std::string error;
    bool deleted;
  };
  // No row expects a delete: these failures leave the task with the engine, even when the content
  // arrives but cannot be verified. The error value 5 is neither text nor an object with a
  // message, so the general failure text is used.
  const Case cases[] = {
      {{{"video_error", {{"message", "frames must be 4n+1"}}}}, "frames must be 4n+1", false},
      {{{"video_error", 5}}, "Tela 视频渲染失败", false},
      {{{"status_http", 503}}, "Tela 状态查询异常", false},
      {{{"submit_http", 400}}, "Tela 拒绝了视频任务", false},
      {{{"content_http", 500}}, "Tela 视频内容拉取失败", false},
      {{{"content_bytes", std::string(64, 'x')}}, "结果格式未得到验证", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    VideoRun t(c.settings);
    auto out = t.run();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), c.error) << out.error().chain();
    EXPECT_EQ(t.events("delete").empty(), !c.deleted);
  }
  VideoRun t;
  // Reference files are opened before submitting, so no request may reach the video endpoint.
  t.job.request.image = "/no/such/ref.png";
  auto out = t.run();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "读取参考素材失败：/no/such/ref.png");
  EXPECT_TRUE(t.events("video").empty());
}

TEST(TelaVideo, TheOwnersCancelEndsAStalledTask) {
  for (const char* when : {"queued", "stalled"}) {
    SCOPED_TRACE(when);
    VideoRun t(std::string(when) == "queued" ? json::Value{{"queue_seconds", 60}} : json::Value{{"video_stall", true}});
    std::thread owner([&] {
      // The delay lets the run get going, so the cancel has to be found in the store and not in
      // the job passed in.
      std::this_thread::sleep_for(300ms);
      // What the cancel action does: only the flag changes.
      (void)update_job(*t.studio, t.job.id, [](Job& j) {
        j.cancel_requested = true;
        j.message = "正在确认取消";
      });
    });
    auto started = std::chrono::steady_clock::now();
    auto out = t.run();
    owner.join();
    ASSERT_TRUE(out.ok()) << out.error().chain();
    // A cancel is a success with no assets, not an error.
    EXPECT_TRUE(out->empty());
    // Far below the 60 queue seconds, so the run cannot have waited for the queue to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    Job j = t.stored();
    EXPECT_EQ(j.status, "canceled");
    EXPECT_EQ(j.message, "已取消 Tela 渲染任务");
    EXPECT_EQ(t.events("delete").size(), 1u);
    EXPECT_TRUE(t.events("content").empty());
  }
}

TEST(TelaVideo, PollingSecondsWhenTheEngineGivesNone) {
  // Without elapsed_s the time is measured from the start of polling, so only a range can be
  // checked.
  VideoRun t(json::Value{{"no_elapsed", true}});
  auto out = t.run();
  ASSERT_TRUE(out.ok()) << out.error().chain();
  Job j = t.stored();
  ASSERT_TRUE(j.inference_time.has_value());
  EXPECT_GT(*j.inference_time, 0.1);
  EXPECT_LT(*j.inference_time, 5.0);
  // *out is copied into the call and can still be compared with the stored outputs below. The 3.25
  // replaces the measured time.
  auto done = complete_tela_job(*t.studio, t.job.id, *out, 3.25);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->status, "succeeded");
  EXPECT_EQ(done->message, "Tela 生成完成");
  EXPECT_EQ(done->inference_time, 3.25);
  EXPECT_EQ(done->outputs, *out);
}

}  // namespace
}  // namespace tessarix::studio
