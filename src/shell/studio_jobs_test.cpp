// Studio jobs through the real `studio` command on the fake ComfyUI: from
// the queue to result files, cancelling at each stage, and a program killed
// while its jobs are queued, running and being collected.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <map>
#include <set>

#include "core/http/client.h"
#include "core/util/sha256.h"
#include "platform/machine/machine.h"
#include "studio-core/jobs/job_runner.h"
#include "platform/process/process.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/jobs/job_control.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/workflows/api_graph.h"
#include "tests/desktop_doubles/studio_desktop_fixture.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/processes.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop {
namespace {
using testing::Desktop;
using testing::reply_of;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A data folder whose studio runs the fake ComfyUI and holds one
// text-to-image workflow; shared by the in-process desktop and the child
// program that the kill tests end.
struct StudioData {
  testkit::TempDir dir;
  fs::path root;

  explicit StudioData(const json::Value& settings = json::Value::object()) {
    root = fakes::lay_out_fake_comfyui(dir / "ComfyUI", settings);
    auto store = studio::StudioStore::open(dir / "studio").value();
    testing::use_fake_comfyui(*store, root);
    studio::Workflow w;
    w.id = "local-t2i";
    w.name = "文生图";
    w.revision = "r1";
    w.graph = studio::deserialize_api_graph(json::Value::parse(fakes::kFakeTextToImageGraph)).value();
    w.graph["8"] = studio::Node{"LoadImage", {{"image", "in.png"}}};  // the job brings its own picture
    EXPECT_TRUE(studio::put_record(*store, "workflow", w.id, w, studio::write_workflow).ok());
    auto roots = studio::load_roots(*store).value();
    std::ofstream(make_parent(roots.models / "views" / "comfyui" / "checkpoints" / "tiny.safetensors")) << "w";
    std::ofstream(make_parent(dir / "in" / "cat.png")) << "not really a picture";
  }
  static fs::path make_parent(const fs::path& p) {
    fs::create_directories(p.parent_path());
    return p;
  }
  void settings(const json::Value& s) { std::ofstream(root / "fake-settings.json") << s.dump(); }
  json::Value inputs() const { return {{"prompt", "a cat"}, {"overrides", {{"8.image", (dir / "in" / "cat.png").string()}}}}; }
};

struct Jobs : ::testing::Test {
  studio::JobTimings saved = studio::job_timings();
  Jobs() {
    studio::comfy_launch_settings().preferred_port = 0;
    studio::job_timings().poll = 40ms;
    studio::job_timings().idle = 20ms;
  }
  ~Jobs() override { studio::job_timings() = saved; }
};

studio::Job job_of(Desktop& d, const std::string& id) {
  return studio::load_job(*d.host->opened(), id).value();
}

bool wait_status(Desktop& d, const std::string& id, std::initializer_list<const char*> wanted,
                 std::chrono::milliseconds limit = 60s) {
  return fakes::wait_until([&] {
    std::string s = job_of(d, id).status;
    for (const char* w : wanted)
      if (s == w) return true;
    return false;
  }, limit);
}

TEST_F(Jobs, TextToImageFromTheQueueToItsResultFiles) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  StudioData data;
  Desktop d(data.dir.path());
  json::Value queued = reply_of(d.studio("queue", {{"id", "local-t2i"}, {"inputs", data.inputs()}}));
  ASSERT_EQ(queued["status"], "queued");
  std::string id = queued["id"];
  ASSERT_TRUE(wait_status(d, id, {"succeeded", "failed", "uncertain", "archive_failed"})) << job_of(d, id).message;
  studio::Job done = job_of(d, id);
  ASSERT_EQ(done.status, "succeeded") << done.message;
  ASSERT_EQ(done.outputs.size(), 1u);
  const studio::Asset& a = done.outputs[0];
  EXPECT_EQ(util::sha256_file(a.path)->hex, a.sha);

  // The snapshot lists it; the asset resolves; an export keeps the extension.
  json::Value snap = reply_of(d.studio("snapshot"));
  ASSERT_EQ(snap["jobs"].size(), 1u);
  EXPECT_EQ(snap["jobs"][0]["status"], "succeeded");
  EXPECT_TRUE(snap.contains("local_api"));
  json::Value asset = reply_of(d.studio("asset", {{"id", a.id}}));
  EXPECT_EQ(asset["sha"], a.sha);
  EXPECT_EQ(d.studio("asset", {{"id", id + ":5"}}), "找不到作品");
  fs::path target = data.dir / "export" / "cat.png";
  fs::create_directories(target.parent_path());
  EXPECT_EQ(d.studio("export_asset", {{"id", a.id}, {"path", target.string()}}), "ok: {}");
  EXPECT_EQ(util::sha256_file(target)->hex, a.sha);
  // The save dialog asked before this replaces another picture of that name.
  { std::ofstream(target, std::ios::trunc) << "an older picture"; }
  EXPECT_EQ(d.studio("export_asset", {{"id", a.id}, {"path", target.string()}}), "ok: {}");
  EXPECT_EQ(util::sha256_file(target)->hex, a.sha);
  EXPECT_EQ(d.studio("export_asset", {{"id", a.id}, {"path", (data.dir / "export" / "cat.PNG").string()}}),
            "导出时请保留作品文件扩展名");
  // The system would cut the name at the NUL and write "x"; the text is
  // refused before it becomes a path.
  const std::string folder = (data.dir / "export").string();
  for (const auto& [path, said] : {std::pair{folder + std::string("/x\0.png", 7), "U+0000"},
                                   {folder + "/x\n.png", "U+000A"}, {folder + "/x\u0085.png", "U+0085"}}) {
    EXPECT_EQ(d.studio("export_asset", {{"id", a.id}, {"path", path}}),
              "路径中含有控制字符 " + std::string(said) + "，无法使用");
  }
  EXPECT_FALSE(fs::exists(data.dir / "export" / "x"));
  // A folder that takes no files is not a full disk.
  EXPECT_EQ(d.studio("export_asset", {{"id", a.id}, {"path", "/proc/chaos.png"}}),
            "目标文件夹无法写入文件: No such file or directory: /proc");
  d.host->shutdown();
}

TEST_F(Jobs, CancelWhileStartingWhileQueuedAndWhileRunning) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  // ComfyUI takes its time to start, so the first job is still preparing
  // (the engine coming up, its inputs not yet uploaded) when it is cancelled.
  StudioData data(json::Value{{"startup_seconds", 1.5}, {"run_seconds", 30}});
  Desktop d(data.dir.path());
  std::string early = reply_of(d.studio("queue", {{"id", "local-t2i"}, {"inputs", data.inputs()}}))["id"];
  std::string running = reply_of(d.studio("queue", {{"id", "local-t2i"}, {"inputs", data.inputs()}}))["id"];
  std::string waiting = reply_of(d.studio("queue", {{"id", "local-t2i"}, {"inputs", data.inputs()}}))["id"];
  ASSERT_TRUE(wait_status(d, early, {"preparing"}, 10s));
  EXPECT_EQ(d.studio("cancel", {{"id", early}}), "ok: {}");
  ASSERT_TRUE(wait_status(d, early, {"canceled"}));
  EXPECT_EQ(job_of(d, early).message, "在提交前已取消");
  EXPECT_TRUE(job_of(d, early).remote_id.empty() || job_of(d, early).status == "canceled");

  ASSERT_TRUE(wait_status(d, running, {"running"}));
  EXPECT_EQ(d.studio("cancel", {{"id", waiting}}), "ok: {}");
  EXPECT_EQ(job_of(d, waiting).status, "canceled");
  EXPECT_EQ(job_of(d, waiting).message, "已取消排队");
  EXPECT_EQ(d.studio("cancel", {{"id", running}}), "ok: {}");
  ASSERT_TRUE(wait_status(d, running, {"canceled", "failed", "succeeded", "uncertain"}, 20s));
  EXPECT_EQ(job_of(d, running).status, "canceled") << job_of(d, running).message;
  // Nothing ran for the two that never reached the engine.
  auto roots = studio::load_roots(d.host->opened()->store()).value();
  EXPECT_FALSE(fs::exists(roots.results / "assets" / early / "0-x.png"));
  EXPECT_TRUE(job_of(d, waiting).outputs.empty());
  d.host->shutdown();
}

// The child program killed with its jobs in flight, its ComfyUI left behind.
struct KilledRun {
  StudioData& data;
  platform::ChildProcess child;
  std::vector<std::string> ids;

  explicit KilledRun(StudioData& d, int count) : data(d) {
    auto program = testkit::built_program("jobs_child");
    EXPECT_FALSE(program.empty());
    platform::ProcessOptions o;
    o.program = program;
    o.args = {data.dir.path().string(), "local-t2i", std::to_string(count), (data.dir / "in" / "cat.png").string()};
    o.out = platform::Stdio::pipe();
    o.err = platform::Stdio::inherit();
    auto started = platform::spawn_process(o);
    EXPECT_TRUE(started.ok());
    if (started.ok()) child = std::move(*started);
  }
  // Reads the child's queued job ids.
  void read_ids(int count) {
    std::string out;
    char buf[512];
    while (static_cast<int>(std::count(out.begin(), out.end(), '\n')) < count) {
      ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) ids.push_back(line);
  }
  std::map<std::string, studio::Job> jobs() {
    std::map<std::string, studio::Job> out;
    auto store = studio::StudioStore::open_plain(data.dir / "studio");
    if (!store.ok()) return out;
    auto all = studio::list_records<studio::Job>(**store, "job", studio::read_job);
    if (all.ok())
      for (auto& j : *all) out[j.id] = j;
    return out;
  }
  void kill() {
    (void)child.kill();
    (void)child.wait();
  }
};

// This user's ComfyUI processes started for the studio on `data`.
int comfy_engines_of(const fs::path& data) {
  int n = 0;
  for (const auto& p : platform::list_user_processes())
    for (std::size_t i = 0; i + 1 < p.args.size(); ++i)
      if (p.args[i] == "--base-directory" && p.args[i + 1].starts_with(data.string() + "/")) {
        ++n;
        break;
      }
  return n;
}

// Prompts each job sent to the ComfyUI at `base`, by its client id: those
// in its history and those still in its queue.
using Prompts = std::map<std::string, std::set<std::string>>;
void count_prompts(const std::string& base, Prompts& runs) {
  http::Client client(http::ClientOptions{.total_timeout = 5s, .connect_timeout = 1s});
  if (auto r = client.get(base + "/history"); r.ok() && r->status == 200) {
    json::Value history = json::Value::parse(r->body, nullptr, false);
    for (auto& [prompt, entry] : history.items()) runs[entry["prompt"][3].value("client_id", "")].insert(base + prompt);
  }
  if (auto r = client.get(base + "/queue"); r.ok() && r->status == 200) {
    json::Value queue = json::Value::parse(r->body, nullptr, false);
    for (const char* list : {"queue_running", "queue_pending"})
      for (auto& entry : queue.value(list, json::Value::array()))
        runs[entry[3].value("client_id", "")].insert(base + entry[1].get<std::string>());
  }
}

// After the reopen: every job ends in one final state, no prompt ran twice,
// and every result file is whole.
// `runs` holds the prompts the killed run's engine had taken; the reopen
// ends that engine, so a job it had not finished fails for want of it once
// reconciled.
// `confirmed` holds the jobs the killed run had seen the engine take.
void check_settled(Desktop& d, const std::vector<std::string>& ids, Prompts runs,
                   const std::set<std::string>& confirmed) {
  auto opened = d.host->open();  // repairs what the killed run left
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  auto studio = *opened;
  studio->studio_in_use = true;
  studio::wake_job_runner();
  std::map<std::string, std::string> last;
  ASSERT_TRUE(fakes::wait_until([&] {
    bool all = true;
    for (const auto& id : ids) {
      studio::Job j = job_of(d, id);
      if (j.status == "uncertain") (void)d.studio("reconcile", {{"id", id}});
      j = job_of(d, id);
      last[id] = j.status + " " + j.message;
      all = all && studio::is_final_status(j.status);
    }
    if (!all) std::this_thread::sleep_for(100ms);
    return all;
  }, 90s)) << ::testing::PrintToString(last);

  {
    // None when the left engine had finished every job before it was ended.
    std::lock_guard slot(studio->comfy_process.lock);
    if (studio->comfy_process.process) count_prompts(studio->comfy_process.process->base_url, runs);
  }
  auto roots = studio::load_roots(studio->store()).value();
  for (const auto& id : ids) {
    studio::Job j = job_of(d, id);
    if (j.status == "failed") {
      EXPECT_EQ(j.message, studio::kEngineGoneText) << id;
      // Killed while submitting, the prompt may never have reached the
      // engine (its id is stored before the post); once the engine
      // confirmed it, it must be there and only there.
      EXPECT_LE(runs[id].size(), 1u) << id << " was taken by the ended engine only";
      if (confirmed.contains(id)) {
        EXPECT_EQ(runs[id].size(), 1u) << id << " was confirmed by the ended engine";
      }
      continue;
    }
    EXPECT_EQ(j.status, "succeeded") << id << " " << j.message;
    EXPECT_EQ(runs[id].size(), 1u) << id << " ran once, on one engine";
    std::set<std::string> expected;
    for (const auto& a : j.outputs) {
      EXPECT_EQ(fs::file_size(a.path), a.bytes) << a.path;
      EXPECT_EQ(util::sha256_file(a.path)->hex, a.sha) << a.path;
      expected.insert(a.path.filename().string());
    }
    std::set<std::string> present;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(roots.results / "assets" / id, ec))
      present.insert(e.path().filename().string());
    EXPECT_EQ(present, expected) << id << ": nothing half-written is left beside the results";
  }
}

// Kills the child and reopens the studio in this process, which ends the
// ComfyUI the child left; checks the jobs, and that no engine outlives the
// reopened studio.
void kill_reopen_and_check(KilledRun& run) {
  run.kill();
  Prompts runs;
  std::set<std::string> bases, confirmed;
  for (auto& [id, j] : run.jobs()) {
    if (!j.base.empty()) bases.insert(j.base);
    if (j.status == "running") confirmed.insert(id);  // the engine answered the post
  }
  for (const auto& base : bases) count_prompts(base, runs);
  {
    Desktop d(run.data.dir.path());
    check_settled(d, run.ids, runs, confirmed);
    EXPECT_LE(comfy_engines_of(run.data.dir.path()), 1) << "the left engine was ended";
    d.host->shutdown();
  }
  EXPECT_TRUE(fakes::wait_until([&] { return comfy_engines_of(run.data.dir.path()) == 0; }, 10s));
}

// On a torch without CUDA only a CPU start comes up. A job that has to
// restart a crashed ComfyUI keeps the owner's CPU choice; on a machine
// without an NVIDIA adapter the first start is for the CPU.
TEST_F(Jobs, ComfyuiStartsForTheCpuAfterACrashAndWithoutAnNvidiaAdapter) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  for (bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "restart after a crash" : "no NVIDIA adapter");
    StudioData data(json::Value{{"require_cpu", true}});
    Desktop d(data.dir.path());
    if (crash) {
      ASSERT_EQ(d.studio("start_comfy", {{"cpu", true}}).rfind("ok: ", 0), 0u);
      auto studio = d.host->opened();
      std::lock_guard slot(studio->comfy_process.lock);
      ASSERT_TRUE(studio->comfy_process.process);
      ::kill(studio->comfy_process.process->child.pid(), SIGKILL);
      ASSERT_TRUE(studio->comfy_process.process->child.wait().ok());
    } else {
      d.machine.adapters = std::vector<std::string>{"Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]"};
    }
    std::string id = reply_of(d.studio("queue", {{"id", "local-t2i"}, {"inputs", data.inputs()}}))["id"];
    ASSERT_TRUE(wait_status(d, id, {"succeeded", "failed", "uncertain", "archive_failed"}));
    EXPECT_EQ(job_of(d, id).status, "succeeded") << job_of(d, id).message;
    d.host->shutdown();
  }
}

// An exit during a ComfyUI start ends the health wait instead of waiting
// it out on the main thread, and leaves no engine behind.
TEST_F(Jobs, ShutdownDuringAComfyuiStartEndsItWithinSeconds) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  StudioData data(json::Value{{"startup_seconds", 60}});
  Desktop d(data.dir.path());
  auto start = d.send("start_comfy");
  ASSERT_TRUE(fakes::wait_until([&] { return comfy_engines_of(data.dir.path()) == 1; }, 20s));
  auto began = std::chrono::steady_clock::now();
  d.host->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_EQ(start->answered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(start->resolved) << start->value;
  EXPECT_TRUE(fakes::wait_until([&] { return comfy_engines_of(data.dir.path()) == 0; }, 10s));
}

// A killed program's ComfyUI runs on in a session of its own: the next open
// of its data folder ends it before starting its own, and none outlives that.
TEST_F(Jobs, AKilledProgramsComfyuiEndsWhenItsStudioOpensAgain) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  StudioData data;
  KilledRun run(data, 1);
  run.read_ids(1);
  ASSERT_EQ(run.ids.size(), 1u);
  ASSERT_TRUE(fakes::wait_until([&] { return run.jobs()[run.ids[0]].status == "succeeded"; }, 60s));
  run.kill();
  ASSERT_EQ(comfy_engines_of(data.dir.path()), 1) << "the killed program's ComfyUI runs on";
  {
    Desktop d(data.dir.path());
    EXPECT_EQ(d.studio("start_comfy").rfind("ok: ", 0), 0u);
    EXPECT_EQ(comfy_engines_of(data.dir.path()), 1);
    d.host->shutdown();
  }
  EXPECT_TRUE(fakes::wait_until([&] { return comfy_engines_of(data.dir.path()) == 0; }, 10s));
}

// A job the killed program's engine never finished stays uncertain after
// the reopen, without holding up the queue, until the owner's check finds
// that engine gone and fails the job so it can be run again.
TEST_F(Jobs, AKilledProgramsUnfinishedJobWaitsForTheOwnersCheck) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  StudioData data(json::Value{{"stall", true}});
  KilledRun run(data, 1);
  run.read_ids(1);
  ASSERT_EQ(run.ids.size(), 1u);
  const std::string cut = run.ids[0];
  ASSERT_TRUE(fakes::wait_until([&] { return run.jobs()[cut].status == "running"; }, 60s));
  run.kill();
  data.settings(json::Value::object());

  Desktop d(data.dir.path());
  std::string next = reply_of(d.studio("queue", {{"id", "local-t2i"}, {"inputs", data.inputs()}}))["id"];
  ASSERT_TRUE(wait_status(d, next, {"succeeded", "failed", "uncertain", "archive_failed"}));
  EXPECT_EQ(job_of(d, next).status, "succeeded") << job_of(d, next).message;
  EXPECT_EQ(job_of(d, cut).status, "uncertain");
  EXPECT_EQ(job_of(d, cut).message, "上次任务需要确认原引擎结果");

  EXPECT_EQ(d.studio("reconcile", {{"id", cut}}), "ok: {}");
  EXPECT_EQ(job_of(d, cut).status, "failed");
  EXPECT_EQ(job_of(d, cut).message, studio::kEngineGoneText);
  d.host->shutdown();
}

TEST_F(Jobs, KilledWhileJobsAreQueuedAndRunningThenReopened) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  StudioData data(json::Value{{"run_seconds", 0.8}});
  {
    KilledRun run(data, 3);
    run.read_ids(3);
    ASSERT_EQ(run.ids.size(), 3u);
    ASSERT_TRUE(fakes::wait_until([&] {
      auto jobs = run.jobs();
      return jobs.size() == 3 && jobs[run.ids[0]].status == "running" && jobs[run.ids[1]].status == "queued";
    }, 60s));
    kill_reopen_and_check(run);
  }
}

TEST_F(Jobs, KilledAroundTheCollectionOfItsResultsThenReopened) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  // Killed at staggered moments after the engine reports the prompt done:
  // while the runner polls, while it copies the file, or just after.
  for (int delay_ms : {0, 15, 30, 60}) {
    SCOPED_TRACE(delay_ms);
    StudioData data(json::Value{{"run_seconds", 0.3}, {"image_size", json::Value::array({1024, 1024})}});
    {
      KilledRun run(data, 2);
      run.read_ids(2);
      ASSERT_EQ(run.ids.size(), 2u);
      http::Client client(http::ClientOptions{.total_timeout = 2s, .connect_timeout = 1s});
      // The runner learns of the end on the engine's socket and collects at
      // once, so the engine's history is watched on its own: once it holds
      // the entry, the collection is under way or just done.
      studio::Job first;
      ASSERT_TRUE(fakes::wait_until([&] {
        first = run.jobs()[run.ids[0]];
        return first.status == "running" && !first.base.empty();
      }, 60s));
      ASSERT_TRUE(fakes::wait_until([&] {
        auto r = client.get(first.base + "/history/" + first.remote_id);
        return r.ok() && r->status == 200 && r->body.size() > 4;
      }, 60s));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      kill_reopen_and_check(run);
    }
  }
}

}  // namespace
}  // namespace tessarix::desktop
