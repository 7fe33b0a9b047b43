/*
 * Exercises the life of a studio host: opening under the data directory's lock, repairing records
 * left in flight, shutting down, and refusing the worker while the studio is busy. Most tests seed
 * a store or set fields on the opened `Studio` directly, call the host, and read the result back
 * from the store or the object. Unless a test sets its own background functions, an open starts
 * the real job runner and autostart threads, which the host's destructor joins. Engines are played
 * by real shell processes, because the host asks the operating system whether they live. The last
 * test covers the download gate without a host.
 */
#include "studio-core/host/studio_host.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "platform/process/process.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::studio {
namespace {
using testing::Scratch;
namespace fs = std::filesystem;

// The host can be neither copied nor moved, so it has to be returned as an unnamed temporary,
// which is built directly in the caller's variable.
StudioHost make_host(const fs::path& dir) {
  return StudioHost(dir, dir / "state" / "local-api.json", LocalApiSettings{}, std::nullopt, nullptr);
}

Job job(std::string id, std::string workflow, std::string status) {
  Job j;
  j.id = std::move(id);
  j.workflow.id = std::move(workflow);
  j.status = std::move(status);
  // A marker: a job that still says this afterwards was not rewritten by the repair.
  j.message = "before";
  return j;
}

void put_job(StudioStore& store, const Job& j) {
  ASSERT_TRUE(put_record(store, "job", j.id, j, write_job).ok());
}

// The first `value()` needs a successful read, the second a job that exists; a test that asks for
// a missing id fails here.
Job get_job(StudioStore& store, const std::string& id) {
  return get_record<Job>(store, "job", id, read_job).value().value();
}

// Whether any process of the group led by `pid` is left, after a moment
// for the reaper.
bool group_alive(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the group exists. An ended child still counts
  // until it is reaped, hence up to 100 polls of 20 ms, about two seconds.
  for (int i = 0; i < 100; ++i) {
    if (::kill(-pid, 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Workflow workflow(std::string id) {
  Workflow w;
  w.id = std::move(id);
  return w;
}

// A real child in its own process group, standing in for an engine.
EngineProcess sleeping_engine() {
  platform::ProcessOptions o;
  o.program = "/bin/sh";
  // The shell leaves `sleep` as a child of its own, so ending only the shell would leave a member
  // in the group for `group_alive` to find.
  o.args = {"-c", "sleep 60 & wait"};
  EngineProcess e;
  e.child = platform::spawn_process(o).value();
  return e;
}

TEST(StudioOpen, OneStudioPerDataDirectoryAndTheSecondOpenTouchesNothing) {
  testkit::run_also_unprivileged([] {
    Scratch s;
    StudioHost first = make_host(s / "studio");
    auto a = first.open();
    ASSERT_TRUE(a.ok()) << a.error().chain();
    EXPECT_EQ(first.open().value().get(), a->get());
    EXPECT_TRUE((*a)->holds_data_lock());

    // A job the first window runs must survive a second window's attempt.
    put_job((*a)->store(), job("j", "w", "running"));
    StudioHost second = make_host(s / "studio");
    auto refused = second.open();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), kStudioLockedText);
    // The single cause is the lock attempt's own, attached beneath the text shown to the owner.
    EXPECT_EQ(refused.error().causes().size(), 1u);
    // The job repair would have turned `running` into `uncertain`, so the unchanged status shows
    // that the second open stopped at the lock.
    EXPECT_EQ(get_job((*a)->store(), "j").status, "running");
    EXPECT_EQ(second.opened(), nullptr);
  });
}

TEST(StudioOpen, ALockedDirectoryIsRefusedBeforeTheStoreIsCreated) {
  Scratch s;
  fs::create_directories(s / "studio" / "state");
  auto held = platform::try_lock_file(s / "studio" / "state" / "studio.lock");
  ASSERT_TRUE(held.ok());
  StudioHost host = make_host(s / "studio");
  EXPECT_EQ(host.open().error().text(), kStudioLockedText);
  // The lock is tried before `StudioStore::open`, so a refused open leaves no `db` folder behind.
  EXPECT_FALSE(fs::exists(s / "studio" / "db"));
  held.lock.release();
  EXPECT_TRUE(host.open().ok());  // a failed open is retried by the next caller
}

TEST(StudioOpen, ConcurrentFirstCallsShareOneOpenAndOneJobRunner) {
  Scratch s;
  StudioHost host = make_host(s / "studio");
  std::atomic<int> runners{0}, autostarts{0};
  // The weak reference must already resolve here: the host calls this before it stores the studio,
  // while the open still owns it.
  host.set_background({[&](std::weak_ptr<Studio> w) { EXPECT_TRUE(w.lock()); ++runners; },
                       [&](std::weak_ptr<Studio>) { ++autostarts; }});
  std::vector<std::thread> callers;
  std::vector<Studio*> got(8);
  // `i` is captured by value and each thread writes its own element, so the vector needs no lock.
  // The host keeps its slot lock for the whole open, so late callers wait and then get the
  // finished studio.
  for (int i = 0; i < 8; ++i) callers.emplace_back([&, i] { got[i] = host.open().value().get(); });
  for (auto& t : callers) t.join();
  for (Studio* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(runners, 1);
  EXPECT_EQ(autostarts, 1);
}

TEST(StudioOpen, RepairsJobsAndDownloadsLeftInFlight) {
  struct Case {
    const char* workflow;
    const char* before;
    const char* after;  // nullptr: not rewritten
    const char* message;
  };
  // The hyphen decides: `lipsync-` and `lipsync-x` are lipsync jobs and get canceled, while plain
  // `lipsync` is requeued like any other workflow. Once submitting, a lipsync job becomes
  // `uncertain` too, as its outcome may still be at the engine.
  const Case cases[] = {
      {"lipsync-", "preparing", "canceled", "上次下载已暂停，点击「重试下载」可继续。"},
      {"lipsync-x", "queued", "canceled", "上次下载已暂停，点击「重试下载」可继续。"},
      {"lipsync", "preparing", "queued", "等待重新准备"},
      {"w", "preparing", "queued", "等待重新准备"},
      {"lipsync-x", "submitting", "uncertain", "上次任务需要确认原引擎结果"},
      {"w", "running", "uncertain", "上次任务需要确认原引擎结果"},
      {"w", "queued", nullptr, nullptr},
      {"w", "succeeded", nullptr, nullptr},
      {"w", "failed", nullptr, nullptr},
      {"w", "canceled", nullptr, nullptr},
      {"w", "archive_failed", nullptr, nullptr},
      {"w", "uncertain", nullptr, nullptr},
  };
  Scratch s;
  {
    auto store = StudioStore::open(s / "studio").value();
    for (size_t i = 0; i < std::size(cases); ++i) {
      Job j = job("j" + std::to_string(i), cases[i].workflow, cases[i].before);
      // Set on every job, so the checks below can tell which repairs clear these two fields and
      // which leave them.
      j.cancel_requested = true;
      j.lipsync_trial = TrialProgress{};
      put_job(*store, j);
    }
    // The status doubles as the id, so the original status can still be read after the repair has
    // changed it.
    for (const char* status : {"queued", "running", "paused", "failed", "done"})
      ASSERT_TRUE(put_transfer(*store, Transfer{status, "t", status, 500, 1000, 77, "m"}).ok());
    for (const char* id : {"sdxs-text", "sdxs-image", "tela-h3-video", "mine"})
      ASSERT_TRUE(store->put_text("workflow", id, write_workflow(workflow(id)).value()).ok());
  }
  StudioHost host = make_host(s / "studio");
  StudioStore& store = host.open().value()->store();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Job j = get_job(store, "j" + std::to_string(i));
    std::string what = std::string(c.workflow) + " " + c.before;
    if (!c.after) {
      EXPECT_EQ(j.status, c.before) << what;
      EXPECT_EQ(j.message, "before") << what;
      EXPECT_TRUE(j.cancel_requested) << what;
      continue;
    }
    EXPECT_EQ(j.status, c.after) << what;
    EXPECT_EQ(j.message, c.message) << what;
    bool canceled = std::string(c.after) == "canceled";
    // Only the canceled branch resets the cancel request and the trial progress; requeued and
    // uncertain jobs keep both.
    EXPECT_EQ(j.cancel_requested, !canceled) << what;
    EXPECT_EQ(j.lipsync_trial.has_value(), !canceled) << what;
  }
  std::vector<Transfer> transfers = list_transfers(store).value();
  ASSERT_EQ(transfers.size(), 5u);
  for (const Transfer& t : transfers) {
    // Only these two could have been moving bytes. They become paused at speed 0 but keep 500 of
    // 1000 bytes, which a resume needs; the other three stay as they were.
    bool was_live = t.id == "queued" || t.id == "running";
    EXPECT_EQ(t.status, was_live ? "paused" : t.id) << t.id;
    EXPECT_EQ(t.bytes_per_second, was_live ? 0u : 77u) << t.id;
    EXPECT_EQ(t.message, was_live ? "上次下载已中断，可以续传" : "m") << t.id;
    EXPECT_EQ(t.bytes, 500u);
    EXPECT_EQ(t.total, 1000u);
  }
  for (const char* id : {"sdxs-text", "sdxs-image", "tela-h3-video"})
    EXPECT_FALSE(store.get("workflow", id).value().has_value()) << id;
  EXPECT_TRUE(store.get("workflow", "mine").value().has_value());
}

TEST(StudioOpen, AnUnreadableJobFailsTheOpenAndReleasesTheLock) {
  Scratch s;
  {
    auto store = StudioStore::open(s / "studio").value();
    // A lone brace is not valid JSON, so reading the jobs for repair fails and ends the open with
    // an error.
    ASSERT_TRUE(store->put_text("job", "bad", "{").ok());
  }
  StudioHost host = make_host(s / "studio");
  EXPECT_FALSE(host.open().ok());
  EXPECT_EQ(host.opened(), nullptr);
  // At that point the lock still belongs to the open call and not to a studio, so returning the
  // error releases it.
  EXPECT_FALSE(platform::probe_file_lock(s / "studio" / "state" / "studio.lock").held());
}

TEST(StudioShutdown, StopsTheServerTasksAndEveryEngineTree) {
  Scratch s;
  StudioHost host = make_host(s / "studio");
  int server_stops = 0;
  // Counts into a variable of the test, which stays readable whatever becomes of the server
  // object.
  struct CountingServer : LocalApiServer {
    int* stops;
    explicit CountingServer(int* s) : stops(s) {}
    void publish_key(const std::string&) override {}
    void stop() override { ++*stops; }
    bool running() const override { return true; }
  };
  host.local_api().with([&](LocalApiFields& f) {
    f.server = std::make_unique<CountingServer>(&server_stops);
    f.server_port = 14325;
  });
  host.shutdown();  // before any open: only the server
  EXPECT_EQ(server_stops, 1);
  EXPECT_EQ(host.opened(), nullptr);

  auto studio = host.open().value();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  studio->active_tasks.tasks["comfy"] = flag;
  std::vector<pid_t> pids;
  for (EngineSlot* slot : {&studio->comfy_process, &studio->llama_process, &studio->tela_process}) {
    slot->process = sleeping_engine();
    // The pid is noted now because shutdown takes the process out of its slot.
    pids.push_back(slot->process->child.pid());
  }
  host.shutdown();
  host.shutdown();  // twice: nothing left to stop
  // Still 1 after three shutdowns: the first call stopped the server and the later ones found none
  // to stop.
  EXPECT_EQ(server_stops, 1);
  EXPECT_TRUE(studio->stopping);
  EXPECT_TRUE(studio->chat_stop);
  EXPECT_TRUE(*flag);
  EXPECT_EQ(studio->active_tasks.tasks.size(), 1u);  // each task removes its own entry
  for (pid_t pid : pids) EXPECT_FALSE(group_alive(pid)) << pid;
  EXPECT_FALSE(studio->comfy_process.process || studio->llama_process.process || studio->tela_process.process);
  // Shutdown keeps the host's reference, so a later open returns the stopped studio instead of
  // building a second one.
  EXPECT_EQ(host.open().value(), studio);  // the same studio, still stopping
}

TEST(StudioIdle, TheWorkerIsRefusedWhileTheStudioUsesTheMachine) {
  Scratch s;
  StudioHost host = make_host(s / "studio");
  EXPECT_TRUE(host.ensure_studio_idle().ok());  // nothing opened
  auto studio = host.open().value();
  EXPECT_TRUE(host.ensure_studio_idle().ok());

  // Gives an empty text when the worker may start, otherwise the reason for the refusal.
  auto refused = [&] { return host.ensure_studio_idle().ok() ? "" : host.ensure_studio_idle().error().text(); };
  studio->install_hold = true;
  EXPECT_EQ(refused(), kStudioBusyText);
  studio->install_hold = false;
  {
    std::lock_guard busy(studio->operation_lock);
    EXPECT_EQ(refused(), kStudioBusyText);
  }
  // The check reads only the key, so a null flag will do. `llama` starts with neither `comfy` nor
  // `tela` and does not block; `comfy-install` below does.
  studio->active_tasks.tasks["llama"] = nullptr;
  EXPECT_EQ(refused(), "");
  studio->active_tasks.tasks["comfy-install"] = nullptr;
  EXPECT_EQ(refused(), kStudioBusyText);
  studio->active_tasks.tasks.clear();
  studio->comfy_process.process = sleeping_engine();
  EXPECT_EQ(refused(), "") << "the worker's own ComfyUI";
  studio->comfy_process.take();
  // A live process is needed, since the check polls the child and treats an ended one as idle.
  studio->tela_process.process = sleeping_engine();
  EXPECT_EQ(refused(), kStudioBusyText);
  studio->tela_process.take();

  put_job(studio->store(), job("a", "w", "queued"));
  EXPECT_EQ(refused(), "");  // the studio was not put to use in this run
  // With this set the stored jobs are looked at, and the queued one blocks. It is no lipsync job,
  // so `lipsync_in_use` would not have made it count.
  studio->studio_in_use = true;
  EXPECT_EQ(refused(), kStudioBusyText);
}

TEST(DownloadGate, ThreeSlotsAndNoneWhileClosed) {
  DownloadGate gate;
  std::vector<DownloadSlot> held;
  for (int i = 0; i < 3; ++i) held.push_back(acquire_download_slot(gate).value());
  EXPECT_FALSE(acquire_download_slot(gate));
  release_download_slot(held.back());
  // The second release of one slot must not count again: 3 active become 2, not 1.
  release_download_slot(held.back());  // once only
  EXPECT_EQ(gate.active, 2u);
  // Destroying the slots gives back the two still held; the one already released takes nothing
  // more off the count.
  held.clear();
  EXPECT_EQ(gate.active, 0u);
  // All places are free here, so the refusal can only come from the closed mark.
  gate.closed = true;
  EXPECT_FALSE(acquire_download_slot(gate));
}

}  // namespace
}  // namespace tessarix::studio
