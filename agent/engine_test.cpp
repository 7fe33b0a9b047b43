/*
 * Drives the whole Engine against a fake platform and a fake ComfyUI, real local HTTP servers,
 * while time is a fake clock that moves only when a test moves it. The fixture writes the install
 * files, builds an engine from them and ticks it until a condition holds. A job then travels from
 * claim through lease, submission and upload, and the tests follow it through state.json,
 * status.json and what the fakes recorded. A crash or restart is played by editing or keeping the
 * files in the state directory and calling start() again, which carries nothing over from the old
 * engine's memory. The remaining tests check pure functions such as gpu_seconds without the
 * fixture's engine.
 */
#include "agent/engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/util/time.h"
#include "platform/secret/fake_secret.h"
#include "tests/fakes/fake_comfy.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/scoped_env.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::agent {
namespace {

using fakes::FakeComfy;
using fakes::FakePlatform;
// Turns JSON into the text that write_file needs and that the searches for leaked strings run
// over.
std::string text(const json::OrderedValue& j) { return json::write(j); }
using testkit::read_file;
using testkit::Reply;
using testkit::write_file;
using namespace std::chrono_literals;

// Shared by the tests and const, so a test that needs another node copies it first and changes the
// copy.
const json::OrderedValue kPrompt = FakeComfy::sample_prompt();

// Fixed values in place of the machine's own, so that what the engine registers does not vary with
// the host running the tests.
HardwareSources quiet_hardware() {
  HardwareSources s;
  s.logical_processors = 4;
  s.machine_arch = "x86_64";
  return s;
}

// One engine over a fresh state directory, a fake platform and a fake
// ComfyUI, on a clock the test moves.
class EngineTest : public testing::Test {
 protected:
  // The order matters: start() reads install.json, so the files must be written before it, and the
  // platform must know the ticket before the first tick tries to register with it. A derived
  // fixture that changes an engine option has to do so before calling this.
  void SetUp() override {
    platform::set_default_secret_protector(std::make_shared<platform::FakeSecretProtector>());
    platform.add_ticket("ticket-1");
    platform.set_probe(FakePlatform::probe("rev-1", "9", {"SaveImage"}));
    write_file(dir / "claimable-workflows.json", R"({"slugs":["txt2img"]})");
    // The tenant is a number here, while the engine writes it back as the string "7". Tests below
    // use both forms for the same tenant.
    write_file(dir / "install.json", text(json::OrderedValue{{"base_url", platform.base_url()},
                                          {"ticket", "ticket-1"},
                                          {"comfy_url", comfy.base_url()},
                                          {"tenant_id", 7}}));
    platform.set_tenant("7");
    start();
  }
  // The protector is process-wide, so it is taken back here rather than left for whatever test
  // runs next.
  void TearDown() override { platform::set_default_secret_protector(nullptr); }

  // Plays a start of the worker process: config, state and token are read from disk each time.
  // Tests call it again after changing files or options, because a running engine does not see a
  // change to the fixture's members. It returns void because ASSERT_TRUE can only be used in such
  // a function.
  void start() {
    // The old engine goes before the files are read, so two engines never share the directory.
    engine.reset();
    std::string config_path = (dir / "install.json").string();
    auto config = *read_config(config_path);
    auto state = *read_state(root(), config.base_url);
    state.tenant_id = config.tenant_id;
    // A passed probe does not outlive a restart: with the revision cleared, the new engine has to
    // pass the probe again before it is ready.
    state.probe_revision.clear();
    // Depends on the state read above. For a device already registered whose token file is gone,
    // this makes no new file, which LostTokenOfARegisteredDeviceAsksForANewBinding checks.
    auto token = *device_token(root(), state);
    auto p = *PlatformClient::create(config.base_url, token);
    p.set_tenant(config.tenant_id);
    EngineOptions o;
    o.clock = &clock;
    o.hardware = hardware;
    o.allow_loopback_media = allow_loopback_media;
    o.reported_version = "0.1.49";
    engine = std::make_unique<Engine>(root(), config_path, config, std::move(p), *ComfyClient::create(config.comfy_url),
                                      std::move(state), token, std::move(o));
    // Puts the state on disk before the first tick.
    ASSERT_TRUE(engine->save().ok());
  }

  std::string root() const { return dir.path().string(); }
  // A file not written yet reads as an empty object, so a polling condition can ask for it from
  // the first tick on.
  json::OrderedValue file(const char* name) {
    if (!std::filesystem::exists(dir / name)) return json::OrderedValue::object();
    return json::OrderedValue::parse(read_file(dir / name));
  }
  // The saved phase, not the one in memory, so that a test sees what a restart would find. Empty
  // means no attempt is active, which holds before a claim as well as after a job has ended; a
  // test waiting for the end must first have seen the job begin.
  std::string phase() {
    auto s = file("state.json");
    return s.contains("active") ? s["active"]["phase"].get<std::string>() : "";
  }
  json::OrderedValue status() { return file("status.json"); }

  // Ticks (each a second apart) until `done`, at most `limit` times.
  bool tick_until(const std::function<bool()>& done, int limit = 200) {
    // The condition is checked before each tick, so one that already holds costs no tick and
    // leaves `last` untouched. With a condition that is always false and a limit of 3, exactly
    // three ticks run and three fake seconds pass, which is how tests let time go by.
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      // Kept whether or not the tick failed: an error does not stop the loop, since many tests
      // expect faults on the way to their goal.
      last = engine->tick(nullptr);
      clock.advance(1s);
      // Real time for the fake servers' threads, which the fake clock does not move. The default
      // 200 ticks thus cover 200 fake seconds but only about one real second of sleep.
      std::this_thread::sleep_for(5ms);
    }
    // The last tick may have been the one that met the condition.
    return done();
  }

  // The last tick's error, for failure messages.
  std::string last_error() const { return last.ok() ? "" : last.error().chain(); }

  // Members are destroyed in reverse order, so the engine, declared below, goes before the clock
  // it points to, the fakes it talks to and the directory it writes in. Keep it after them.
  testkit::TempDir dir;
  FakePlatform platform;
  FakeComfy comfy;
  util::FakeClock clock{util::from_unix_seconds(1700000000)};
  // This and `hardware` are copied into the options by start(); changing them later has no effect
  // until start() runs again.
  bool allow_loopback_media = false;
  HardwareSources hardware = quiet_hardware();
  std::unique_ptr<Engine> engine;
  Status last;
};

TEST_F(EngineTest, RegistersProbesClaimsRunsAndCompletes) {
  // Holding the prompt keeps the attempt in "submitted" long enough to be looked at; otherwise it
  // could finish between two ticks.
  comfy.hold(true);
  platform.queue_job(FakePlatform::job("0042", kPrompt, "9", 3));
  ASSERT_TRUE(tick_until([&] { return !engine->state().device_id.empty(); }));
  auto reg = platform.registrations().at(0);
  EXPECT_EQ(reg["os"], "linux");
  EXPECT_EQ(reg["version"], "0.1.49");
  EXPECT_EQ(reg["device_token"], engine->token());
  EXPECT_EQ(reg["hardware"]["schema_version"], 1);
  // The ticket is dropped from install.json once the device is registered, while the tenant stays.
  EXPECT_FALSE(file("install.json").contains("ticket"));
  EXPECT_EQ(file("install.json")["tenant_id"], "7");

  ASSERT_TRUE(tick_until([&] { return phase() == "submitted"; })) << last.error().chain();
  std::string prompt_id = file("state.json")["active"]["prompt_id"];
  EXPECT_EQ(comfy.prompts().at(0)["client_id"], prompt_id);
  EXPECT_EQ(file("status.json")["state"], "busy");
  // If queue time counted, the total would be at least 41 seconds and miss the upper bound of 3
  // below.
  clock.advance(41s);  // waiting in ComfyUI's queue is no GPU time
  comfy.set_run_time(1200ms);
  comfy.release();
  // Waits in real time without ticking, so the fake clock stands still while ComfyUI runs the
  // prompt.
  ASSERT_TRUE(comfy.wait_for([&] { return comfy.finished(prompt_id); }, 10s));
  ASSERT_TRUE(tick_until([&] { return platform.completion_count("0042") == 1; })) << last.error().chain();
  auto done = platform.completions().at(0);
  EXPECT_EQ(done.bytes, FakeComfy::tiny_png());
  EXPECT_EQ(done.prompt_id, prompt_id);
  // ComfyUI's own run time, a started second counted (a loaded machine
  // may stretch the run a little).
  EXPECT_GE(*done.gpu_seconds, 2);
  // A run of 1200 ms is rounded up to 2 seconds; up to 3000 ms would still give 3.
  EXPECT_LE(*done.gpu_seconds, 3);
  EXPECT_FALSE(file("state.json").contains("active"));
  // The cached result is removed with the attempt, so finished jobs leave no files behind.
  EXPECT_FALSE(std::filesystem::exists(dir / ("result-" + prompt_id + ".img")));
  auto events = platform.events("0042");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body["type"], "submitted");
  EXPECT_EQ(comfy.prompt_count(prompt_id), 1);
}

// Covers the fallback: when ComfyUI's history has no timestamps, GPU time is the wall time between
// the two moments saved in state.json.
TEST_F(EngineTest, WithoutTimestampsGpuTimeStopsWhenComfyFinishes) {
  comfy.set_history_timestamps(false);
  platform.queue_job(FakePlatform::job("a1", kPrompt, "9"));
  ASSERT_TRUE(tick_until([&] { return phase() == "submitted"; }));
  // Five refusals keep the attempt in "uploading" while the test reads both times and restarts the
  // engine.
  platform.fail_next("/complete", Reply::json(503, "{}"), 5);
  ASSERT_TRUE(tick_until([&] { return phase() == "uploading"; }));
  int64_t finished = file("state.json")["active"]["finished_at_unix"];
  int64_t submitted = file("state.json")["active"]["submitted_at_unix"];
  clock.advance(10min);  // upload retries and a restart cost no GPU time
  start();
  ASSERT_TRUE(tick_until([&] { return platform.completion_count("a1") == 1; })) << last.error().chain();
  // Ten minutes were added after the finish, so only the saved difference fits. A job submitted
  // and finished within the same second still counts as 1.
  EXPECT_EQ(*platform.completions().at(0).gpu_seconds, std::max<int64_t>(1, finished - submitted));
}

TEST_F(EngineTest, RestartInUploadingConfirmsBeforeUploading) {
  platform.queue_job(FakePlatform::job("a1", kPrompt, "9"));
  // One refusal is enough to leave the attempt in "uploading" at the end of a tick, where its
  // state and cached bytes can be copied.
  platform.fail_next("/complete", Reply::json(503, "{}"), 1);
  ASSERT_TRUE(tick_until([&] { return phase() == "uploading"; }));
  std::string state = read_file(dir / "state.json");
  std::string cache = "result-" + file("state.json")["active"]["prompt_id"].get<std::string>() + ".img";
  std::string bytes = read_file(dir / cache);
  ASSERT_TRUE(tick_until([&] { return platform.completion_count("a1") == 1; }));
  // A crash after the platform took the upload, before the attempt was
  // forgotten: the restart confirms by digest and uploads nothing again.
  write_file(dir / "state.json", state);
  // Both files are needed: completion had removed the cache, and the restored state refers to it.
  write_file(dir / cache, bytes);
  start();
  // Cleared after the restart, so the loop below judges only what the new engine sends and not the
  // first, genuine upload.
  platform.server().clear_requests();
  ASSERT_TRUE(tick_until([&] { return phase().empty(); }));
  EXPECT_EQ(platform.completion_count("a1"), 1);
  for (const auto& r : platform.server().requests())
    EXPECT_EQ(r.body.find("image_base64"), std::string::npos) << r.path;
}

// Once the platform has moved the job to a newer generation, this worker's result is worth
// nothing. It must stop the prompt, and must not report a failure for a job that is no longer its
// own.
TEST_F(EngineTest, StaleLeaseWithdrawsItsPromptFromComfy) {
  comfy.hold(true);  // the prompt would run on for nobody
  platform.queue_job(FakePlatform::job("a1", kPrompt, "9"));
  ASSERT_TRUE(tick_until([&] { return phase() == "submitted"; }));
  std::string prompt_id = file("state.json")["active"]["prompt_id"];
  platform.bump_generation("a1");
  ASSERT_TRUE(tick_until([&] { return phase() != "submitted"; }));
  EXPECT_TRUE(comfy.wait_for([&] { return comfy.interrupted(prompt_id); }, 5s));
  // The limit of five ticks shows that a detached attempt is dropped promptly and does not wait
  // for the held prompt to finish.
  ASSERT_TRUE(tick_until([&] { return phase().empty(); }, 5));
  for (const auto& e : platform.events("a1")) EXPECT_NE(e.body["type"], "failed");
  EXPECT_EQ(platform.completion_count("a1"), 0);

  // Found detached at a start (a crash right after detaching): the same.
  platform.queue_job(FakePlatform::job("a2", kPrompt, "9"));
  ASSERT_TRUE(tick_until([&] { return phase() == "submitted"; }));
  prompt_id = file("state.json")["active"]["prompt_id"];
  auto s = file("state.json");
  // Only the saved phase is changed; the prompt is still held in ComfyUI, so the new engine has
  // something real to withdraw.
  s["active"]["phase"] = "detached";
  write_file(dir / "state.json", text(s));
  start();
  ASSERT_TRUE(tick_until([&] { return phase().empty(); }, 5));
  EXPECT_TRUE(comfy.interrupted(prompt_id));
}

// A claim whose reply was lost before the owner paused sharing: the
// paused worker still settles it, and gives the job back untouched.
TEST_F(EngineTest, PausedWorkerSettlesAnUnconfirmedClaim) {
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
  // The 503 leaves open whether the platform granted the claim, so the engine keeps the request id
  // to ask again with the same one.
  platform.fail_next("/jobs/claim", Reply::json(503, "{}"), 1);
  ASSERT_TRUE(tick_until([&] { return !engine->state().claim_request_id.empty(); }, 5));
  std::string kept = engine->state().claim_request_id;
  ASSERT_TRUE(set_sharing(root(), false).ok());
  // Queued only after the failed claim, so the repeated request is the one that receives the job.
  platform.queue_job(FakePlatform::job("a1", kPrompt, "9"));
  ASSERT_TRUE(tick_until([&] { return !platform.events("a1").empty(); })) << last_error();
  // The same id shows the paused worker repeated the old claim and did not open a new one.
  EXPECT_EQ(platform.claims().back()["request_id"], kept);
  EXPECT_EQ(platform.events("a1").at(0).body["type"], "released");
  ASSERT_TRUE(tick_until([&] { return phase().empty(); }));
  EXPECT_TRUE(engine->state().claim_request_id.empty());
  EXPECT_TRUE(comfy.prompts().empty());
  size_t claims = platform.claims().size();
  // Three ticks with nothing left to settle; the claim count must stay as it was.
  tick_until([] { return false; }, 3);
  EXPECT_EQ(platform.claims().size(), claims) << "paused: nothing new is claimed";
  EXPECT_EQ(status()["state"], "paused");
}

TEST_F(EngineTest, BusyComfyReleasesTheJob) {
  platform.queue_job(FakePlatform::job("a1", kPrompt, "9"));
  // A tick ends with the lease saved and the prompt not yet submitted. The foreign work set next
  // is therefore seen by the check made before submission.
  ASSERT_TRUE(tick_until([&] { return phase() == "leased"; }));
  comfy.set_foreign_work(true);
  ASSERT_TRUE(tick_until([&] { return platform.events("a1").size() == 1; }));
  auto e = platform.events("a1").at(0).body;
  EXPECT_EQ(e["type"], "released");
  // Nothing was submitted, so the event names no prompt.
  EXPECT_EQ(e["prompt_id"], "");
  EXPECT_EQ(e["error"], "Local ComfyUI queue is busy or sharing was paused before submission");
  EXPECT_EQ(phase(), "");
}

// One case for each stage at which a job can fail: ComfyUI refuses the workflow, the run breaks,
// the output is not acceptable, the output is empty. Each must end in a "failed" event with its
// exact text and no completion.
TEST_F(EngineTest, FailuresEndAsFailedEvents) {
  struct Case {
    std::function<void()> arrange;
    std::string error;
  };
  std::string big_png =
      "89504e470d0a1a0a0000000d494844520000138800000fa00802000000997b617d0000000b49444154789c63604005000010000139bd8f65"
      "0000000049454e44ae426082";
  std::string big;
  // Two hex digits make one byte, hence the step of two. The cast keeps the bit pattern of values
  // above 127 where char is signed.
  for (size_t i = 0; i < big_png.size(); i += 2) big += static_cast<char>(std::stoi(big_png.substr(i, 2), nullptr, 16));
  // The lambdas capture by reference and run inside the loop, so `big` must be filled before then
  // and outlive it.
  const Case cases[] = {
      {[&] { comfy.set_reject_prompts(true); }, "ComfyUI 工作流参数或节点校验失败（HTTP 400）"},
      {[&] { comfy.fail_next_prompt("RuntimeError", "CUDA out of memory"); },
       "ComfyUI 执行失败 [KSampler#3]: RuntimeError: CUDA out of memory"},
      {[&] { comfy.set_output(big); }, "ComfyUI execution failed or returned an invalid output"},
      {[&] { comfy.set_output(""); }, "本地推理引擎返回空产物"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "f" + std::to_string(n++);
    // The previous case's fault is undone before the next is set, so each case stands alone; for
    // example the rejection of the first must not hide the failed run of the second.
    comfy.set_reject_prompts(false);
    comfy.set_output(FakeComfy::tiny_png());
    c.arrange();
    platform.queue_job(FakePlatform::job(id, kPrompt, "9"));
    // A job that got as far as ComfyUI has a "submitted" event too, so the list is searched rather
    // than its first entry taken.
    ASSERT_TRUE(tick_until([&] {
      for (const auto& e : platform.events(id))
        if (e.body["type"] == "failed") return true;
      return false;
    })) << c.error;
    for (const auto& e : platform.events(id)) {
      if (e.body["type"] == "failed") {
        EXPECT_EQ(e.body["error"], c.error);
      }
    }
    EXPECT_EQ(platform.completion_count(id), 0);
    // The event is seen before the attempt is necessarily forgotten; the next job can only be
    // claimed after that.
    ASSERT_TRUE(tick_until([&] { return phase().empty(); }));
    comfy.set_reject_prompts(false);
    // A rejected workflow drops the passed probe; let it pass again.
    ASSERT_TRUE(tick_until([&] { return file("status.json")["state"] == "ready" || phase() != ""; }));
  }
}

// In both halves ComfyUI does not know the prompt after a restart, and the saved phase decides
// what follows. "dispatching" means it may never have arrived, so it is submitted; "submitted"
// means it had arrived, so its absence is a loss and the job fails.
TEST_F(EngineTest, RestartFindsWhatComfyNeverSawOrLost) {
  platform.queue_job(FakePlatform::job("a1", kPrompt, "9"));
  ASSERT_TRUE(tick_until([&] { return phase() == "leased"; }));
  // Crash between saving "dispatching" and ComfyUI seeing the prompt: it
  // is submitted now, once.
  auto s = file("state.json");
  s["active"]["phase"] = "dispatching";
  std::string prompt_id = s["active"]["prompt_id"];
  // Written while the old engine is idle and then read by start(), so the new engine takes the
  // altered phase as its own past.
  write_file(dir / "state.json", text(s));
  start();
  ASSERT_TRUE(tick_until([&] { return platform.completion_count("a1") == 1; })) << last_error();
  EXPECT_EQ(comfy.prompt_count(prompt_id), 1);
  // No "failed" or "released" slipped in before the completion.
  for (const auto& e : platform.events("a1")) EXPECT_EQ(e.body["type"], "submitted");

  // A prompt ComfyUI had and lost in a restart of its own is a failure.
  comfy.hold(true);
  platform.queue_job(FakePlatform::job("a2", kPrompt, "9"));
  ASSERT_TRUE(tick_until([&] { return phase() == "submitted"; }));
  comfy.forget_everything();
  start();
  ASSERT_TRUE(tick_until([&] { return !platform.events("a2").empty() && phase().empty(); })) << last_error();
  EXPECT_EQ(platform.events("a2").back().body["type"], "failed");
  EXPECT_EQ(platform.events("a2").back().body["error"], kPromptLost);
}

class MediaTest : public EngineTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp(), whose start() copies the flag into the engine's options.
    // Without it the plain-http local server used here would be refused.
    allow_loopback_media = true;
    EngineTest::SetUp();
    media.route("GET", "/in.png", Reply::bytes(200, "input-bytes", "image/png"));
    // The target is the good image above, so a failure can only come from the redirect itself.
    media.route("GET", "/moved.png", Reply::empty(302).header("Location", media.base_url() + "/in.png"));
    Reply huge = Reply::bytes(200, "x", "image/png");
    // One byte over the limit: 100 << 20 is 104857600, so 104857601 is declared. The body is a
    // single byte, so the refusal rests on the declared length and not on counted data.
    huge.content_length = (100ull << 20) + 1;
    huge.close = true;
    media.route("GET", "/huge.png", huge);
  }
  // A job whose node 5 loads an image. `target` is the path in the prompt where the uploaded
  // file's name is to replace the placeholder, for example "5.inputs.image".
  json::OrderedValue media_job(const std::string& id, const std::string& url, const std::string& target,
                               const std::string& name = "face", const std::string& type = "image") {
    json::OrderedValue prompt = kPrompt;
    prompt["5"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "placeholder.png"}}}};
    // The largest 64-bit unsigned value. It fits neither a signed 64-bit integer nor exactly a
    // double, which would turn it into 18446744073709551616, so any such conversion on the way to
    // ComfyUI shows.
    prompt["3"]["inputs"]["big"] = 18446744073709551615ull;
    return FakePlatform::job(
        id, prompt, "9", 1,
        json::OrderedValue::array({{{"name", name}, {"index", 0}, {"type", type}, {"url", url}, {"target", target}}}));
  }
  // Empty as long as no "failed" event has arrived, so it can be polled.
  std::string failure(const std::string& id) {
    for (const auto& e : platform.events(id))
      if (e.body["type"] == "failed") return e.body["error"];
    return "";
  }
  testkit::FakeHttpServer media;
};

TEST_F(MediaTest, InputsAreUploadedAndWiredIn) {
  platform.queue_job(media_job("a/1", media.base_url() + "/in.png?sig=abc", "5.inputs.image", "../../etc/x y"));
  ASSERT_TRUE(tick_until([&] { return phase() == "submitted"; })) << last.error().chain();
  auto uploads = comfy.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The name is built from job id, input name and index: "a/1" becomes "a_1", "../../etc/x y"
  // becomes ".._.._etc_x_y", then come 0 and .png. The dots stay but no slash does, so the name
  // cannot lead into another directory. The link's query is not part of it.
  EXPECT_EQ(uploads.begin()->first, "a_1_.._.._etc_x_y_0.png");
  EXPECT_EQ(uploads.begin()->second, "input-bytes");
  auto sent = comfy.prompts().at(0)["prompt"];
  EXPECT_EQ(sent["5"]["inputs"]["image"], "a_1_.._.._etc_x_y_0.png");
  EXPECT_EQ(sent["3"]["inputs"]["big"].get<uint64_t>(), 18446744073709551615ull);
  // The media host is not the platform, so it must not receive the device's credentials.
  EXPECT_TRUE(media.requests().at(0).header("Authorization") == std::nullopt);
}

// An uploaded file appears among LoadImage's choices, which changes what ComfyUI reports about its
// nodes. The engine must not take its own upload for a changed environment and drop the passed
// probe.
TEST_F(MediaTest, UploadsLeaveTheDeviceReady) {
  platform.set_probe(FakePlatform::probe("rev-1", "9", {"SaveImage", "LoadImage"}));
  platform.queue_job(media_job("a1", media.base_url() + "/in.png", "5.inputs.image"));
  ASSERT_TRUE(tick_until([&] { return platform.completion_count("a1") == 1 && phase().empty(); }))
      << last_error();
  // Without an upload the rest would pass and prove nothing.
  ASSERT_FALSE(comfy.uploads().empty());
  clock.advance(61s);  // the next recheck sees the upload in LoadImage's list
  // One tick at a time, so that a reason shown for a single tick is caught as well.
  for (int i = 0; i < 5; ++i) {
    tick_until([] { return false; }, 1);
    EXPECT_NE(status()["reason"], "ComfyUI 环境已变更，等待重新检测");
  }
  EXPECT_EQ(status()["state"], "ready");
  EXPECT_FALSE(engine->state().probe_revision.empty());
}

// Each bad input fails its job before anything is submitted, and the text names the cause. The
// last case downloads nothing wrong: its target names node 7, which this prompt does not have.
TEST_F(MediaTest, BadInputsFailTheJobSayingWhy) {
  const std::string prefix = "下载工作流输入媒体失败: failed to download workflow media input: ";
  const std::pair<std::string, std::string> cases[] = {
      {"/moved.png", "media address redirected (HTTP 302)"},
      {"/missing.png", "HTTP 404"},
      {"/huge.png", "media larger than 100 MiB"},
  };
  int n = 0;
  for (const auto& [path, why] : cases) {
    std::string id = "m" + std::to_string(n++);
    // The path is appended to the media server's own address, so only the server's answer differs
    // between the cases.
    platform.queue_job(media_job(id, media.base_url() + path, "5.inputs.image"));
    // The status shows the reason when the job fails, the event carries it.
    ASSERT_TRUE(tick_until([&] { return phase() == "failed"; })) << path;
    EXPECT_EQ(status()["reason"], prefix + why);
    ASSERT_TRUE(tick_until([&] { return !failure(id).empty(); })) << path;
    EXPECT_EQ(failure(id), prefix + why);
    ASSERT_TRUE(tick_until([&] { return phase().empty(); }));
  }
  platform.queue_job(media_job("t1", media.base_url() + "/in.png", "7.inputs.image"));
  ASSERT_TRUE(tick_until([&] { return !failure("t1").empty(); }));
  EXPECT_EQ(failure("t1"), "下载工作流输入媒体失败: workflow media input target not found: 7.inputs.image");
  // Covers all four jobs above: a prompt with a missing input is never sent.
  EXPECT_TRUE(comfy.prompts().empty());
}

TEST_F(MediaTest, SignedLinksNeverReachReports) {
  // Nothing listens on this port, so the download fails at connecting, an error whose text could
  // easily quote the whole address.
  std::string dead = "http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/in.png?sig=secret";
  platform.queue_job(media_job("s1", dead, "5.inputs.image"));
  ASSERT_TRUE(tick_until([&] { return !failure("s1").empty(); }));
  EXPECT_EQ(failure("s1").find("sig="), std::string::npos) << failure("s1");
  // The reason travels three ways: in the event, in the status file and in the heartbeat. Each is
  // searched, since cutting the link in one does not cover the others.
  EXPECT_EQ(read_file(dir / "status.json").find("sig="), std::string::npos);
  EXPECT_EQ(text(platform.heartbeats().back()).find("sig="), std::string::npos);
}

TEST_F(EngineTest, PlatformFaultsEndTheTick) {
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
  // A redirect is an error and is not followed. The third reply is 9 << 20, or 9437184, spaces
  // with status 200, refused for its size. The last has status 200 too, but its code 0 means the
  // platform did not confirm.
  const std::pair<Reply, std::string> cases[] = {
      {Reply::empty(302).header("Location", "http://127.0.0.1:1/elsewhere"), "HTTP 302"},
      {Reply::json(503, "{}"), "HTTP 503"},
      {Reply::json(200, std::string(9 << 20, ' ')), "response too large"},
      {Reply::json(200, R"({"code":0,"msg":"no"})"), kNotConfirmed},
  };
  // Inside this loop `text` is the expected error and hides the helper function of that name.
  for (const auto& [reply, text] : cases) {
    platform.fail_next("/heartbeat", reply, 1);
    ASSERT_TRUE(tick_until([&] { return !last.ok(); }, 3)) << text;
    EXPECT_EQ(last.error().text(), text);
    // A single fault must not linger: the following ticks succeed again before the next case
    // starts.
    ASSERT_TRUE(tick_until([&] { return last.ok(); }, 3));
  }
}

// Here allow_loopback_media keeps its default of false, as opposed to MediaTest. The address is
// refused by its scheme, and the empty request list shows this happens before any contact.
TEST_F(EngineTest, MediaFromTheLocalNetworkIsRefused) {
  testkit::FakeHttpServer media;
  media.route("GET", "/in.png", Reply::bytes(200, "x", "image/png"));
  json::OrderedValue prompt = kPrompt;
  prompt["5"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "p.png"}}}};
  platform.queue_job(FakePlatform::job(
      "a1", prompt, "9", 1,
      json::OrderedValue::array({{{"name", "n"}, {"type", "image"}, {"url", media.base_url() + "/in.png"}, {"target", "5.inputs.image"}}})));
  ASSERT_TRUE(tick_until([&] { return !platform.events("a1").empty(); }));
  EXPECT_EQ(platform.events("a1").at(0).body["error"],
            "下载工作流输入媒体失败: failed to download workflow media input: media address must use https");
  EXPECT_TRUE(media.requests().empty());
}

// A job's media is fetched straight from its host whatever proxy the
// environment names (the desktop passes its own on), so the address rule
// judges the address really reached: a name the preloaded resolver turns
// private is refused, and the proxy (at the shim's public stand-in) never
// hears of it.
TEST_F(EngineTest, MediaNeverGoesThroughTheEnvironmentsProxy) {
  // Without the preloaded resolver the host name below would simply fail to resolve, and the test
  // would say nothing about proxies.
  ASSERT_NE(dlsym(RTLD_DEFAULT, "tessarix_resolver_shim"), nullptr) << "run with the resolver shim preloaded";
  testkit::FakeHttpServer proxy;
  const std::string office = "http://100.128.0.1:" + std::to_string(proxy.port());
  testkit::ScopedEnv upper("HTTPS_PROXY", office);
  testkit::ScopedEnv lower("https_proxy", office);
  // An inherited exemption could keep requests from the proxy and so let the test pass for the
  // wrong reason.
  testkit::ScopedEnv no_proxy("NO_PROXY", nullptr);
  json::OrderedValue prompt = kPrompt;
  prompt["5"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "p.png"}}}};
  platform.queue_job(FakePlatform::job("a1", prompt, "9", 1,
                                       json::OrderedValue::array({{{"name", "n"},
                                                                   {"type", "image"},
                                                                   {"url", "https://at-10.255.255.1.test/ref.png"},
                                                                   {"target", "5.inputs.image"}}})));
  ASSERT_TRUE(tick_until([&] { return !platform.events("a1").empty(); })) << last_error();
  EXPECT_EQ(platform.events("a1").at(0).body["error"],
            "下载工作流输入媒体失败: failed to download workflow media input: media host is not a public address");
  // Connections are counted rather than requests, so even an opened tunnel that never carried a
  // request would show.
  EXPECT_EQ(proxy.connection_count(), 0u);
}

// The final argument of 0 makes the job malformed. The claim is repeated with the same id twice
// more, in case the reply was damaged, and then given up: claims 0, 1 and 2 share an id and claim
// 3 has a new one.
TEST_F(EngineTest, MalformedJobsDoNotHoldTheClaimForever) {
  platform.queue_job(FakePlatform::job("a1", kPrompt, "9", 0));
  ASSERT_TRUE(tick_until([&] { return platform.claims().size() >= 4; }));
  auto claims = platform.claims();
  EXPECT_EQ(claims[0]["request_id"], claims[1]["request_id"]);
  EXPECT_EQ(claims[1]["request_id"], claims[2]["request_id"]);
  EXPECT_NE(claims[2]["request_id"], claims[3]["request_id"]);
}

TEST_F(EngineTest, JobsOfAnotherShapeAreInvalid) {
  auto job = FakePlatform::job("a1", kPrompt, "9", 1);
  job["task_id"] = 5;  // a task id must be a string
  platform.queue_job(job);
  // Both parts are needed, since an earlier tick may fail or a claim be made without the other.
  ASSERT_TRUE(tick_until([&] { return !platform.claims().empty() && !last.ok(); }));
  EXPECT_EQ(last.error().text(), kInvalidJob);
  EXPECT_FALSE(engine->state().active);
}

// Walks through the causes that keep a registered device from working and checks state and reason
// for each. A pause by the platform carries a reason; one by the owner leaves it empty, which is
// how the two are told apart.
TEST_F(EngineTest, HeartbeatRepliesDriveTheStatus) {
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
  platform.set_heartbeat_ready(false);
  ASSERT_TRUE(tick_until([&] { return status()["reason"] == "等待平台确认工作流检测"; }));
  EXPECT_EQ(status()["state"], "checking");
  // Lifts the refusal before the next cause is set, so the new reason cannot be masked by the old
  // one.
  platform.set_heartbeat_ready(std::nullopt);
  platform.set_sharing(false);
  ASSERT_TRUE(tick_until([&] { return status()["reason"] == "平台已暂停该设备接单"; }));
  EXPECT_EQ(status()["state"], "paused");
  platform.set_sharing(true);
  // This is the owner's local switch in the state directory, not the fake platform's setter of the
  // same name used above.
  ASSERT_TRUE(set_sharing(root(), false).ok());
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "paused" && status()["reason"] == ""; }));
  EXPECT_EQ(platform.heartbeats().back()["sharing"], false);
  ASSERT_TRUE(set_sharing(root(), true).ok());
  comfy.server().route("GET", "/queue", Reply::empty(500));
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "waiting_comfyui"; }));
  EXPECT_EQ(status()["reason"], "等待 ComfyUI");
  // Losing ComfyUI also drops the passed probe, so it has to pass again when ComfyUI returns.
  EXPECT_EQ(engine->state().probe_revision, "");
}

TEST_F(EngineTest, NoClaimableWorkflowAndNoProbe) {
  write_file(dir / "claimable-workflows.json", R"({"slugs":[]})");
  ASSERT_TRUE(tick_until([&] { return status()["reason"] == "未开启任何可接单的工作流"; }));
  write_file(dir / "claimable-workflows.json", R"({"slugs":["b","a"]})");
  platform.set_probe(nullptr);
  ASSERT_TRUE(tick_until([&] { return status()["reason"] == "等待平台发布检测工作流"; }));
  // The slugs were written as b, a and are sent as a, b: sorted, joined by a comma and
  // percent-encoded to a%2Cb.
  EXPECT_EQ(platform.probe_queries().back(), "/probe?claimable=a%2Cb");
}

// A revision this ComfyUI cannot run is named in the exclude parameter, so the platform can offer
// another. The exclusion is temporary, since the missing node may be installed later.
TEST_F(EngineTest, FailingProbeRevisionIsSetAside) {
  platform.set_probe(FakePlatform::probe("r1", "9", {"NoSuchNode"}));
  ASSERT_TRUE(tick_until([&] { return status()["reason"] == "ComfyUI node unavailable: NoSuchNode"; }));
  ASSERT_TRUE(tick_until([&] {
    auto q = platform.probe_queries();
    return !q.empty() && q.back() == "/probe?claimable=txt2img&exclude=r1";
  }));
  EXPECT_EQ(platform.heartbeats().back()["probe_exclude"], "r1");
  clock.advance(11min);
  // After eleven minutes the query has no exclude again, so r1 gets a new chance.
  ASSERT_TRUE(tick_until([&] { return platform.probe_queries().back() == "/probe?claimable=txt2img"; }, 20));
}

TEST_F(EngineTest, RevokedDeviceRotatesWithReplacementTicket) {
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
  std::string old_device = engine->state().device_id;
  platform.revoke(old_device);
  ASSERT_TRUE(tick_until([&] { return engine->state().revoked; }));
  EXPECT_EQ(status()["state"], "disabled");
  EXPECT_EQ(status()["reason"], kDisabledReason);
  size_t beats = platform.heartbeats().size();
  // Three ticks in which a working device would have sent heartbeats.
  tick_until([] { return false; }, 3);
  EXPECT_EQ(platform.heartbeats().size(), beats);  // nothing is sent while revoked

  // Same platform and a ticket, but tenant 8 where the device belongs to 7. It is refused and the
  // file removed, so the device stays revoked and the next replacement can be dropped in.
  write_file(dir / "install-next.json",
             text(json::OrderedValue{{"base_url", platform.base_url()}, {"ticket", "other"}, {"tenant_id", "8"}}));
  tick_until([] { return false; }, 1);
  EXPECT_EQ(last.error().text(), "replacement installer belongs to a different platform or lacks a ticket");
  EXPECT_FALSE(std::filesystem::exists(dir / "install-next.json"));

  platform.add_ticket("ticket-2");
  write_file(dir / "install-next.json", text(json::OrderedValue{{"base_url", platform.base_url()},
                                             {"ticket", "ticket-2"},
                                             {"comfy_url", comfy.base_url()},
                                             {"tenant_id", 7}}));
  ASSERT_TRUE(tick_until([&] { return !engine->state().device_id.empty() && !engine->state().revoked; }))
      << last.error().chain();
  EXPECT_NE(engine->state().device_id, old_device);
  // The new identity keeps its token in a file named after its slot, device-<slot>.token. The old
  // device.token is removed, so the revoked credential is not picked up again.
  EXPECT_EQ(engine->state().credential_slot, engine->state().installation_id);
  EXPECT_TRUE(std::filesystem::exists(dir / ("device-" + engine->state().credential_slot + ".token")));
  EXPECT_FALSE(std::filesystem::exists(dir / "device.token"));
  EXPECT_FALSE(std::filesystem::exists(dir / "install-next.json"));
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
}

TEST_F(EngineTest, MissingTicketStopsRegistration) {
  // Nothing has ticked yet, so the device is still unregistered when this config without a ticket
  // replaces the first.
  write_file(dir / "install.json", text(json::OrderedValue{{"base_url", platform.base_url()}, {"comfy_url", comfy.base_url()}, {"tenant_id", 7}}));
  start();
  tick_until([] { return false; }, 1);
  EXPECT_EQ(last.error().text(), "installation ticket missing; download a new installer");
  EXPECT_EQ(status()["state"], "registering");

  // A new binding for the unregistered device brings its ticket.
  write_file(dir / "install-next.json", text(json::OrderedValue{{"base_url", platform.base_url()},
                                             {"ticket", "ticket-1"},
                                             {"comfy_url", comfy.base_url()},
                                             {"tenant_id", "7"}}));
  // The replacement gives the tenant as the string "7" while the install file has the number 7;
  // they must be taken as equal.
  ASSERT_TRUE(tick_until([&] { return !engine->state().device_id.empty(); })) << last.error().chain();
  EXPECT_FALSE(std::filesystem::exists(dir / "install-next.json"));
  EXPECT_FALSE(file("install.json").contains("ticket"));
}

// A reply without content is no confirmation from the platform. Until a real one arrives, a
// registered device neither claims jobs nor touches a waiting replacement.
TEST_F(EngineTest, NoContentHeartbeatConfirmsNothing) {
  ASSERT_TRUE(tick_until([&] { return !engine->state().device_id.empty(); }));
  platform.set_heartbeat_no_content(true);
  write_file(dir / "install-next.json", R"({"base_url":"x"})");
  tick_until([] { return false; }, 4);
  EXPECT_TRUE(std::filesystem::exists(dir / "install-next.json"));
  EXPECT_TRUE(platform.claims().empty());
  platform.set_heartbeat_no_content(false);
  ASSERT_TRUE(tick_until([&] { return !std::filesystem::exists(dir / "install-next.json"); }));
}

TEST_F(EngineTest, TelaProbePassesWithoutComfy) {
  // Spaces and capitals are part of the test: the name must still be recognised, and the probe
  // then passes without asking ComfyUI for its nodes or system data.
  platform.set_probe(FakePlatform::probe("rev-t", " Tela "));
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
  EXPECT_EQ(engine->state().probe_backend, "cuda");
  EXPECT_TRUE(comfy.server().requests_to("/object_info").empty());
  EXPECT_TRUE(comfy.server().requests_to("/system_stats").empty());
}

TEST_F(EngineTest, ChangedComfyIsProbedAgain) {
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
  // Another ComfyUI version and device than the one the probe passed on.
  comfy.set_system_stats({{"system", {{"comfyui_version", "0.4.0"}, {"pytorch_version", "2.5.0+cu124"}, {"argv", json::OrderedValue::array()}}},
                          {"devices", {{{"name", "cuda:0 NVIDIA GeForce RTX 5090"}, {"type", "cuda"}, {"vram_total", 1}}}}});
  // Moves past the recheck that comes after a minute, so the three ticks below are enough to
  // notice the change.
  clock.advance(61s);
  ASSERT_TRUE(tick_until([&] { return status()["reason"] == "ComfyUI 环境已变更，等待重新检测"; }, 3));
  EXPECT_EQ(status()["state"], "checking");
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
}

// After a 503 the platform may have granted the claim, so the id is repeated and a granted job is
// not lost. After a 409 the id itself is refused, and repeating it would never succeed.
TEST_F(EngineTest, ClaimRequestIdSurvivesFailuresButNotConflicts) {
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
  platform.fail_next("/jobs/claim", Reply::json(503, "{}"), 1);
  size_t before = platform.claims().size();
  ASSERT_TRUE(tick_until([&] { return !engine->state().claim_request_id.empty(); }, 5));
  std::string kept = engine->state().claim_request_id;
  ASSERT_TRUE(tick_until([&] { return platform.claims().size() > before; }));
  EXPECT_EQ(platform.claims().back()["request_id"], kept);
  platform.fail_next("/jobs/claim", Reply::json(409, "{}"), 1);
  // The count is checked as well, because an empty id alone could also be seen before the refused
  // claim was made.
  ASSERT_TRUE(tick_until([&] { return engine->state().claim_request_id.empty() && platform.claims().size() > before + 1; }));
  ASSERT_TRUE(tick_until([&] { return platform.claims().size() > before + 2; }));
  EXPECT_NE(platform.claims().back()["request_id"], kept);
}

TEST_F(EngineTest, LeftOverProbeAttemptIsFinishedWithoutThePlatform) {
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
  auto s = file("state.json");
  // A saved attempt that carries a probe revision, so its job is a probe and not one leased from
  // the platform.
  s["active"] = {{"job", FakePlatform::job("probe-1", kPrompt, "9")},
                 {"probe_revision", "rev-old"},
                 {"probe_capability", {{"signature", ""}, {"backend", ""}}},
                 {"prompt_id", "pp"},
                 {"submitted_event_id", "e1"},
                 {"terminal_event_id", "e2"},
                 {"phase", "leased"},
                 {"submitted_reported", false}};
  write_file(dir / "state.json", text(s));
  start();
  platform.server().clear_requests();
  ASSERT_TRUE(tick_until([&] { return phase().empty(); }));
  // The platform has no such job, so the attempt must end without a renewal, event or completion
  // for it.
  for (const auto& r : platform.server().requests()) EXPECT_EQ(r.path.find("/jobs/probe-1"), std::string::npos) << r.path;
}

TEST(GpuSeconds, ComfysRunTimeFirstThenWallTime) {
  struct Case {
    std::optional<int64_t> run_ms;
    int64_t submitted, finished;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {8, 100, 103, 1},                  // an 8 ms run, three loop steps of wall time
      {1100, 100, 121, 2},               // finished while the worker was down
      {0, 100, 100, 1},                  // served from ComfyUI's cache
      {std::nullopt, 100, 142, 42},      // no timestamps: wall time as before
      {std::nullopt, 100, 100, 1},
      {std::nullopt, 100, 0, 50},        // not finished yet: until now
      {std::nullopt, 0, 0, std::nullopt},
  };
  // The current time is passed as 150. ComfyUI's own run time is rounded up to whole seconds, at
  // least 1: 8 ms gives 1 and 1100 ms gives 2. Without it the wall time counts, 142 - 100 = 42, or
  // 150 - 100 = 50 when no finish is saved. Without a submission there is no value.
  for (const auto& c : cases) {
    DiskAttempt a;
    a.run_ms = c.run_ms;
    a.submitted_at_unix = c.submitted;
    a.finished_at_unix = c.finished;
    EXPECT_EQ(gpu_seconds(a, 150), c.want) << c.run_ms.value_or(-1) << " " << c.submitted << " " << c.finished;
  }
}

TEST_F(EngineTest, HardwareTextThatIsNotUtf8StillRegistersAndBeats) {
  // The stub puts two stray bytes into the name and a cut-off two-byte sequence into the version;
  // every other file reads as absent.
  hardware.read_file = [](const std::string& path) -> std::optional<std::string> {
    if (path == "/etc/os-release") return std::string("PRETTY_NAME=\"Deb\xff\xfe ian\"\nVERSION_ID=\"1\xc3\"\n");
    return std::nullopt;
  };
  // SetUp() already built an engine with the plain hardware, so a new one is needed to take the
  // stub.
  start();
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; })) << last.error().chain();
  EXPECT_FALSE(file("state.json").value("device_id", "").empty());
  auto os = platform.registrations().at(0)["hardware"]["os"];
  // Each invalid byte becomes one replacement character, EF BF BD in UTF-8: two in the name, one
  // at the end of the version. The valid text around them stays.
  EXPECT_EQ(os["name"], "Deb\xEF\xBF\xBD\xEF\xBF\xBD ian");
  EXPECT_EQ(os["version"], "1\xEF\xBF\xBD");
}

TEST_F(EngineTest, StateFilesOfTheWrongKindFailTheStepNotTheWorker) {
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
  std::filesystem::remove(dir / "claimable-workflows.json");
  // The entry inside keeps the directory from being removed as if it were a file or an empty
  // directory.
  std::filesystem::create_directories(dir / "claimable-workflows.json" / "inside");
  // An unreadable list counts as no claimable workflow, and the engine keeps ticking so it can
  // recover once the file is back.
  ASSERT_TRUE(tick_until([&] { return status()["reason"] == "未开启任何可接单的工作流"; }, 3));
  std::filesystem::remove_all(dir / "claimable-workflows.json");
  write_file(dir / "claimable-workflows.json", R"({"slugs":["txt2img"]})");
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
}

TEST_F(EngineTest, ReplacementThatCannotBeRemovedFailsTheStep) {
  // Unregistered, with a replacement for another tenant that this user may
  // read but not remove (root removes anything, so an unprivileged child).
  write_file(dir / "install-next.json", text(json::OrderedValue{{"base_url", platform.base_url()}, {"ticket", "t"}, {"tenant_id", "8"}}));
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "install-next.json").c_str(), 0644);
  // The child gets a copy of the engine and may give up its user for good without touching the
  // parent. Its exit codes: 0 as expected, 1 a wrong result, 2 the user could not be changed, 3 an
  // exception.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Real, effective and saved user are all changed. _exit skips destructors and exit handlers,
    // so the child does not delete the fixture's directory or run the rest of the tests.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    try {
      Status st = engine->tick(nullptr);
      bool kept = ::access((dir / "install-next.json").c_str(), F_OK) == 0;
      ::_exit(!st.ok() && kept &&
                      st.error().text() == "replacement installer belongs to a different platform or lacks a ticket"
                  ? 0
                  : 1);
    } catch (...) {
      ::_exit(3);  // what would have ended the worker
    }
  }
  int wait = 0;
  // Polls for up to 300 times 100 ms, about 30 seconds, so a tick that hangs fails this test and
  // does not block the whole run.
  for (int i = 0; i < 300 && ::waitpid(pid, &wait, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  // Zero means still running. If the loop has already collected the child this call returns -1,
  // and `wait` keeps the status collected there.
  if (::waitpid(pid, &wait, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wait, 0);
  }
  ASSERT_TRUE(WIFEXITED(wait)) << "the tick never ended";
  EXPECT_EQ(WEXITSTATUS(wait), 0) << "3: an exception would have ended the worker";
}

TEST_F(EngineTest, UnreadableReplacementIsSetAside) {
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
  const std::function<void()> arrange[] = {
      [&] { write_file(dir / "install-next.json", R"({"base_url":)"); },
      [&] { std::filesystem::create_directories(dir / "install-next.json" / "inside"); },
  };
  // The second round also meets the .rejected file left by the first. A directory cannot be
  // renamed over a regular file, so the leftover has to be handled and not just overwritten.
  for (const auto& make : arrange) {
    make();
    size_t beats = platform.heartbeats().size();
    tick_until([] { return false; }, 2);
    EXPECT_TRUE(last.ok()) << last.error().chain();
    // Two ticks, two heartbeats: setting the file aside costs the device no beat.
    EXPECT_EQ(platform.heartbeats().size(), beats + 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "install-next.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "install-next.json.rejected"));
    EXPECT_EQ(status()["state"], "ready");
  }
  platform.queue_job(FakePlatform::job("a1", kPrompt, "9"));
  ASSERT_TRUE(tick_until([&] { return platform.completion_count("a1") == 1; }));
}

// A refusal that repeats must end the attempt instead of being retried for ever. If ComfyUI may
// still be running the prompt the attempt becomes "detached" so the prompt can be withdrawn; if
// the run is over, nothing is left and the attempt is dropped.
TEST_F(EngineTest, LastingRefusalsEndTheAttempt) {
  struct Case {
    const char* suffix;
    int status;
    bool running;  // refused while ComfyUI may still run the prompt
  };
  const Case cases[] = {
      {"/renew", 404, true}, {"/renew", 410, true}, {"/complete", 413, false},
      {"/complete", 404, false}, {"/events", 400, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "r" + std::to_string(n++);
    std::string label = std::string(c.suffix) + " " + std::to_string(c.status);
    comfy.hold(c.running);
    // Upload faults are set before the job exists, so the very first upload meets them. The others
    // wait until the prompt is submitted, or the job would not get that far undisturbed. A count
    // of 1000 outlasts every retry.
    if (!c.running) platform.fail_next(c.suffix, Reply::json(c.status, "{}"), 1000);
    platform.queue_job(FakePlatform::job(id, kPrompt, "9"));
    ASSERT_TRUE(tick_until([&] { return phase() == (c.running ? "submitted" : "uploading"); })) << label;
    if (c.running) platform.fail_next(c.suffix, Reply::json(c.status, "{}"), 1000);
    size_t requests = platform.server().requests().size();
    ASSERT_TRUE(tick_until([&] { return phase() != "submitted" && phase() != "uploading"; }, 10)) << label;
    // Bounds the effort as well as the time: at most 30 more requests before giving up.
    EXPECT_LE(platform.server().requests().size(), requests + 30) << label;
    EXPECT_NE(last.error().text().find("keeps refusing"), std::string::npos) << label;
    EXPECT_EQ(phase(), c.running ? "detached" : "") << label;
    // When the events route itself refuses, the failure cannot be delivered, so there is none to
    // look for.
    if (std::string(c.suffix) != "/events") {
      auto events = platform.events(id);
      ASSERT_FALSE(events.empty()) << label;
      EXPECT_EQ(events.back().body["type"], "failed") << label;
      EXPECT_EQ(events.back().body["error"], last.error().text()) << label;
    }
    comfy.release();
    // A detached attempt may still owe the platform its event, so the faults are lifted before
    // waiting for it to end.
    platform.clear_faults();
    ASSERT_TRUE(tick_until([&] { return phase().empty(); })) << label;
    EXPECT_EQ(platform.completion_count(id), 0) << label;
  }
  // The device claims again.
  platform.queue_job(FakePlatform::job("after", kPrompt, "9"));
  ASSERT_TRUE(tick_until([&] { return platform.completion_count("after") == 1; }));
}

// Resident memory of this process, and its peak, in KiB.
std::pair<long, long> resident_kib() {
  // Linux gives both as lines such as "VmRSS:   1234 kB". The label is six characters long, and
  // stol skips the blanks and stops before the unit. A missing line leaves 0.
  std::ifstream in("/proc/self/status");
  long rss = 0, peak = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
  }
  return {rss, peak};
}

// Guards the memory used by a retry: one extra copy of a large result would go unnoticed by any
// functional test.
TEST_F(EngineTest, UploadRetryHoldsTheResultOnceBesidesItsBody) {
  const size_t size = 40u << 20;
  comfy.set_output(std::string(size, 'r'), "out.bin");
  platform.fail_next("/complete", Reply::json(503, "{}"), 2);  // the upload, then the confirmation
  platform.queue_job(FakePlatform::job("m1", kPrompt, "9"));
  ASSERT_TRUE(tick_until([&] { return phase() == "uploading"; }));
  // The retry, measured alone in a child: the cached bytes, their encoding
  // and the body (which holds the encoding) are all it may need.
  pid_t pid = ::fork();
  // Only the forking thread exists in the child; the fake servers go on in the parent and answer
  // it there, which is why the parent can see the completion afterwards.
  if (pid == 0) {
    // Writing 5 resets the peak to the present size, so the earlier upload's peak does not count.
    // The temporary stream closes at the semicolon, before memory is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = resident_kib().first;
    Status st = engine->tick(nullptr);
    // Peak during the tick minus size before it, so memory freed again by the end is counted too.
    long grew_mib = (resident_kib().second - before) / 1024;
    std::fprintf(stderr, "upload retry grew by %ld MiB\n", grew_mib);
    // Base64 makes 4 bytes of every 3: 41943040 bytes become 55924056, 53 MiB after the shift. The
    // limit is then 40 + 2 * 53 + 10 = 156 MiB. One more copy of the 40 MiB result would exceed
    // it.
    const long encoded_mib = static_cast<long>((size + 2) / 3 * 4 >> 20);
    ::_exit(!st.ok() ? 2 : grew_mib > static_cast<long>(size >> 20) + 2 * encoded_mib + 10 ? 1 : 0);
  }
  int wait = 0;
  ::waitpid(pid, &wait, 0);
  ASSERT_TRUE(WIFEXITED(wait));
  EXPECT_EQ(WEXITSTATUS(wait), 0);
  EXPECT_EQ(platform.completion_count("m1"), 1);
}

TEST_F(EngineTest, OutputsGoneFromComfyFailTheJob) {
  comfy.server().route("GET", "/view", Reply::json(404, "{}"));
  platform.queue_job(FakePlatform::job("g1", kPrompt, "9"));
  ASSERT_TRUE(tick_until([&] { return !platform.events("g1").empty() && platform.events("g1").back().body["type"] == "failed"; }, 40));
  EXPECT_EQ(platform.events("g1").back().body["error"], "ComfyUI 的输出文件已不存在（可能已被删除），无法取回结果");
  // A missing output may be a passing fault, so it is asked for three times before the job fails.
  EXPECT_EQ(comfy.server().requests_to("/view").size(), 3u);
  ASSERT_TRUE(tick_until([&] { return phase().empty(); }));
}

TEST_F(EngineTest, TransientComfyErrorsRetryInSeconds) {
  const json::OrderedValue stats = FakeComfy::default_system_stats();
  // A server error, a reply over the size limit and a connection closed without an answer.
  const Reply faults[] = {Reply::json(500, "{}"), Reply::json(200, std::string(9 << 20, ' ')),
                          Reply{.close_without_reply = true}};
  for (const auto& fault : faults) {
    // Shared because the handler keeps its own copy of the pointer while the test refills the
    // counter, and atomic because the handler runs on the server's side.
    auto left = std::make_shared<std::atomic<int>>(1);
    comfy.server().route("GET", "/system_stats", [=](const testkit::RecordedRequest&) {
      // fetch_sub returns the value before subtracting: with 1 stored, the first request gets the
      // fault and later ones see 0 or less and get the real data.
      return left->fetch_sub(1) > 0 ? fault : Reply::json(200, text(stats));
    });
    // On the first pass, and on a recheck a minute later.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) {
        left->store(1);
        clock.advance(61s);
      }
      // Counted before ticking, so the wait below proves that this pass really asked and met the
      // fault.
      size_t asked = comfy.server().requests_to("/system_stats").size();
      ASSERT_TRUE(tick_until([&] { return comfy.server().requests_to("/system_stats").size() > asked; }, 80));
      ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }, 30)) << fault.status << " " << pass;
      // A passing fault says nothing about the revision, so it must not be set aside as a failing
      // one is.
      for (const auto& q : platform.probe_queries()) EXPECT_EQ(q.find("exclude"), std::string::npos) << q;
    }
  }
}

TEST_F(EngineTest, LongComfyErrorsAreCapped) {
  // Multi-byte text at the end of a very long message, far beyond the cap.
  comfy.fail_next_prompt("RuntimeError", std::string(200000, 'x') + "\xe4\xb8\xad");
  platform.queue_job(FakePlatform::job("c1", kPrompt, "9"));
  ASSERT_TRUE(tick_until([&] { return !platform.events("c1").empty() && platform.events("c1").back().body["type"] == "failed"; }));
  std::string sent = platform.events("c1").back().body["error"];
  EXPECT_LE(sent.size(), 4096u);
  // rfind with position 0 only matches at the start. The cut takes the tail, so the node and error
  // type survive.
  EXPECT_EQ(sent.rfind("ComfyUI 执行失败 [KSampler#3]: RuntimeError: xxx", 0), 0u);
  // The saved copy is capped as well, not just the one sent.
  EXPECT_LT(read_file(dir / "state.json").size(), 8192u);
}

TEST_F(EngineTest, LostTokenOfARegisteredDeviceAsksForANewBinding) {
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; }));
  std::string old_device = engine->state().device_id;
  // The state still names the device, so this is a lost credential and not a new installation.
  std::filesystem::remove(dir / "device.token");
  start();
  size_t beats = platform.heartbeats().size();
  tick_until([] { return false; }, 3);
  EXPECT_EQ(status()["state"], "disabled");
  EXPECT_EQ(status()["reason"], kCredentialsLostReason);
  EXPECT_FALSE(std::filesystem::exists(dir / "device.token"));  // no token the platform never saw
  // Without its token the device cannot prove itself, so it stays silent until a new binding
  // arrives.
  EXPECT_EQ(platform.heartbeats().size(), beats);

  platform.add_ticket("ticket-2");
  write_file(dir / "install-next.json", text(json::OrderedValue{{"base_url", platform.base_url()},
                                                                {"ticket", "ticket-2"},
                                                                {"comfy_url", comfy.base_url()},
                                                                {"tenant_id", 7}}));
  ASSERT_TRUE(tick_until([&] { return status()["state"] == "ready"; })) << last.error().chain();
  EXPECT_NE(engine->state().device_id, old_device);
  EXPECT_TRUE(std::filesystem::exists(dir / ("device-" + engine->state().credential_slot + ".token")));
}

TEST(ReportedVersion, TrimmedOrTheAgentsOwn) {
  ::setenv("TESSARIX_APP_VERSION", "  0.1.49 ", 1);
  EXPECT_EQ(reported_version(), "0.1.49");
  ::setenv("TESSARIX_APP_VERSION", "   ", 1);
  // Blank counts as unset. The fallback is the agent's own version, so this literal has to change
  // along with it.
  EXPECT_EQ(reported_version(), "0.2.1");
  ::unsetenv("TESSARIX_APP_VERSION");
  EXPECT_EQ(reported_version(), "0.2.1");
}

}  // namespace
}  // namespace tessarix::agent
