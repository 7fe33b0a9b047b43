#include "studio-core/lipsync/trial_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/json/reader.h"
#include "core/util/sha256.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/lipsync/trial_comfy.h"
#include "studio-core/lipsync/trial_progress.h"
#include "studio-core/lipsync/weights.h"
#include "studio-core/runtimes/program_probe.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/lipsync_trial_testing.h"
#include "studio-core/testing/studio_host_fixture.h"
#include "studio-core/workflows/workflow_store.h"
#include "tests/fakes/fake_model_hubs.h"
#include "tests/fakes/fake_runtimes.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeModelHub;

bool machine_has_tools() { return fs::exists(testing::kDebianPython) && fs::exists("/usr/bin/ffmpeg"); }

// A trial through the `studio` command: the package's three weights on the
// loopback hub, its Python packages on the loopback index, a lip-sync
// ComfyUI that is the ComfyUI stand-in in a venv with a CUDA torch
// stand-in, and FFmpeg from the machine.
struct Trial : testing::StudioHostFixture {
  testing::PythonIndexEndpoints index;
  FakeModelHub hub{FakeModelHub::Flavor::hugging_face};
  std::map<std::string, FakeModelHub::File> files;
  Profile profile;
  fs::path comfy = scratch / "ComfyUI";
  Workflow workflow;

  // `withheld`: weights the hub does not serve yet.
  explicit Trial(const json::Value& runner = json::Value::object(),
                 const json::Value& comfy_settings = json::Value::object(), std::set<std::string> withheld = {}) {
    // Probe results kept from an earlier trial could describe another venv, so they are dropped
    // before this one is built.
    clear_program_probes();
    for (auto [name, version] : {std::pair{"soundfile", "0.13.1"}, {"triton", "3.3.1"}})
      index.index.add_wheel(name, version, fakes::fake_wheel(name, version, std::string(name).substr(0, 4) + "_m", ""));
    DownloadEndpoints e;
    e.python_simple_index = index.index.simple_url();
    e.python_json_api = index.index.json_api_url();
    e.python_file_host = index.index.file_host_url();
    e.extra_model_origins = {hub.base_url(), hub.file_host_url()};
    // Set before the import and before any job, so that no download of the trial goes to the
    // public index or hub.
    set_download_endpoints_override(e);

    for (auto [kind, name, seed] : {std::tuple{"face_detection", "det.pth", 'd'}, {"diffusion", "unet.safetensors", 'u'},
                                    {"vae", "vae.safetensors", 'v'}}) {
      // The letter sets both length and content: 'd' is 100, giving 4196 bytes of "d", while 'u'
      // gives 4213 and 'v' 4214. Size and hash therefore differ for each weight, and a mix-up
      // between files cannot pass the check.
      std::string bytes(4096 + seed, seed);
      std::string path = std::string("models/") + kind + "/" + name;
      profile.models.push_back(Weight{kind, name, path, bytes.size(), util::sha256_hex(bytes),
                                      {hub.base_url() + "/owner/lipsync/resolve/main/" + path}});
      files[path] = {bytes};
    }
    // Needs the file map filled by the loop above, since it commits only what is in that map.
    publish(withheld);

    RuntimeSpec env = testing::make_lipsync_comfy(comfy);
    EXPECT_FALSE(env.program.empty());
    // A copy, because the node class is always set here while the node times are only filled in
    // when the case brings none.
    json::Value settings = comfy_settings;
    settings["node_classes"] = {"MiniMaxH3ReferenceToVideo"};
    // Long enough that the reader, once a second, sees both runner stages.
    if (!settings.contains("node_seconds"))
      settings["node_seconds"] = {{"H3ProdContinuousCoarseFineSampler", 2.2}, {"H3ProdAudioLockAudit", 2.2}};
    fakes::lay_out_fake_comfyui(comfy, settings);
    // The stand-in's own interpreter link would replace the venv's Debian one.
    fs::remove(fakes::fake_comfyui_python(comfy));
    fs::create_symlink(testing::kDebianPython, fakes::fake_comfyui_python(comfy));
    // A torch that sees CUDA and a Triton that runs the check's kernel, in
    // the venv (the dependency folder is made during the trial), and the
    // MiniMax model module the check imports from the ComfyUI root.
    for (const auto& lib : fs::directory_iterator(comfy / "venv" / "lib")) {
      // Walks the folders under `lib` instead of naming one, so the Python version in the path
      // need not be known here.
      const fs::path site = lib.path() / "site-packages";
      testing::write_fake_gpu_modules(site);
      std::ofstream(site / "torch" / "__init__.py", std::ios::app) << "\nclass version:\n    cuda = '12.8'\n";
    }
    testing::write_fake_minimax_model(comfy);
    EXPECT_TRUE(put_record(studio->store(), runtime_kind("comfy"), "c", env, write_runtime_spec).ok());
    // The package carries the profile, so the weights and their hub addresses must be complete by
    // now.
    auto imported = testing::import_test_package(*studio, scratch / "pkg", testing::lipsync_trial_package_bytes(scratch.path(), profile, runner));
    EXPECT_TRUE(imported.ok()) << imported.error().chain();
    // A constructor cannot use ASSERT, so a failed import is recorded and `workflow` stays empty;
    // the first `start` then fails as well.
    if (imported.ok()) workflow = *imported;
  }
  // The body runs before the members are destroyed, so the override goes while the loopback
  // servers it names still exist.
  ~Trial() { set_download_endpoints_override(std::nullopt); }

  // Called again with fewer names withheld, it makes further weights available in the middle of a
  // test.
  void publish(const std::set<std::string>& withheld = {}) {
    std::map<std::string, FakeModelHub::File> served;
    for (const auto& [path, file] : files)
      if (!withheld.count(path)) served[path] = file;
    hub.commit("owner/lipsync", "main", served);
  }
  // The index follows the order of the constructor's loop: 0 is the face detector, 1 the diffusion
  // model, 2 the VAE.
  std::string key(std::size_t i) const { return weight_file_key(profile.models[i]); }

  // The job `lipsync_download` answers with.
  std::string start(std::optional<std::vector<std::string>> retry = std::nullopt) {
    json::Value args = {{"id", workflow.id}};
    if (retry) args["retry_files"] = *retry;
    auto view = call("lipsync_download", args);
    EXPECT_TRUE(view.ok()) << view.error().chain();
    return view.ok() ? (*view)["id"].get<std::string>() : "";
  }
  Job job(const std::string& id) { return get_record<Job>(studio->store(), "job", id, read_job).value().value(); }

  // Until the job ends (or, once `taken` by the runner, is queued again),
  // from the snapshots: each new (stage, message) seen.
  std::vector<std::pair<std::string, std::string>> seen;
  // A new job is queued too, so `queued` ends the wait only after another status was seen: queued,
  // preparing, queued returns at the third. Passing `taken` as true skips that, for a caller who
  // already knows the runner has the job. Running out of time records a failure and returns the
  // job as it stands, so the caller's own checks still run.
  Job wait_final(const std::string& id, std::chrono::seconds limit = 240s, bool taken = false) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto answer = call("snapshot", json::Value::object());
      // The job list travels as raw text inside the answer.
      auto snap = answer.ok() ? json::parse(json::write(*answer)) : Result<json::Value>(answer.error());
      if (snap.ok() && snap->contains("jobs"))
        for (const auto& j : (*snap)["jobs"])
          if (j.value("id", "") == id) {
            auto trial = j.find("lipsync_trial");
            std::string stage = trial != j.end() && trial->is_object() ? trial->value("stage", "") : "";
            std::pair<std::string, std::string> now{stage, j.value("message", "")};
            // Compared with the last pair only, so a stage that returns after another one is
            // recorded again. A stage shorter than the gap between two snapshots can be missed.
            if (seen.empty() || seen.back() != now) seen.push_back(now);
          }
      Job j = job(id);
      if (is_final_status(j.status) || (taken && j.status == kJobQueued)) return j;
      taken = taken || j.status != kJobQueued;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the trial did not end; last message: " << job(id).message;
    return job(id);
  }
  // Until the job's message is `text`.
  bool wait_message(const std::string& id, std::string_view text) {
    // 2400 rounds of 50 ms give about two minutes. It samples the stored message, so it suits
    // messages that stay up, such as those of a wait.
    for (int i = 0; i < 2400; ++i) {
      if (job(id).message == text) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path job_dir(const std::string& id) { return studio->data_dir() / "state" / "jobs" / id; }
  // The runner's full.mp4 of the job's one output folder.
  fs::path runner_video(const std::string& id) {
    // The folder check matters: `lipsync-run.log` lies in the same place and begins with the same
    // prefix. The path is put together without looking whether the video exists, so a failed run
    // can use it to find its output folder.
    for (const auto& e : fs::directory_iterator(job_dir(id)))
      if (e.is_directory() && e.path().filename().string().starts_with("lipsync-"))
        return e.path() / "run-0001" / "full.mp4";
    return {};
  }
  std::size_t runner_folders() {
    // With the error code, a `lipsync` folder that was never made counts as 0 instead of throwing.
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(studio->data_dir() / "state" / "lipsync", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }
  std::string log(const std::string& id) { return testing::read_file(job_dir(id) / "lipsync-run.log"); }
};

// The stage names in the order the snapshots showed them, each once.
std::vector<std::string> stages_of(const std::vector<std::pair<std::string, std::string>>& seen) {
  // Only neighbours are merged: two messages under "sampling" followed by "encoding" give two
  // entries. A stage that came back later would be listed twice, which the order check needs in
  // order to notice it.
  std::vector<std::string> out;
  for (const auto& [stage, message] : seen)
    if (!stage.empty() && (out.empty() || out.back() != stage)) out.push_back(stage);
  return out;
}

TEST(LipsyncTrialRun, RunsToAVideoShowingEachStageAndAnswersTheSameJobAgain) {
  if (!machine_has_tools()) GTEST_SKIP() << "needs Debian's Python and FFmpeg";
  Trial t;
  // Weights served slowly enough that the snapshots see their download.
  t.hub.set_pacing(400ms, 1024);
  const std::string id = t.start();
  Job done = t.wait_final(id);
  ASSERT_EQ(done.status, kJobSucceeded) << done.message << "\n" << t.log(id);
  EXPECT_EQ(done.message, "试跑完成，MP4 已生成");
  ASSERT_EQ(done.outputs.size(), 1u);
  const Asset& video = done.outputs[0];
  EXPECT_EQ(video.id, id + ":0");
  EXPECT_EQ(video.kind, "video");
  // The result must hold the same bytes as the runner's own file, which is still in the job's
  // folder at this point.
  EXPECT_EQ(testing::read_file(video.path), testing::read_file(t.runner_video(id)));
  EXPECT_EQ(video.sha, util::sha256_file(t.runner_video(id))->hex);

  // The stages came in their order, the runner's own among them.
  const std::vector<std::string> order = {"checking_triton", "starting", "checking_nodes", "preparing_media",
                                          "sampling", "encoding", "verifying"};
  std::vector<std::string> stages = stages_of(t.seen);
  // Position in `order` of the latest stage seen. Skipped stages are fine, a step back is not:
  // "starting" (1) after "checking_nodes" (2) fails.
  std::size_t at = 0;
  for (const std::string& s : stages) {
    auto pos = std::find(order.begin(), order.end(), s);
    ASSERT_NE(pos, order.end()) << s;
    EXPECT_GE(static_cast<std::size_t>(pos - order.begin()), at) << "stage " << s << " after a later one";
    at = pos - order.begin();
  }
  // Only these two are demanded, as the slowed nodes keep them up long enough to be sampled; the
  // others may pass between snapshots.
  for (const char* must : {"sampling", "encoding"})
    EXPECT_NE(std::find(stages.begin(), stages.end(), must), stages.end()) << must;
  ASSERT_TRUE(done.lipsync_trial);
  EXPECT_EQ(done.lipsync_trial->stage, TrialStage::verifying);
  // The stage is still empty while weights download, so this phase is recognised by its message
  // alone.
  EXPECT_NE(std::find(t.seen.begin(), t.seen.end(), std::pair<std::string, std::string>{"", kTextPreparingWeights}),
            t.seen.end());

  // The runner went through the patched graph entry.
  EXPECT_TRUE(fs::exists(t.runner_video(id).parent_path() / "sample-api.json"));
  EXPECT_EQ(t.runner_folders(), 0u);
  EXPECT_TRUE(fs::exists(t.job_dir(id) / "lipsync-run.log"));
  EXPECT_TRUE(find_left_engines(t.studio->data_dir()).empty()) << "the trial ComfyUI ended";

  EXPECT_EQ(t.start(), id) << "a finished trial is the answer to the same request";
}

TEST(LipsyncTrialRun, AWeightAnswering404FailsItsRowAndARetryOfItFinishes) {
  if (!machine_has_tools()) GTEST_SKIP() << "needs Debian's Python and FFmpeg";
  Trial t(json::Value::object(), json::Value::object(),
          {"models/diffusion/unet.safetensors", "models/vae/vae.safetensors"});
  const std::string id = t.start();
  EXPECT_EQ(t.start(), id) << "pending: the same job";
  Job failed = t.wait_final(id);
  EXPECT_EQ(failed.status, kJobFailed);
  EXPECT_EQ(failed.message, "2 项下载失败，点击文件行的问号查看原因。");
  auto rows = copy_weight_progress(*t.studio);
  ASSERT_TRUE(rows[t.key(2)].failure_reason);
  EXPECT_NE(rows[t.key(2)].failure_reason->find("HTTP 404"), std::string::npos) << *rows[t.key(2)].failure_reason;
  // The one weight that was served is kept as completed, although the job failed over the other
  // two.
  EXPECT_EQ(rows[t.key(0)].status, WeightStatus::completed);

  // A retry that mends one file while another is still missing ends there.
  t.publish({"models/vae/vae.safetensors"});
  const std::string partial = t.start(std::vector<std::string>{t.key(1)});
  Job pending = t.wait_final(partial);
  // This is the `FilesPending` outcome: the job succeeds but has no video, since the VAE is still
  // withheld.
  EXPECT_EQ(pending.status, kJobSucceeded) << pending.message;
  EXPECT_EQ(pending.message, "已重试所选文件，仍有文件待准备");
  EXPECT_TRUE(pending.outputs.empty());
  rows = copy_weight_progress(*t.studio);
  EXPECT_EQ(rows[t.key(1)].status, WeightStatus::completed);
  EXPECT_TRUE(rows[t.key(2)].failure_reason) << "a row not retried keeps its reason";

  t.publish();
  const std::string retry = t.start(std::vector<std::string>{t.key(2)});
  ASSERT_NE(retry, id);
  Job done = t.wait_final(retry);
  EXPECT_EQ(done.status, kJobSucceeded) << done.message << "\n" << t.log(retry);
  EXPECT_EQ(done.message, "试跑完成，MP4 已生成");
  EXPECT_EQ(copy_weight_progress(*t.studio)[t.key(2)].status, WeightStatus::completed);
}

TEST(LipsyncTrialRun, FailuresEndTheJobWithTheirOwnSentenceAndLeaveNothingRunning) {
  if (!machine_has_tools()) GTEST_SKIP() << "needs Debian's Python and FFmpeg";
  // An empty `want` means the sentence is read from the runner's own failure file once the job has
  // ended.
  struct Case {
    const char* name;
    json::Value runner, comfy;
    bool change_package;
    std::string want;  // the job's message begins with it
    bool worker_unknown = false;
  };
  const Case cases[] = {
      {"cpu only", {}, {{"device_type", "cpu"}}, false, kTextLipsyncNeedsCuda},
      {"changed package", {}, {}, true, kTextLipsyncPackageChanged},
      {"worker probe error", {}, {}, false, "接单服务状态暂不可读", true},
      {"runner failure", {{"fail", "H3 采样失败"}, {"extra_failures", {{{"folder", "run-0002"}, {"error", "另一处失败"}}}}},
       {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trial t(c.runner.is_null() ? json::Value::object() : c.runner,
            c.comfy.is_null() ? json::Value::object() : c.comfy);
    *t.worker_unknown = c.worker_unknown;
    // Overwritten after the import and before the start, so the workflow record still names the
    // package as it was imported.
    if (c.change_package)
      testing::write_file(user_workflow_path(t.studio->data_dir(), t.workflow.id, t.workflow.revision) / "lipsync.zip",
                          "altered");
    const std::string id = t.start();
    Job failed = t.wait_final(id);
    EXPECT_EQ(failed.status, kJobFailed);
    std::string want = c.want;
    // Two runs report a failure and the iteration order of a directory is unspecified, so the
    // expected sentence comes from walking the folder the same way instead of being fixed to one
    // of them.
    if (want.empty()) {  // the first failure.json in directory order
      fs::path output = t.runner_video(id).parent_path().parent_path();
      for (const auto& e : fs::directory_iterator(output))
        if (fs::exists(e.path() / "shared" / "failure.json")) {
          want = json::Value::parse(testing::read_file(e.path() / "shared" / "failure.json"))["error"];
          break;
        }
      EXPECT_TRUE(fs::exists(t.job_dir(id) / "lipsync-run.log"));
    }
    EXPECT_TRUE(failed.message.starts_with(want)) << failed.message;
    // Checked for every case, so an early failure has to clean up as fully as a late one.
    EXPECT_EQ(t.runner_folders(), 0u);
    EXPECT_TRUE(find_left_engines(t.studio->data_dir()).empty());
  }
}

TEST(LipsyncTrialRun, ACancelDuringTheWorkerWaitEndsPausedAndNoWaitOutlivesAStop) {
  if (!machine_has_tools()) GTEST_SKIP() << "needs Debian's Python and FFmpeg";
  lipsync_trial_hooks().worker_poll = 20ms;
  Trial t;
  *t.worker_busy = true;
  const std::string id = t.start();
  ASSERT_TRUE(t.wait_message(id, kTextWorkerHoldsMachine)) << t.job(id).message;
  EXPECT_EQ(t.job(id).status, kJobPreparing);
  EXPECT_EQ(t.act("cancel", {{"id", id}}), "ok: {}");
  // The short limit is part of the check: the wait must notice the cancel well before the default
  // four minutes.
  Job paused = t.wait_final(id, 10s);
  EXPECT_EQ(paused.status, kJobCanceled);
  EXPECT_EQ(paused.message, "已暂停，已下载的数据可复用");
  EXPECT_EQ(t.runner_folders(), 0u);

  // The studio's stop ends the wait too; the job waits for the next opening.
  const std::string again = t.start();
  ASSERT_NE(again, id);
  ASSERT_TRUE(t.wait_message(again, kTextWorkerHoldsMachine));
  t.studio->stopping = true;
  // `taken` is true because the message above already proved that the runner has the job. A stop
  // of the studio puts it back to queued, where a cancel ends it as canceled.
  Job queued = t.wait_final(again, 10s, true);
  EXPECT_EQ(queued.status, kJobQueued);
  EXPECT_EQ(queued.message, "已暂停，已下载的数据可复用");
  lipsync_trial_hooks().worker_poll = 350ms;
}

TEST(LipsyncTrialRun, TheEnvironmentWaitEndsOnACancelAndLeavesAnInstallItDidNotStart) {
  if (!machine_has_tools()) GTEST_SKIP() << "needs Debian's Python and FFmpeg";
  Trial t;
  // Another caller's install runs: the trial follows it and, canceled,
  // leaves it running.
  auto theirs = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(t.studio->active_tasks.lock);
    // The runner's thread reads the same map, so it is changed under its lock only.
    t.studio->active_tasks.tasks[kLipsyncEnvironmentItem] = theirs;
  }
  const std::string id = t.start();
  ASSERT_TRUE(t.wait_message(id, kTextPreparingEnvironment)) << t.job(id).message;
  EXPECT_EQ(t.act("cancel", {{"id", id}}), "ok: {}");
  Job paused = t.wait_final(id, 10s);
  EXPECT_EQ(paused.status, kJobCanceled);
  EXPECT_FALSE(theirs->load()) << "an install the trial did not start is not paused";

  // One being canceled is waited out, then started anew.
  theirs->store(true);
  const std::string next = t.start();
  ASSERT_TRUE(t.wait_message(next, kTextPreparingEnvironment));
  // Spans about two polls of the default 150 ms for an install being canceled, so a trial that
  // gave up on seeing the flag would show here.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.job(next).status, kJobPreparing);
  {
    std::lock_guard lock(t.studio->active_tasks.lock);
    // With the entry gone the trial is free to start an install of its own, which the success
    // below depends on.
    t.studio->active_tasks.tasks.erase(kLipsyncEnvironmentItem);
  }
  Job done = t.wait_final(next);
  EXPECT_EQ(done.status, kJobSucceeded) << done.message;
}

TEST(LipsyncTrialRun, RunsTheBytesItCheckedAndKeepsAVideoWhenItsComfyuiWillNotEnd) {
  if (!machine_has_tools()) GTEST_SKIP() << "needs Debian's Python and FFmpeg";
  lipsync_trial_hooks().worker_poll = 20ms;
  // Really kills the process tree and then reports an error, so the failure path is taken without
  // leaving a ComfyUI behind.
  lipsync_trial_hooks().end_comfy = [](EngineProcess& engine) -> Status {
    (void)kill_process_tree(engine.child);
    return Error("无法结束进程树");
  };
  Trial t;
  *t.worker_busy = true;
  const std::string id = t.start();
  ASSERT_TRUE(t.wait_message(id, kTextWorkerHoldsMachine));
  // A package swapped while the trial waits is not what it unpacks: the
  // bytes checked at its start are.
  Profile same = t.profile;
  // The swapped package holds a runner that fails, so the success below is only possible if its
  // bytes were not used.
  testing::write_file(user_workflow_path(t.studio->data_dir(), t.workflow.id, t.workflow.revision) / "lipsync.zip",
                      testing::lipsync_trial_package_bytes(t.scratch.path(), same, {{"fail", "换过的包"}}));
  *t.worker_busy = false;
  Job done = t.wait_final(id);
  // Put back before the checks, so their outcome cannot leak the hooks into a later test.
  lipsync_trial_hooks().end_comfy = nullptr;
  lipsync_trial_hooks().worker_poll = 350ms;
  EXPECT_EQ(done.status, kJobSucceeded) << done.message;
  EXPECT_EQ(done.outputs.size(), 1u);
  // The failed ending costs the job nothing but a line in its log.
  EXPECT_NE(t.log(id).find("无法结束进程树"), std::string::npos);
}

}  // namespace
}  // namespace tessarix::studio
