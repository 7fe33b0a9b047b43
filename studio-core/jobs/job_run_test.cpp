// Jobs from a queued record to their outcome on the fake ComfyUI, started
// by the real launch code: results, node failures, interrupts, a server
// that restarts mid-job and one that drops or garbles its answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/util/uuid.h"
#include "studio-core/jobs/comfy_history.h"
#include "core/util/sha256.h"
#include "studio-core/jobs/job_actions.h"
#include "studio-core/jobs/job_control.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_outputs.h"
#include "studio-core/jobs/job_runner.h"
#include "studio-core/jobs/job_staging.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/workflows/run_fields.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/jobs/result_files.h"
#include "studio-core/jobs/snapshot.h"
#include "studio-core/store/roots.h"
#include "studio-core/testing/comfy_studio.h"
#include "studio-core/workflows/api_graph.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/small_disk.h"

namespace tessarix::studio {
namespace {

using testing::ComfyStudio;
using namespace std::chrono_literals;

// Tests change this graph as text or parse it and reach in by node id: 5 is the sampler, 9 the
// SaveImage whose result is collected.
constexpr const char* kTextToImage = fakes::kFakeTextToImageGraph;

// The tests here keep the default id, so their jobs count as runs of one workflow; value() takes
// it for granted that the graph text is well formed.
Workflow workflow_of(const char* graph_text, std::string id = "local-t2i") {
  Workflow w;
  w.id = std::move(id);
  w.name = "文生图";
  w.revision = "r1";
  w.graph = deserialize_api_graph(json::Value::parse(graph_text)).value();
  return w;
}

// Nothing exists until a test calls open(), which lets each test choose the fake server's settings
// first. Tests then either call run() directly, on their own thread or a second one, or start the
// real runner thread.
struct JobRun : ::testing::Test {
  std::unique_ptr<ComfyStudio> t;
  // Copied before open() shortens the timings. They are shared by the whole process, so without
  // the restore in the destructor one test's 20 s poll would carry over into the next.
  JobTimings saved = job_timings();

  void open(const json::Value& settings = json::Value::object()) {
    t = std::make_unique<ComfyStudio>(settings);
    job_timings().poll = 40ms;
    job_timings().idle = 20ms;
    auto roots = load_roots(t->store());
    ASSERT_TRUE(roots.ok());
    // The graph names this checkpoint. Without the file in the folder ComfyUI sees, validation
    // would refuse the graphs that load it.
    testing::write_file(roots->models / "views" / "comfyui" / "checkpoints" / "tiny.safetensors", "weights");
  }
  ~JobRun() override { job_timings() = saved; }

  // Replaces the whole settings document of a fake that may already be running, so behaviour can
  // change between two jobs without a restart. Settings given to open() have to be repeated here
  // to stay in force.
  void settings(const json::Value& s) { testing::write_file(t->root / "fake-settings.json", s.dump()); }

  // Writes the record a queued job would have and wakes nobody: the job stays queued until run()
  // or a started runner takes it. The folder is made first because execution leaves its receipt
  // and history there.
  std::string queue(const Workflow& w, RunInputs request = {}) {
    Job j;
    j.id = util::uuid_v4();
    j.workflow = w;
    j.request = std::move(request);
    j.seed = "1";
    j.status = "queued";
    j.message = "排队中";
    fs::create_directories(job_folder(*t->studio, j.id));
    EXPECT_TRUE(put_record(t->store(), "job", j.id, j, write_job).ok());
    return j.id;
  }
  Job job(const std::string& id) { return load_job(*t->studio, id).value(); }
  // What the runner does with one job.
  void run(const std::string& id) {
    // Blocks until the job has settled and looks at neither the run switches nor the queue order.
    // A test that must act while the job is running calls this from a second thread.
    Status s = execute_job(*t->studio, id);
    if (!s.ok()) record_execution_failure(*t->studio, id, s.error());
  }
  json::Value fake_history() { return t->get("/history"); }
  // The job as the page's snapshot shows it.
  json::Value shown(const std::string& id) {
    SnapshotOptions options;
    // The stub answers at once with a default value, so the snapshot depends only on the studio's
    // own state.
    options.preflight = [] { return TelaPreflight{}; };
    auto s = build_studio_snapshot(*t->studio, options);
    if (!s.ok()) ADD_FAILURE() << s.error().chain();
    // A null value stands for a failed snapshot or an unlisted job, so code that polls checks
    // is_object() before it reads a field.
    if (!s.ok()) return json::Value();
    json::Value snap = json::Value::parse(json::write(*s));
    for (const auto& j : snap["jobs"])
      if (j["id"] == id) return j;
    return json::Value();
  }
};

TEST_F(JobRun, TextToImageFromAQueuedRecordToItsResultFiles) {
  open();
  // The deleter does nothing because the fixture still owns the studio. This pointer exists so
  // that the runner has something to hold weakly and the test can watch that hold end.
  auto shared = std::shared_ptr<Studio>(t->studio.get(), [](Studio*) {});
  std::weak_ptr<Studio> weak = shared;
  std::string first = queue(workflow_of(kTextToImage));
  std::string second = queue(workflow_of(kTextToImage));
  ASSERT_TRUE(spawn_job_runner_thread(shared).ok());
  // With an idle time of 20 ms this covers about five passes of the runner, enough to show that it
  // looked and left the job alone.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(job(first).status, "queued") << "nothing runs before a switch is set";
  t->studio->studio_in_use = true;
  wake_job_runner();
  // The runner takes the oldest job first, so once the second has succeeded the first has ended
  // too.
  ASSERT_TRUE(fakes::wait_until([&] { return job(second).status == "succeeded"; }, 60s))
      << job(first).message << " / " << job(second).message;
  t->studio->stopping = true;
  shared.reset();
  // The runner holds a strong reference only during a pass. Once the weak one expires no pass is
  // using the studio, and the fixture may destroy it.
  ASSERT_TRUE(fakes::wait_until([&] { return weak.expired(); }, 5s));

  Job done = job(first);
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_EQ(done.message, "本地生成完成");
  EXPECT_LE(*done.finished_at, *job(second).started_at) << "one job at a time, oldest first";
  EXPECT_EQ(done.prefix, "studio/" + first);
  EXPECT_TRUE(parse_uuid(done.remote_id).ok());
  EXPECT_TRUE(done.inference_time.has_value());
  ASSERT_EQ(done.outputs.size(), 1u);
  const Asset& a = done.outputs[0];
  // An asset id is the job id and the output's index. The same index leads the archived file name,
  // while the rest of the name comes from the save node's prefix.
  EXPECT_EQ(a.id, first + ":0");
  EXPECT_EQ(a.kind, "image");
  EXPECT_EQ(a.width, 64u);
  EXPECT_EQ(a.height, 48u);
  EXPECT_EQ(a.path.filename().string(), "0-" + a.name);
  EXPECT_TRUE(a.name.starts_with(first + "-9_"));
  auto roots = load_roots(t->store()).value();
  EXPECT_EQ(a.path.parent_path(), roots.results / "assets" / first);
  EXPECT_EQ(fs::file_size(a.path), a.bytes);
  EXPECT_EQ(util::sha256_file(a.path)->hex, a.sha);
  EXPECT_TRUE(fs::exists(job_folder(*t->studio, first) / "history.json"));
  auto receipt = json::Value::parse(testing::read_file(job_folder(*t->studio, first) / "execution.json"));
  EXPECT_EQ(receipt["instance"], done.instance);
  // The stored prefix covers the whole job; the submitted graph adds the node id, here 9, so that
  // the files of two save nodes would stay apart.
  EXPECT_EQ(receipt["prompt"]["9"]["inputs"]["filename_prefix"], "studio/" + first + "-9");

  auto resolved = resolve_job_asset(*t->studio, a.id);
  ASSERT_TRUE(resolved.ok()) << resolved.error().chain();
  EXPECT_EQ(resolved->sha, a.sha);
  // The job has one output, so index 5 names a missing asset of a known job. The next id names no
  // job at all, which gives a different message.
  EXPECT_EQ(resolve_job_asset(*t->studio, first + ":5").error().text(), "找不到作品");
  EXPECT_EQ(resolve_job_asset(*t->studio, "nojob:0").error().text(), "任务不存在");
  // Opening gets the file; "show in folder" the file too, to be selected.
  {
    std::vector<std::string> asked;
    StudioDesk desk;
    desk.open_in_explorer = [&](const fs::path& p) { return asked.push_back("open " + p.string()), ok_status(); };
    desk.reveal_in_explorer = [&](const fs::path& p) { return asked.push_back("reveal " + p.string()), ok_status(); };
    LocalApiState api(t->scratch / "local-api.json", LocalApiSettings{});
    std::shared_ptr<Studio> none;
    for (bool folder : {false, true}) {
      json::Value args = {{"id", a.id}, {"folder", folder}};
      ActionCall call{desk, api, none, *t->studio, "open_asset", args};
      ASSERT_TRUE(act_open_asset(call).ok());
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"open " + resolved->path.string(), "reveal " + resolved->path.string()}));
  }
  // The record still lists the output, so the lookup gets past the job and the index and fails on
  // the file itself, with its own message.
  fs::remove(a.path);
  EXPECT_EQ(resolve_job_asset(*t->studio, a.id).error().text(), "作品文件所在磁盘不可访问");

  // A second collection of the same entry reuses the archived file.
  json::Value entry = json::Value::parse(testing::read_file(job_folder(*t->studio, second) / "history.json"));
  // The second job serves here because the first one's file has just been deleted. Equal outputs
  // mean the same ids, paths and hashes, with no second copy listed.
  Job again = job(second);
  auto before = again.outputs;
  ASSERT_TRUE(collect_job_outputs(*t->studio, again, entry).ok());
  EXPECT_EQ(job(second).outputs, before);
}

TEST_F(JobRun, NodeIdsWithColonsStillArchive) {
  open();
  std::string graph = kTextToImage;
  // Swaps the three characters of the quoted id for a longer one. If the fake's graph text ever
  // changes, find returns npos and replace throws, so the test cannot pass on an unedited graph.
  graph.replace(graph.find("\"9\": {\"class_type\": \"SaveImage\""), 3, "\"12:3\"");
  std::string id = queue(workflow_of(graph.c_str()));
  run(id);
  Job j = job(id);
  ASSERT_EQ(j.status, "succeeded") << j.message;
  // The colon of node id 12:3 becomes an underscore, which keeps the name usable on file systems
  // that forbid colons.
  EXPECT_TRUE(j.outputs[0].name.starts_with(id + "-12_3_"));
}

// A short audio chain: one second of latent audio is decoded with the checkpoint's third output,
// its VAE, and saved.
constexpr const char* kTextToSpeech = R"({
  "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "tiny.safetensors"}},
  "2": {"class_type": "EmptyLatentAudio", "inputs": {"seconds": 1.0}},
  "3": {"class_type": "VAEDecodeAudio", "inputs": {"samples": ["2", 0], "vae": ["1", 2]}},
  "9": {"class_type": "SaveAudio", "inputs": {"audio": ["3", 0], "filename_prefix": "x"}}})";

TEST_F(JobRun, AudioResultsArchiveAndConversionNeedsTheOriginalFlac) {
  open();
  std::string id = queue(workflow_of(kTextToSpeech));
  run(id);
  ASSERT_EQ(job(id).status, "succeeded") << job(id).message;
  EXPECT_EQ(job(id).outputs.at(0).kind, "audio");
  EXPECT_FALSE(job(id).outputs[0].audio.has_value()) << "only converted audio carries facts";

  // The same graph, now with a request for MP3. The prompt itself finishes and only the conversion
  // afterwards is refused, so the job ends as archive_failed and not as failed.
  RunInputs mp3;
  mp3.audio_format = AudioFormat::mp3;
  id = queue(workflow_of(kTextToSpeech), mp3);
  run(id);
  EXPECT_EQ(job(id).status, "archive_failed");
  EXPECT_EQ(job(id).message, "推理已结束，归档待恢复：转换音频需要工作流原始 FLAC");
}

TEST_F(JobRun, ANodeFailureFailsTheJobWithItsCode) {
  struct Case {
    const char* exception;
    const char* code;
  };
  open();
  // The code depends on the exception's name: the qualified torch name counts as out of memory,
  // while the lower-case spelling falls back to the general failure.
  for (Case c : {Case{"RuntimeError", "INFERENCE_FAILED"},
                 Case{"torch.cuda.OutOfMemoryError", "INFERENCE_OUT_OF_MEMORY"},
                 Case{"outofmemoryerror", "INFERENCE_FAILED"}}) {
    settings({{"fail_node", "KSampler"}, {"fail_exception", c.exception}});
    std::string id = queue(workflow_of(kTextToImage));
    run(id);
    Job j = job(id);
    EXPECT_EQ(j.status, "failed") << c.exception;
    EXPECT_EQ(j.failure_code, c.code);
    // After the fixed prefix the message carries the server's own event list as JSON, which begins
    // with execution_start.
    EXPECT_TRUE(j.message.starts_with("本地执行失败：[[\"execution_start\"")) << j.message;
    EXPECT_TRUE(j.outputs.empty());
  }
}

// The disk fills while ComfyUI saves: its save fails, and so does the first
// write of the job's end. The job still ends failed with ComfyUI's cause
// (shown as not yet stored), the queue goes on, and the end is stored once
// there is room again.
TEST_F(JobRun, AFullDiskDuringTheSaveFailsTheJobWithItsCauseAndTheQueueGoesOn) {
  // A real mount is needed to run out of space without touching the machine's own disk; where none
  // can be made the test is skipped.
  testkit::SmallDisk disk("24m");
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  // The save waits a moment, so the disk is full by the time it writes.
  open({{"node_seconds", {{"SaveImage", 1.5}}}});
  // The data folder moves onto the small disk, the studio with it.
  t->studio.reset();
  // The studio has been closed by now, so no open store is copied halfway or goes on writing to
  // the old place.
  const fs::path small = disk.point / "studio";
  fs::copy(t->dir(), small, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(t->dir());
  // The old path becomes a link to the small disk. Paths that were handed out before, such as
  // those the fake server uses, therefore still resolve and now write there.
  fs::create_directory_symlink(small, t->dir());
  t->studio = std::make_unique<Studio>(StudioStore::open(t->dir()).value(), t->services);
  // run() needs no switch, but next_runnable_job below returns nothing for ordinary jobs while
  // this is false.
  t->studio->studio_in_use = true;

  const std::string first = queue(workflow_of(kTextToImage));
  const std::string second = queue(workflow_of(kTextToImage));
  std::thread running([&] { run(first); });
  // The disk may fill only after the running state has been stored. Filled earlier, it would
  // refuse the writes that lead up to the submission.
  ASSERT_TRUE(fakes::wait_until([&] { return job(first).status == "running"; }, 60s)) << job(first).message;
  testkit::fill_disk(disk.point / "filler");
  running.join();

  // ComfyUI's own words, as its history gives them.
  const json::Value shown_first = shown(first);
  EXPECT_EQ(shown_first["status"], "failed") << shown_first.dump();
  const std::string message = shown_first["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("本地执行失败：")) << message;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  EXPECT_NE(message.find(std::string("结果尚未保存：") + kTextDiskFull), std::string::npos) << message;
  // The store must still hold the old state, otherwise the end was written normally and the checks
  // above prove nothing about an unstored one.
  EXPECT_EQ(job(first).status, "running") << "the disk took the end after all; the case shows nothing";
  // next_runnable_job gives nothing while a row reads as running. Getting the second job shows
  // that the unstored end already counts for the queue, although the record on disk still says
  // running.
  auto next = next_runnable_job(*t->studio);
  ASSERT_TRUE(next.ok()) << next.error().chain();
  EXPECT_EQ(next->value_or(""), second) << "the queue waits behind the failed job";

  fs::remove(disk.point / "filler");
  // The runner makes this same call at the start of each pass, before it looks for the next job.
  store_unstored_job_ends(*t->studio);
  const Job stored = job(first);
  EXPECT_EQ(stored.status, "failed");
  EXPECT_EQ(stored.failure_code, "INFERENCE_FAILED");
  EXPECT_TRUE(stored.message.starts_with("本地执行失败：")) << stored.message;
  EXPECT_NE(stored.message.find("No space left on device"), std::string::npos) << stored.message;
  // The note about the missing save belongs to the view alone. It must not end up in the stored
  // message, where it would no longer be true.
  EXPECT_EQ(stored.message.find("结果尚未保存"), std::string::npos) << stored.message;
  EXPECT_EQ(shown(first)["message"], stored.message);
  EXPECT_TRUE(t->studio->unstored_job_ends.empty());
}

TEST_F(JobRun, RefusedOrUnknownGraphsFailBeforeAnythingRuns) {
  open();
  // Both names are 16 characters long, so only the checkpoint's file name changes and the graph
  // stays valid JSON.
  std::string missing = kTextToImage;
  missing.replace(missing.find("tiny.safetensors"), 16, "none.safetensors");
  std::string id = queue(workflow_of(missing.c_str()));
  run(id);
  EXPECT_EQ(job(id).status, "failed");
  EXPECT_TRUE(job(id).message.starts_with("工作流校验未通过：")) << job(id).message;

  std::string unknown = kTextToImage;
  // Renames the class of one node and leaves its links alone, so the missing class is what gets
  // reported.
  unknown.replace(unknown.find("VAEDecode"), 9, "NoSuchNode");
  id = queue(workflow_of(unknown.c_str()));
  run(id);
  EXPECT_EQ(job(id).status, "failed");
  EXPECT_EQ(job(id).message, "当前环境缺少节点 NoSuchNode");
  EXPECT_TRUE(job(id).remote_id.empty()) << "nothing was submitted";
  // Covers both jobs: neither the missing checkpoint nor the unknown class left a prompt in the
  // server's history.
  EXPECT_TRUE(fake_history().empty());
}

TEST_F(JobRun, ACancelInterruptsTheRunningPrompt) {
  // With stall set, the prompt does not finish by itself, so the cancel is what ends it.
  open({{"stall", true}});
  std::string id = queue(workflow_of(kTextToImage));
  std::thread runner([&] { run(id); });
  // The cancel has to meet a submitted prompt. Set any earlier, it would end the job before
  // submission, with another message and no interrupt.
  ASSERT_TRUE(fakes::wait_until([&] { return job(id).status == "running"; }, 30s)) << job(id).message;
  // Only the flag in the stored record changes. The thread in run() finds it at a later poll and
  // deals with ComfyUI itself.
  ASSERT_TRUE(update_job(*t->studio, id, [](Job& j) { j.cancel_requested = true; }).ok());
  runner.join();
  Job j = job(id);
  EXPECT_EQ(j.status, "canceled");
  EXPECT_EQ(j.message, "已确认取消");
  EXPECT_TRUE(j.finished_at.has_value());
}

TEST_F(JobRun, ACancelWhileQueuedInComfyUIWithdrawsThePrompt) {
  open({{"stall", true}});
  // The server is started ahead of the job because the other client's prompt has to be in place
  // before ours arrives.
  ASSERT_TRUE(start_comfyui(*t->studio, false).ok());
  // Another client's prompt holds the server, so ours waits in its queue.
  http::Request other;
  other.method = "POST";
  other.url = t->running()->base_url + "/prompt";
  other.body = json::Value{{"prompt", json::Value::parse(kTextToImage)}, {"client_id", "other"}}.dump();
  ASSERT_EQ(t->client.send(other)->status, 200);
  std::string id = queue(workflow_of(kTextToImage));
  std::thread runner([&] { run(id); });
  // Running also covers a prompt that waits in ComfyUI's own queue: the other one is still
  // stalling, so ours has not begun.
  ASSERT_TRUE(fakes::wait_until([&] { return job(id).status == "running"; }, 30s)) << job(id).message;
  ASSERT_TRUE(update_job(*t->studio, id, [](Job& j) { j.cancel_requested = true; }).ok());
  runner.join();
  EXPECT_EQ(job(id).status, "canceled");
  // The message tells the two cancels apart. A waiting prompt is taken out of the queue, while a
  // started one has to be interrupted.
  EXPECT_EQ(job(id).message, "已从 ComfyUI 队列撤回");
  // Interrupts the other client's stalled prompt, which would otherwise go on holding the server.
  http::Request stop;
  stop.method = "POST";
  stop.url = t->running()->base_url + "/interrupt";
  EXPECT_TRUE(t->client.send(stop).ok());
}

TEST_F(JobRun, ACancelBeforeSubmissionPostsNothing) {
  open();
  std::string id = queue(workflow_of(kTextToImage));
  // The flag is set while the record is still queued, so execution meets it before it has posted
  // anything.
  ASSERT_TRUE(update_job(*t->studio, id, [](Job& j) { j.cancel_requested = true; }).ok());
  run(id);
  EXPECT_EQ(job(id).status, "canceled");
  EXPECT_EQ(job(id).message, "在提交前已取消");
  EXPECT_TRUE(fake_history().empty());
}

TEST_F(JobRun, ARestartMidJobLeavesItUncertainAndNeverResubmits) {
  // The one-second run leaves time for the server to go down while the prompt is in progress,
  // after it was accepted.
  open({{"restart_during_run", true}, {"run_seconds", 1.0}});
  std::string id = queue(workflow_of(kTextToImage));
  run(id);
  Job j = job(id);
  EXPECT_EQ(j.status, "uncertain") << j.message;
  EXPECT_EQ(j.message, "回执未确认。请核对原任务，避免重复执行");
  // Uncertain is not an end: nobody knows whether the prompt ran, so no finish time is recorded.
  EXPECT_FALSE(j.finished_at.has_value());
  // The restarted server knows nothing of it, and nothing was posted again.
  std::string base = t->running()->base_url;
  // The server may still be coming back up. Without this wait the reads below could fail for lack
  // of a listener.
  ASSERT_TRUE(fakes::wait_until([&] { auto r = t->client.get(base + "/system_stats"); return r.ok() && r->status == 200; }, 20s));
  EXPECT_TRUE(fake_history().empty());
  json::Value queue_now = t->get("/queue");
  // A prompt that had been posted again would show up in the history, among the pending or as
  // running, so all three have to be empty.
  EXPECT_TRUE(queue_now["queue_pending"].empty() && queue_now["queue_running"].empty());

  // The next job runs on the restarted server as usual.
  std::string next = queue(workflow_of(kTextToImage));
  run(next);
  EXPECT_EQ(job(next).status, "succeeded") << job(next).message;
}

TEST_F(JobRun, DroppedOrGarbledAnswersAfterSubmissionLeaveTheJobUncertain) {
  struct Case {
    json::Value settings;
    const char* why;
  };
  open();
  // In each case the server may well have taken the prompt, but the studio cannot learn its fate.
  // Calling that a failure would invite a second run of work already done.
  for (const Case& c : {Case{{{"drop_paths", {"/history"}}}, "history connections dropped"},
                        Case{{{"garbage_paths", {"/history"}}}, "history answers not JSON"},
                        Case{{{"garbage_paths", {"/prompt"}}}, "prompt answer not JSON"},
                        Case{{{"omit_prompt_id", true}}, "no prompt id"}}) {
    settings(c.settings);
    std::string id = queue(workflow_of(kTextToImage));
    run(id);
    EXPECT_EQ(job(id).status, "uncertain") << c.why << ": " << job(id).message;
    // The id is there even when the answer to the prompt is garbled or lacks one, so it cannot
    // come from that answer. It is what lets the job be matched with the server's history later.
    EXPECT_FALSE(job(id).remote_id.empty()) << c.why;
  }
}

// The text-to-image graph with a sampler of `steps` steps and, optionally,
// one more node of class `extra`.
std::string graph_with(int steps, const std::string& extra = "") {
  json::Value g = json::Value::parse(kTextToImage);
  g["5"]["inputs"]["steps"] = steps;
  // The added node has no inputs; it is there for its class name, which the check against the
  // server's node list has to find.
  if (!extra.empty()) g["7"] = {{"class_type", extra}, {"inputs", json::Value::object()}};
  return g.dump();
}

// How many requests of `what` ("GET /object_info") the stand-in logged.
int logged(const fs::path& root, const std::string& what) {
  std::ifstream in(root / "requests.log");
  int n = 0;
  // The whole line has to match, so the same path with a query would not count. A log that does
  // not exist gives 0, and the fake's request_log setting has to be on for a count to mean
  // anything.
  for (std::string line; std::getline(in, line);) n += line == what;
  return n;
}

TEST_F(JobRun, AJobSettlesFromTheSocketWithoutWaitingForAHistoryRead) {
  open();
  // ComfyUI is started before the clock, so the limit below measures the job and not the server's
  // start.
  ASSERT_TRUE(start_comfyui(*t->studio, false).ok());
  // History reads far apart: only the socket can end the job in time.
  job_timings().poll = 20s;
  job_timings().followed_poll = 20s;
  std::string id = queue(workflow_of(kTextToImage));
  auto t0 = std::chrono::steady_clock::now();
  run(id);
  EXPECT_EQ(job(id).status, "succeeded") << job(id).message;
  // The limit lies far below the 20 s between history reads, so a job that had to wait for the
  // next read would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(JobRun, ARunningJobShowsComfysProgressInItsViewAndMessage) {
  // Two seconds spread over 8 steps make about 250 ms a step. That is wider than the 100 ms
  // spacing of reports, so separate steps reach the view.
  open({{"node_seconds", {{"KSampler", 2.0}}}});
  job_timings().progress_spacing = 100ms;
  std::string id = queue(workflow_of(graph_with(8).c_str()));
  std::thread runner([&] { run(id); });
  // A set, because the loop samples every 20 ms and sees the same step many times.
  std::set<std::uint64_t> steps;
  json::Value sampling;
  // An EXPECT, so that a timeout still reaches the join below; leaving with the thread joinable
  // would end the whole process.
  EXPECT_TRUE(fakes::wait_until(
      [&] {
        json::Value j = shown(id);
        if (j.is_object() && j.contains("progress") && j["progress"].value("node", "") == "5") {
          steps.insert(j["progress"]["current"].get<std::uint64_t>());
          sampling = j;
        }
        std::this_thread::sleep_for(20ms);
        // Stops at a final status too. A job that ended early then fails on the count of steps at
        // once instead of after 30 s.
        return steps.size() >= 3 || (j.is_object() && is_final_status(j.value("status", "")));
      },
      30s));
  runner.join();
  ASSERT_GE(steps.size(), 3u) << "the figure moves while the sampler reports steps";
  EXPECT_EQ(sampling["status"], "running");
  EXPECT_EQ(sampling["progress"]["stage"], "采样推理中");
  EXPECT_EQ(sampling["progress"]["total"], 8);
  EXPECT_EQ(sampling["progress"]["total_nodes"], 7) << "the graph's nodes, not those reported so far";
  const std::string current = std::to_string(sampling["progress"]["current"].get<int>());
  // When the sampler runs, the loader, two prompts and the latent are done, which gives 4 of 7. At
  // the third step the text would read 3/8 and still 4/7.
  EXPECT_EQ(sampling["message"], "ComfyUI 正在执行：采样推理中 " + current + "/8（已完成节点 4/7）");

  json::Value done = shown(id);
  EXPECT_EQ(done["status"], "succeeded");
  EXPECT_FALSE(done.contains("progress")) << "no report outlives the run";
  EXPECT_EQ(done["message"], "本地生成完成");
  // The live report is kept in the studio and not only in the view, and it has to be dropped there
  // too when the job ends.
  EXPECT_FALSE(t->studio->job_progress.of(id));
}

// The page's figure of a report: finished nodes and the running node's share
// of its steps, over the nodes that run.
double figure_of(const json::Value& progress) {
  // With 4 of 7 nodes done and step 2 of 8 the figure is (4 + 0.25) / 7, about 0.61. A node that
  // reports no steps adds nothing until it completes, and the test on total avoids a division by
  // zero.
  double steps = progress.value("total", 0) > 0 ? progress.value("current", 0.0) / progress.value("total", 1.0) : 0;
  return (progress.value("completed_nodes", 0) + steps) / progress.value("total_nodes", 1);
}

TEST_F(JobRun, TheNodeCountOfARunIsItsGraphLessWhatComfyUIServesFromCache) {
  // The delays stretch the nodes so that sampling every 10 ms catches several reports, even in the
  // run where most nodes are cached.
  open({{"cache_nodes", true}, {"node_seconds", {{"KSampler", 1.0}, {"VAEDecode", 0.3}, {"EmptyLatentImage", 0.3}}}});
  job_timings().progress_spacing = 50ms;
  // The second run changes only the sampler's seed: the loader, the prompts
  // and the latent come from ComfyUI's cache.
  json::Value again = json::Value::parse(graph_with(4));
  again["5"]["inputs"]["seed"] = 2;
  // The order matters: the first graph fills the server's cache, which the second one then draws
  // on.
  for (const std::string& graph : {graph_with(4), again.dump()}) {
    SCOPED_TRACE(graph);
    std::string id = queue(workflow_of(graph.c_str()));
    std::thread runner([&] { run(id); });
    std::vector<json::Value> reports;
    EXPECT_TRUE(fakes::wait_until(
        [&] {
          json::Value j = shown(id);
          if (j.is_object() && j.contains("progress")) reports.push_back(j["progress"]);
          std::this_thread::sleep_for(10ms);
          return j.is_object() && is_final_status(j.value("status", ""));
        },
        30s));
    runner.join();
    ASSERT_EQ(job(id).status, "succeeded") << job(id).message;
    ASSERT_GE(reports.size(), 3u);
    // Of the 7 nodes the second run finds 4 in the cache and executes 3: the sampler, the decoder
    // and the save.
    const int run_nodes = graph == again.dump() ? 3 : 7;
    double last = 0;
    for (const json::Value& p : reports) {
      // Checked on the first report as well, so the total may not start at 7 and shrink once the
      // cached nodes become known.
      EXPECT_EQ(p.value("total_nodes", 0), run_nodes) << p.dump();
      // The bar must not move backwards, neither when a node completes nor when its steps give way
      // to the next node's.
      EXPECT_GE(figure_of(p), last) << p.dump();
      last = figure_of(p);
    }
  }
}

TEST_F(JobRun, AJobBeingCancelledShowsNoFigureNorARunningStage) {
  // Four seconds of sampling outlast the 3 s poll, so reports keep arriving while the cancel is
  // waiting to be sent.
  open({{"node_seconds", {{"KSampler", 4.0}}}});
  job_timings().progress_spacing = 50ms;
  // The runner sends the cancel at its next pass, 3 s into the run;
  // ComfyUI's reports go on until then.
  job_timings().poll = 3s;
  std::string id = queue(workflow_of(graph_with(12).c_str()));
  std::thread runner([&] { run(id); });
  // Waits for a visible figure first. Otherwise its absence later could just mean that no report
  // had come yet.
  ASSERT_TRUE(fakes::wait_until([&] { json::Value j = shown(id); return j.is_object() && j.contains("progress"); }, 30s));
  ASSERT_TRUE(cancel_job(*t->studio, id).ok());
  int samples = 0;
  EXPECT_TRUE(fakes::wait_until(
      [&] {
        json::Value j = shown(id);
        if (!j.is_object() || is_final_status(j.value("status", ""))) return true;
        ++samples;
        // New reports from the server must not bring the figure back once the cancel has been
        // asked for.
        EXPECT_FALSE(j.contains("progress")) << j.dump();
        EXPECT_EQ(j["message"], "正在确认取消");
        std::this_thread::sleep_for(20ms);
        return false;
      },
      30s));
  runner.join();
  // Guards against an empty pass: if the job ended at once, the loop would have checked nothing.
  EXPECT_GE(samples, 5);
  EXPECT_EQ(job(id).status, "canceled");
}

// A power cut may lose an unflushed write; restart recovery must then make
// of the flushed record before it what it makes of the lost one.
TEST_F(JobRun, OnlyStatesRecoveryCannotTellApartAreWrittenWithoutAFlush) {
  open({{"node_seconds", {{"KSampler", 1.0}}}});
  job_timings().progress_spacing = 100ms;
  struct Written {
    std::string text;
    int level;
  };
  std::mutex mu;
  std::vector<Written> commits;
  // Set before the job is queued, so the first commit seen is the flushed queued record. The
  // comparison at the end relies on that: each unflushed record needs a flushed one before it.
  t->store().observe_commits([&](std::string_view kind, std::string_view, std::string_view data, int level) {
    std::lock_guard lock(mu);
    if (kind == "job") commits.push_back({std::string(data), level});
  });
  std::string id = queue(workflow_of(graph_with(8).c_str()));
  run(id);
  // The observer refers to locals of this test and must be gone before they are. It also keeps
  // later commits out of the list.
  t->store().observe_commits(nullptr);
  ASSERT_EQ(job(id).status, "succeeded") << job(id).message;

  std::vector<std::string> statuses;
  int progress = 0;
  for (const Written& c : commits) {
    Job j = read_job(c.text).value();
    statuses.push_back(j.status);
    // The engine's autostart message and everything while running.
    const bool in_between =
        j.status == "running" || (j.status == "preparing" && j.message.starts_with("正在自动启动 ComfyUI"));
    // Level 1 is the write without a flush and level 2 the flushed one. Losing the latest progress
    // is acceptable; losing the fact of a submission is not.
    EXPECT_EQ(c.level, in_between ? 1 : 2) << j.status << ": " << j.message;
    if (j.status == "running" && j.message != kJobRunningText) ++progress;
  }
  // Joins neighbouring repeats, so many progress writes count as one running entry. Only the first
  // four and the last are compared, which leaves room for states between running and the end.
  statuses.erase(std::unique(statuses.begin(), statuses.end()), statuses.end());
  ASSERT_GE(statuses.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 4),
            (std::vector<std::string>{"queued", "preparing", "submitting", "running"}));
  EXPECT_EQ(statuses.back(), "succeeded");
  EXPECT_GE(progress, 1) << "the sampler's reports were written";

  // Each record as a restarted studio leaves it.
  int store_no = 0;
  auto recovered = [&](const std::string& text) {
    // Each record gets a store of its own, numbered, so one recovery cannot affect the next. The
    // plain store holds nothing but this one job.
    auto store = StudioStore::open_plain(t->scratch / ("recovered-" + std::to_string(store_no++))).value();
    EXPECT_TRUE(store->put_text("job", id, text).ok());
    EXPECT_TRUE(recover_jobs(*store).ok());
    return read_job(store->get("job", id).value().value()).value();
  };
  std::string flushed;
  for (const Written& c : commits) {
    if (c.level == 2) {
      flushed = c.text;
    } else {
      // For example, a running record with progress text is compared with the submitting record
      // flushed before it. After recovery both have to give the same job, or a power cut could
      // change the outcome.
      EXPECT_EQ(recovered(c.text), recovered(flushed)) << c.text;
    }
  }
}

TEST_F(JobRun, TheHistoryEndsTheJobWhenTheSocketIsRefusedOrDrops) {
  struct Case {
    json::Value settings;
    const char* why;
  };
  open();
  // This is the interval between history reads while the socket is followed. If losing the socket
  // went unnoticed, the job would wait up to 60 s and break the 15 s limit below.
  job_timings().followed_poll = 60s;
  for (const Case& c : {Case{{{"drop_paths", {"/ws"}}}, "socket refused"},
                        Case{{{"drop_socket_after", 3}, {"run_seconds", 0.5}}, "socket dropped mid-job"}}) {
    settings(c.settings);
    std::string id = queue(workflow_of(kTextToImage));
    auto t0 = std::chrono::steady_clock::now();
    run(id);
    EXPECT_EQ(job(id).status, "succeeded") << c.why << ": " << job(id).message;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << c.why;
  }
}

TEST_F(JobRun, TheNodeListIsReadOncePerEngineStartAndAgainForAMissingClass) {
  open({{"request_log", true}});
  // The first job starts ComfyUI and reads the node list; the second has to make do with the list
  // kept from it.
  for (int i = 0; i < 2; ++i) {
    std::string id = queue(workflow_of(kTextToImage));
    run(id);
    EXPECT_EQ(job(id).status, "succeeded") << job(id).message;
  }
  EXPECT_EQ(logged(t->root, "GET /object_info"), 1) << "two jobs, one read";

  // A node pack the running engine loaded since: found on a second read.
  settings({{"request_log", true}, {"node_classes", {"LatePackNode"}}});
  // The kept list lacks this class, so the job reads the list again before it refuses anything,
  // and finds the class there.
  std::string late = queue(workflow_of(graph_with(1, "LatePackNode").c_str()));
  run(late);
  EXPECT_EQ(job(late).status, "succeeded") << job(late).message;
  EXPECT_EQ(logged(t->root, "GET /object_info"), 2);

  std::string absent = queue(workflow_of(graph_with(1, "NoSuchPackNode").c_str()));
  run(absent);
  EXPECT_EQ(job(absent).status, "failed");
  EXPECT_EQ(job(absent).message, "当前环境缺少节点 NoSuchPackNode");
  // The counts add up over the test: one read for the first two jobs, one for the late class and
  // one for the absent class.
  EXPECT_EQ(logged(t->root, "GET /object_info"), 3) << "read once more, then refused";
}

// The image goes from its loader straight to the save node, so no checkpoint is involved. The
// default file name marks an empty slot.
constexpr const char* kImageToImage = R"({
  "4": {"class_type": "LoadImage", "inputs": {"image": "Empty-Slot.PNG"}},
  "9": {"class_type": "SaveImage", "inputs": {"images": ["4", 0], "filename_prefix": "x"}}})";

TEST_F(JobRun, InputsAreStagedIntoComfyUIsInputFolder) {
  open();
  // The input folder belongs to the running server, so its path is known only after the start.
  ASSERT_TRUE(start_comfyui(*t->studio, false).ok());
  const fs::path input = t->running()->base_dir / "input";

  // A request file copied into the job folder at enqueue reaches the graph.
  std::string id = queue(workflow_of(kImageToImage));
  const fs::path ref = job_folder(*t->studio, id) / "ref.png";
  testing::write_file(ref, "png bytes");
  // The override is keyed by node id and input name and holds a full path. Staging has to copy the
  // file and hand the graph a name relative to ComfyUI's input folder.
  ASSERT_TRUE(update_job(*t->studio, id, [&](Job& j) { j.request.overrides["4.image"] = ref.string(); }).ok());
  run(id);
  ASSERT_EQ(job(id).status, "succeeded") << job(id).message;
  auto receipt = json::Value::parse(testing::read_file(job_folder(*t->studio, id) / "execution.json"));
  EXPECT_EQ(receipt["prompt"]["4"]["inputs"]["image"], id + "/ref.png");
  EXPECT_EQ(testing::read_file(input / id / "ref.png"), "png bytes");
  EXPECT_EQ(job(id).request.overrides["4.image"], ref.string()) << "the stored request stays as queued";

  Job j = job(id);
  // Staging compares the job's base address with the server now running, so it is set here; the
  // copy with another address further down is refused.
  j.base = t->running()->base_url;
  EXPECT_EQ(*stage_job_file(*t->studio, j, ref.string()), id + "/ref.png") << "staging again replaces";
  const fs::path outside = t->scratch / "outside.png";
  testing::write_file(outside, "x");
  // By its path alone the link lies inside the job folder, yet its target does not. Refusing it
  // shows that links are resolved before the check.
  fs::create_symlink(outside, job_folder(*t->studio, id) / "link.png");
  for (const fs::path& p : {outside, job_folder(*t->studio, id) / "link.png"})
    EXPECT_EQ(stage_job_file(*t->studio, j, p.string()).error().text(), "输入文件不属于当前任务") << p;
  Job moved = j;
  moved.base = "http://127.0.0.1:1";
  EXPECT_EQ(stage_job_file(*t->studio, moved, ref.string()).error().text(), "引擎实例变化");

  // Workflow defaults: a source-folder file, else an empty slot's placeholder.
  const fs::path source = t->scratch / "wf-source";
  testing::write_file(source / "inputs" / "face.png", "face");
  // This record, stored under the workflow's id, tells staging in which folder to look for the
  // files that a workflow names as defaults.
  ASSERT_TRUE(t->store().put_text("workflow-source", j.workflow.id, write_text_record(source.string())).ok());
  // No staged name means that the call succeeds but leaves the override unset, so the graph keeps
  // its own default.
  struct Case {
    const char* kind;
    const char* value;
    std::optional<std::string> staged;
  };
  // Both spellings of face.png lead to the same source file, but a path that climbs out with two
  // dots is not taken. Empty-slot names match in either case, with hyphens or underscores and
  // after other text, and only for images.
  for (const Case& c : {Case{"image", "face.png", id + "/face.png"}, Case{"image", "inputs/face.png", id + "/face.png"},
                        Case{"image", "../inputs/face.png", std::nullopt},
                        Case{"image", "slots/Empty-Slot.PNG", id + "/Empty-Slot.PNG"},
                        Case{"image", "a_empty_slot.png", id + "/a_empty_slot.png"},
                        Case{"video", "empty-slot.png", std::nullopt}}) {
    RunInputs r;
    Field field{"4.image", "4", "image", c.kind, c.value};
    ASSERT_TRUE(stage_job_input(*t->studio, j, field, r).ok()) << c.value;
    if (c.staged) {
      EXPECT_EQ(r.overrides["4.image"], *c.staged) << c.value;
    } else {
      EXPECT_TRUE(r.overrides.empty()) << c.value;
    }
  }
  // The test never writes a file of this name to the source folder, so what lies here is the
  // placeholder that staging supplied.
  EXPECT_EQ(fs::file_size(input / id / "Empty-Slot.PNG"), 69u);
}

}  // namespace
}  // namespace tessarix::studio
