// The `studio` command through the real router, handlers and studio host.
#include "src/shell/studio_command.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/http/client.h"
#include "platform/lock/file_lock.h"
#include "platform/secret/fake_secret.h"
#include "src/shell/router.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/bundle_zip.h"
#include "studio-core/testing/engine_slot.h"
#include "studio-core/testing/fake_machine.h"
#include "tests/desktop_doubles/fake_app.h"
#include "tests/desktop_doubles/studio_desktop_fixture.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/fifo.h"
#include "tests/testkit/file_limit.h"
#include "tests/testkit/gguf_file.h"
#include "tests/testkit/raw_socket.h"
#include "tests/testkit/small_disk.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::desktop {
namespace {
namespace pd = platform::desktop;
namespace fs = std::filesystem;
using testing::Answer;
using testing::Desktop;
using studio::testing::engine_pid;

constexpr const char* kPlatformJob = "当前有平台接单任务正在执行，请等待任务完成后再运行本地创作。";

void write(const fs::path& p, const std::string& text) {
  // Parent folders are made as needed and an existing file is replaced, so a test can rewrite a
  // status in place. The temporary stream closes at the end of its statement, so the text is on
  // disk for the next call.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(StudioCommand, OpensOnFirstUseRepairsWhatWasLeftAndAnswersActions) {
  testkit::TempDir dir;
  {
    // The scope closes this store before the desktop opens the same directory; an open store would
    // keep its lock.
    auto store = studio::StudioStore::open(dir / "studio").value();
    studio::Job running;
    running.id = "j";
    running.status = "running";
    // A job and a transfer are left marked as running, as after a crash. The open must not trust
    // that: the job becomes uncertain and the transfer paused, as the last two checks show.
    ASSERT_TRUE(studio::put_record(*store, "job", "j", running, studio::write_job).ok());
    ASSERT_TRUE(studio::put_transfer(*store, {"comfy", "ComfyUI", "running", 5, 10, 3, "m"}).ok());
  }
  Desktop d(dir.path());
  EXPECT_EQ(d.host->opened(), nullptr);  // nothing opens at start-up
  EXPECT_EQ(d.studio("theme", {{"theme", "light"}}), "ok: {}");
  EXPECT_EQ(d.studio("theme_get"), "ok: \"light\"");
  // Action names are case-sensitive: the same word in lower case is known two lines below.
  EXPECT_EQ(d.studio("Queue"), "未知操作 Queue");
  // An empty id is treated like an absent one.
  EXPECT_EQ(d.studio("cancel", {{"id", ""}}), "缺少参数 id");
  EXPECT_EQ(d.studio("queue", {{"id", "w"}, {"inputs", json::Value::object()}}), "找不到工作流");

  auto& store = d.host->opened()->store();
  EXPECT_EQ(studio::get_record<studio::Job>(store, "job", "j", studio::read_job).value()->status, "uncertain");
  EXPECT_EQ(studio::get_transfer(store, "comfy").value()->status, "paused");
}

TEST(StudioCommand, ASecondWindowOnTheSameDataDirectoryGetsTheLockMessageForEveryAction) {
  testkit::TempDir dir;
  Desktop first(dir.path());
  ASSERT_EQ(first.studio("theme_get"), "ok: \"dark\"");
  Desktop second(dir.path());
  // Even an unknown action gets the lock message, because the host is opened before the action's
  // name is looked at.
  for (const char* action : {"theme_get", "snapshot", "stop_chat", "nonsense"}) {
    std::string text = second.studio(action);
    // Searching backwards from position 0 can match at the start alone, so a result of 0 means
    // "starts with". Other tests here use the same form.
    EXPECT_EQ(text.rfind(std::string(studio::kStudioLockedText) + ": ", 0), 0u) << action << ": " << text;
    // The 2 is the colon and space after the lock message; anything longer is the system's own
    // text.
    EXPECT_GT(text.size(), std::string(studio::kStudioLockedText).size() + 2) << "the system's text follows";
  }
  // The failed second open must leave the first window's store working.
  EXPECT_EQ(first.studio("theme_get"), "ok: \"dark\"");
}

TEST(StudioCommand, EngineActionsWaitForTheRuntimeLockAndRefuseUnderAPlatformJob) {
  testkit::TempDir dir;
  Desktop d(dir.path());
  // A worker started elsewhere holds its lock and reports a job.
  auto worker_lock = platform::try_lock_file(d.worker() / "agent.lock");
  ASSERT_TRUE(worker_lock.ok());
  write(d.worker() / "status.json", R"({"state":"busy","reason":"","updated_at":"2026-01-01T00:00:00Z"})");

  // Each refusal names the action it holds back.
  struct Held {
    std::string action;
    json::Value args;
    std::string doing;
  };
  // Some arguments could not succeed, such as an array for queue or the path /x. The refusal must
  // come before they are validated, though the gate does read the kind, id or role that selects
  // the wording.
  for (const auto& c : std::vector<Held>{{"start_comfy", json::Value::object(), "启动 ComfyUI"},
                                         {"stop_engine", {{"kind", "comfy"}}, "停止 ComfyUI"},
                                         {"stop_engine", {{"kind", "tela"}}, "停止 Tela"},
                                         {"queue", json::Value::array(), "运行本地创作"},
                                         {"prepare", {{"id", "comfy-install"}}, "安装 ComfyUI"},
                                         {"runtime", {{"kind", "comfy"}, {"path", "/x"}}, "更换 ComfyUI 目录"},
                                         {"migrate", {{"role", "runtimes"}, {"path", "/x"}}, "更换运行环境目录"}})
    EXPECT_EQ(d.studio(c.action, c.args), "当前有平台接单任务正在执行，请等待任务完成后再" + c.doing + "。") << c.action;
  // Neither locked nor checked: the argument or the operation answers.
  EXPECT_EQ(d.studio("stop_engine", {{"kind", "llama"}}), "ok: {}");
  // The same action as comfy-install above, but with this id it is not gated, so the unknown item
  // is reported even under a platform job.
  EXPECT_EQ(d.studio("prepare", {{"id", "qwen"}}), "未知安装项");
  // Locked but never refused by the busy check.
  EXPECT_EQ(d.studio("lipsync_download"), "缺少参数 id");

  // An attempt in the worker's state file counts as well, a detached one not.
  write(d.worker() / "status.json", R"({"state":"idle","reason":"","updated_at":"2026-01-01T00:00:00Z"})");
  write(d.worker() / "state.json", R"({"active":{"job":{},"phase":"running"}})");
  EXPECT_EQ(d.studio("queue", json::Value::array()), kPlatformJob);
  write(d.worker() / "state.json", R"({"active":{"job":{},"phase":"detached"}})");
  // Getting as far as the missing environment proves that the gate let the action through, without
  // an engine being started.
  EXPECT_EQ(d.studio("start_comfy"), "请先准备 ComfyUI 环境");

  // While a worker operation holds the runtime lock, the engine action waits.
  std::unique_lock<std::timed_mutex> held(d.agent->operation_lock());
  auto waiting = d.send("start_comfy");
  // Sent after the blocked action and needing no lock, it must be answered while the other still
  // waits.
  auto cheap = d.send("theme_get");
  EXPECT_EQ(cheap->answered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A promise gives out its future once, so it is kept for both waits: 200 ms that must run out,
  // then up to ten seconds after the unlock.
  auto answered = waiting->answered.get_future();
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  held.unlock();
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Lets the sent tasks finish before the desktop they use is destroyed.
  d.app.wait_tasks();
}

// The page reads every refusal before the press: none while the machine is
// the owner's, each action's own while sharing is on or a job runs.
TEST(StudioCommand, LocalWorkRefusalsNameEachActionWhileTheWorkerHoldsTheMachine) {
  testkit::TempDir dir;
  Desktop d(dir.path());
  auto refusals = [&] {
    auto r = local_work_refusals(*d.agent);
    EXPECT_TRUE(r.ok()) << r.error().chain();
    // On an error this is a null value, not an empty object, so the comparisons below fail instead
    // of passing by accident.
    return r.ok() ? *r : json::OrderedValue();
  };
  EXPECT_EQ(refusals(), json::OrderedValue::object()) << "no worker runs";

  auto worker_lock = platform::try_lock_file(d.worker() / "agent.lock");
  ASSERT_TRUE(worker_lock.ok());
  write(d.worker() / "install.json", R"({"base_url":"http://127.0.0.1:9","tenant_id":1})");
  // Ready, with an install file and no pause file, is the state reported as sharing here.
  write(d.worker() / "status.json", R"({"state":"ready","reason":"","updated_at":"2026-01-01T00:00:00Z"})");
  auto sharing = refusals();
  EXPECT_EQ(sharing.value("stop_engine:comfy", ""), "当前已开启自动接单，请先在「工作台」点击「暂停接单」后再停止 ComfyUI。");
  EXPECT_EQ(sharing.value("queue", ""), "当前已开启自动接单，请先在「工作台」点击「暂停接单」后再运行本地创作。");
  // Equal sizes also show that no two entries of the table fall on the same key and overwrite each
  // other.
  EXPECT_EQ(sharing.size(), studio::local_work_actions().size()) << sharing.dump();
  // Each key is one the press would be refused under, with the same words.
  EXPECT_EQ(d.studio("stop_engine", {{"kind", "comfy"}}), sharing.value("stop_engine:comfy", ""));
  // Stopping llama is not busy-checked, so the page must not be told to disable it.
  EXPECT_FALSE(sharing.contains("stop_engine:llama"));

  // An empty file is enough: its presence pauses the sharing.
  write(d.worker() / "paused", "");
  EXPECT_EQ(refusals(), json::OrderedValue::object()) << "sharing is paused";
  // The pause file is still there, yet a busy worker is refused as a platform job: pausing does
  // not free the machine from a job under way.
  write(d.worker() / "status.json", R"({"state":"busy","reason":"","updated_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(refusals().value("start_llama", ""), "当前有平台接单任务正在执行，请等待任务完成后再启动本地模型。");
}

// The desktop's desk carries the loopback server and the clipboard: the
// page's settings start a server that answers, and copy hands out the key.
TEST(StudioCommand, TheLocalApiSettingsStartTheLoopbackServerAndCopyThroughTheClipboard) {
  // The protector is process-wide. It is set before the desktop exists and put back to null at the
  // end, so later tests do not inherit it.
  platform::set_default_secret_protector(std::make_shared<platform::FakeSecretProtector>());
  testkit::TempDir data;
  testing::Desktop d(data.path());
  std::uint16_t port = studio::pick_free_port().value();
  // Dropping four characters removes the "ok: " before the JSON. On a refusal the remainder would
  // not parse.
  json::Value reply = json::Value::parse(d.studio("local_api_configure", {{"enabled", true}, {"port", port}}).substr(4));
  ASSERT_EQ(reply["running"], true);
  // The host had no key: the first save made one.
  std::string key = d.host->local_api().with([](studio::LocalApiFields& f) { return f.key; });
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
  req.headers.add("Authorization", "Bearer " + key);
  auto listed = http::Client().send(req);
  ASSERT_TRUE(listed.ok()) << listed.error().chain();
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->body, R"({"data":[],"object":"list"})");
  EXPECT_TRUE(key.starts_with("sk-local-")) << "a server never runs without a key";

  json::Value snap = json::Value::parse(d.studio("snapshot").substr(4));
  EXPECT_EQ(snap["local_api"]["running"], true);
  EXPECT_EQ(snap["local_api"]["openaiUrl"], "http://127.0.0.1:" + std::to_string(port) + "/v1");
  // The preview shows the fixed prefix, four bullets and the last four characters, never the whole
  // key.
  EXPECT_EQ(snap["local_api"]["keyPreview"], "sk-local-\u2022\u2022\u2022\u2022" + key.substr(key.size() - 4));
  // The reply is an empty object: the key goes to the clipboard and is not part of the answer.
  EXPECT_EQ(d.studio("local_api_copy", {{"field", "api_key"}}), "ok: {}");
  ASSERT_FALSE(d.app.clipboard.empty());
  EXPECT_EQ(d.app.clipboard.back(), key);
  EXPECT_EQ(d.studio("local_api_configure", {{"enabled", false}, {"port", port}}).substr(0, 3), "ok:");
  d.host->shutdown();
  platform::set_default_secret_protector(nullptr);
}

// `n` connections to `port`, each with the start of a head and no more,
// held by a process of its own (so they take none of this one's files)
// until the crowd is let go.
struct IdleCrowd {
  // Both stay -1 when the pipes cannot be made, and the destructor skips what was not created.
  pid_t pid = -1;
  int hold = -1;
  // Stays 0 if the fork fails or the child does not report in time, so the test's count check
  // catches a crowd that never formed.
  int opened = 0;
  IdleCrowd(std::uint16_t port, int n) {
    // One pipe brings the number of connections from the child to the parent. Nothing is written
    // to the other: closing its write end is the signal to leave.
    int ready[2], held[2];
    if (::pipe(ready) != 0 || ::pipe(held) != 0) return;
    pid = ::fork();
    // The child must close its copy of the second pipe's write end, or its own read at the end
    // could not see end of file and it would hang.
    if (pid == 0) {
      ::close(ready[0]);
      ::close(held[1]);
      rlimit l{};
      ::getrlimit(RLIMIT_NOFILE, &l);
      // The test has lowered the soft limit to 1024 and the child inherits it; raising it to the
      // hard limit makes room for 1100 sockets.
      l.rlim_cur = l.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &l);
      // The blank line that ends a request head is missing, so the server has to keep waiting for
      // more. The send leaves out the terminating zero.
      static const char kStart[] = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      int count = 0;
      for (int i = 0; i < n; ++i) {
        int fd = testkit::connect_loopback(port);
        // Failed connections are not counted. Those that succeed are left open on purpose until
        // the child exits.
        if (fd < 0) continue;
        ::send(fd, kStart, sizeof kStart - 1, MSG_NOSIGNAL);
        ++count;
      }
      (void)!::write(ready[1], &count, sizeof count);
      // Blocks until the parent closes its end; the exit then drops all the connections at once.
      char c;
      (void)!::read(held[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(held[0]);
    hold = held[1];
    pollfd p{ready[0], POLLIN, 0};
    // Waits at most a minute for the child's count.
    if (::poll(&p, 1, 60000) == 1) (void)!::read(ready[0], &opened, sizeof opened);
    ::close(ready[0]);
  }
  ~IdleCrowd() {
    // Must come before the wait: the child leaves when this end closes, so waiting first would
    // never return.
    if (hold >= 0) ::close(hold);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// However many idle connections a local program opens, the desktop keeps
// the files it needs: a keyed request and the page's own call still answer.
TEST(StudioCommand, IdleLoopbackConnectionsStarveNeitherTheApiNorThePage) {
  // The child must be able to raise its own limit well above 1100, which the hard limit has to
  // allow.
  if (testkit::hard_file_limit() < 2048) GTEST_SKIP() << "the hard limit of open files is too low for the crowd";
  // The desktop's process gets fewer files than the 1100 connections to come, so a server that
  // kept them all would run out.
  testkit::ScopedFileLimit usual(1024);
  ASSERT_TRUE(usual.set);
  platform::set_default_secret_protector(std::make_shared<platform::FakeSecretProtector>());
  {
    // An inner scope, so the desktop is destroyed before the process-wide protector is reset.
    testkit::TempDir data;
    testing::Desktop d(data.path());
    std::uint16_t port = studio::pick_free_port().value();
    ASSERT_EQ(d.studio("local_api_configure", {{"enabled", true}, {"port", port}}).substr(0, 3), "ok:");
    std::string key = d.host->local_api().with([](studio::LocalApiFields& f) { return f.key; });
    {
      IdleCrowd crowd(port, 1100);
      ASSERT_EQ(crowd.opened, 1100);
      http::Request req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
      req.headers.add("Authorization", "Bearer " + key);
      // A short limit: the request must be served while the crowd is connected, not after idle
      // connections have timed out at leisure.
      req.total_timeout = std::chrono::seconds(2);
      auto listed = http::Client().send(req);
      ASSERT_TRUE(listed.ok()) << listed.error().chain();
      EXPECT_EQ(listed->status, 200);
      auto snapshot = d.send("snapshot");
      ASSERT_EQ(snapshot->answered.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
      // Being answered is not enough, as a refusal would also complete the promise.
      EXPECT_TRUE(snapshot->resolved) << snapshot->value;
    }
    d.host->shutdown();
    d.app.wait_tasks();
  }
  platform::set_default_secret_protector(nullptr);
}

TEST(StudioCommand, ImportsAWorkflowBundleAndAnswersWithItsView) {
  testkit::TempDir dir;
  Desktop d(dir.path());
  // Two nodes, the second taking output 0 of node 1 as its images; the view below counts both.
  json::Value graph = {{"1", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "m.safetensors"}}}}},
                       {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}, {"filename_prefix", "x"}}}}}};
  // A model's key joins the node's id and the input it fills: "1.ckpt_name" is ckpt_name of node
  // 1, and the view's first field carries the same key.
  json::Value manifest = {{"format", "rur-evize-comfy-workflow-v1"}, {"name", "包"}, {"nodes", json::Value::object()},
                          {"verification", {{"ran", true}}},
                          {"models", {{{"key", "1.ckpt_name"}, {"kind", "checkpoints"}, {"name", "m.safetensors"},
                                {"urls", {"https://huggingface.co/p/r/resolve/main/m.safetensors"}},
                                {"sha256", std::string(64, 'a')}}}}};
  // The upper-case extension shows that the file type is recognised whatever its case.
  fs::path zip = dir.path() / "picked" / "b.ZIP";
  fs::create_directories(zip.parent_path());
  studio::testing::write_zip(zip, {{"bundle.json", manifest.dump()}, {"workflow.api.json", graph.dump()}});

  std::string answer = d.studio("import_workflow", {{"path", zip.string()}});
  ASSERT_EQ(answer.rfind("ok: ", 0), 0u) << answer;
  json::Value view = json::Value::parse(answer.substr(4));
  EXPECT_EQ(view["name"], "包");
  EXPECT_EQ(view["engine"], "comfyui");
  EXPECT_EQ(view["nodes"], 2);
  EXPECT_EQ(view["media"], json::Value::array({"image"}));
  EXPECT_EQ(view["runnable"], true);
  EXPECT_EQ(view["fields"][0]["key"], "1.ckpt_name");

  // A second bundle with another digest for the same file needs the owner.
  manifest["name"] = "另一个";
  manifest["models"][0]["sha256"] = std::string(64, 'b');
  studio::testing::write_zip(zip, {{"bundle.json", manifest.dump()}, {"workflow.api.json", graph.dump()}});
  // The refusal carries a code and the names the owner is asked about.
  EXPECT_EQ(json::Value::parse(d.studio("import_workflow", {{"path", zip.string()}}), nullptr, false),
            json::Value({{"message", "工作流包的模型校验值与已导入的工作流「包」不同：checkpoints/m.safetensors"},
                         {"code", "model_pin_conflict"},
                         {"workflow", "包"},
                         {"model", "checkpoints/m.safetensors"}}));
  // The same bundle goes through once the owner's consent is passed as an argument.
  answer = d.studio("import_workflow", {{"path", zip.string()}, {"replace_model_pins", true}});
  EXPECT_EQ(answer.rfind("ok: ", 0), 0u) << answer;

  // The extension is right but the content is not an archive; the check compares the opening words
  // because a more detailed reason follows them.
  write(dir.path() / "picked" / "bad.zip", "no zip");
  EXPECT_EQ(d.studio("import_workflow", {{"path", (dir.path() / "picked" / "bad.zip").string()}}).rfind(
                "工作流包不是有效 ZIP: ", 0),
            0u);
  EXPECT_EQ(d.studio("import_workflow"), "缺少参数 path");
  d.app.wait_tasks();
}

// Whether `text` opens with the owner's words rather than the system's.
bool starts_in_chinese(const std::string& text) { return !text.empty() && static_cast<unsigned char>(text[0]) >= 0xE4; }

// Tries paths that are missing, of the wrong kind or too long, then an import onto a full disk.
// The answer must open with the owner's language, with the system's reason kept behind it where
// one is listed.
TEST(StudioCommand, BadPathsAndAFullDiskAreToldInChineseFirst) {
  struct Case {
    std::string action;
    std::string role;  // for migrate
    std::string path;  // below the body's own folder unless absolute
    std::string cause;  // the system's own words, kept after the owner's
  } cases[] = {
      {"import_workflow", "", "none.json", "No such file or directory"},
      {"import_workflow", "", "fifo.zip", ""},
      {"import_workflow", "", "folder.json", ""},
      {"import_workflow", "", std::string(300, 'x') + ".json", "File name too long"},
      {"migrate", "results", "/dev/zero", "Not a directory"},
      {"migrate", "results", "/proc/self/tessarix", ""},
      {"migrate", "results", std::string(300, 'x'), "File name too long"},
  };
  testkit::run_also_unprivileged([&] {
    testkit::TempDir t;
    // Opening a FIFO with no writer can block for ever, so this case also shows that the import
    // does not hang on one.
    ASSERT_TRUE(testkit::make_fifo(t / "fifo.zip"));
    fs::create_directories(t / "folder.json");
    Desktop d(t / "data");
    for (const auto& c : cases) {
      // Absolute paths such as /dev/zero are used as they are; the others are placed in this run's
      // own folder.
      const std::string path = c.path.starts_with("/") ? c.path : (t / c.path).string();
      json::Value args = {{"path", path}};
      if (!c.role.empty()) args["role"] = c.role;
      std::string answer = d.studio(c.action, args);
      // Common Chinese characters start at U+4E00, which is E4 B8 80 in UTF-8, so a first byte of
      // 0xE4 or more passes and a message opening in ASCII does not.
      EXPECT_TRUE(starts_in_chinese(answer)) << c.action << " " << c.path << ": " << answer;
      // An empty cause asks for the opening words alone.
      if (!c.cause.empty()) {
        EXPECT_NE(answer.find(c.cause), std::string::npos) << answer;
      }
    }
    d.app.wait_tasks();
  });

  testkit::SmallDisk disk;
  // The path cases above have already run by now, so a machine that cannot mount the small disk
  // skips the second half alone.
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  json::Value graph = {{"1", {{"class_type", "EmptyImage"}, {"inputs", {{"width", 8}, {"height", 8}}}}},
                       {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}, {"filename_prefix", "x"}}}}}};
  const fs::path picked = disk.point.path() / "picked.json";
  write(picked, graph.dump());
  // The file has to be readable by the unprivileged run too, which is not its owner.
  fs::permissions(picked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  testkit::run_also_unprivileged([&] {
    // The user id in the names keeps the runs apart on the shared disk, so one does not open the
    // other's data.
    const std::string me = std::to_string(::getuid());
    Desktop d(disk.point.path() / ("data-" + me));
    // The studio is opened while there is still space, so it is the import that meets the full
    // disk.
    ASSERT_EQ(d.studio("theme_get").rfind("ok: ", 0), 0u);
    const fs::path filler = disk.point.path() / ("filler-" + me);
    testkit::fill_disk(filler);
    std::string answer = d.studio("import_workflow", {{"path", picked.string()}});
    EXPECT_EQ(answer.rfind("磁盘空间已满", 0), 0u) << answer;
    d.app.wait_tasks();
    std::error_code ec;
    // Gives the space back for the next run; with an error code a failed removal does not throw.
    fs::remove(filler, ec);
  });
}

// Whether the process has ended (a zombie counts as ended).
bool gone(pid_t pid) {
  // At most 300 looks, 10 ms apart: about three seconds before the process is taken to be alive.
  for (int i = 0; i < 300; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable stat file means that the process has ended and been reaped.
    if (!stat || !std::getline(stat, line)) return true;
    // The program's name stands in parentheses and may itself contain a bracket or spaces, so the
    // last bracket is the one to trust. In "42 (python3) Z 1" the state letter is two places after
    // it.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(StudioCommand, FindsStartsStopsAndShutsDownARealComfyUI) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  testkit::TempDir dir;
  Desktop d(dir.path());
  studio::comfy_launch_settings().preferred_port = 0;
  // Laid out under the machine's home folder, where discovery must find it without being given a
  // path.
  fs::path found = fakes::lay_out_fake_comfyui(dir / "home" / "ComfyUI");

  // This form of parse does not throw: a refusal gives a value that is not an object, and the next
  // line fails with the answer's text.
  auto detected = json::Value::parse(d.studio("detect_comfy").substr(4), nullptr, false);
  ASSERT_TRUE(detected.is_object()) << d.studio("detect_comfy");
  EXPECT_EQ(fs::path(detected["root"].get<std::string>()), found);
  EXPECT_FALSE(detected["managed"].get<bool>());
  EXPECT_EQ(d.host->opened()->comfy_process.process.has_value(), false) << "discovery starts nothing";

  // Choosing the folder again runs the self-check before it becomes current.
  std::string chosen = d.studio("runtime", {{"kind", "comfy"}, {"path", found.string()}});
  ASSERT_EQ(chosen.rfind("ok: ", 0), 0u) << chosen;
  std::string id = json::Value::parse(chosen.substr(4))["id"].get<std::string>();
  EXPECT_EQ(d.studio("use_version", {{"kind", "comfy"}, {"id", id}}), "ok: {}");
  // An unknown id must be refused, in whatever words.
  EXPECT_NE(d.studio("use_version", {{"kind", "comfy"}, {"id", "nope"}}).rfind("ok: ", 0), 0u);

  // The option must reach the command line as --cpu. The later start leaves it out and must not
  // contain it, so the choice is not carried over.
  std::string started = d.studio("start_comfy", {{"cpu", true}});
  ASSERT_EQ(started.rfind("ok: ", 0), 0u) << started;
  EXPECT_NE(started.find("--cpu"), std::string::npos) << started;
  auto studio = d.host->opened();
  EXPECT_TRUE(studio->studio_in_use);
  // Taken before the stop, as the process record is not there to ask afterwards.
  pid_t first = engine_pid(studio->comfy_process);
  EXPECT_EQ(d.studio("stop_engine", {{"kind", "comfy"}}), "ok: {}");
  EXPECT_TRUE(gone(first));

  started = d.studio("start_comfy");
  ASSERT_EQ(started.rfind("ok: ", 0), 0u) << started;
  EXPECT_EQ(started.find("--cpu"), std::string::npos) << started;
  pid_t second = engine_pid(studio->comfy_process);
  // No stop action this time: the shutdown has to end the engine and clear its record by itself.
  d.host->shutdown();
  EXPECT_TRUE(gone(second));
  EXPECT_FALSE(studio->comfy_process.process.has_value());
}

// The local chat's fragments leave the studio as application events.
TEST(StudioCommand, TheLocalChatStreamsItsFragmentsAsEvents) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  testkit::TempDir dir;
  Desktop d(dir.path());
  // The fake server produces three tokens, so the pieces can be told apart from the joined reply.
  fs::path program = fakes::lay_out_fake_program(dir / "llama", "llama-server", {{"tokens", {"你", "好", "!"}}});
  // For llama the path is the program file itself; for ComfyUI above it was a folder.
  ASSERT_EQ(d.studio("runtime", {{"kind", "llama"}, {"path", program.string()}}).rfind("ok: ", 0), 0u);
  write(dir / "picked" / "m.gguf", testkit::tiny_gguf());
  std::string model = d.studio("import_model", {{"path", (dir / "picked" / "m.gguf").string()}, {"role", "gguf"}});
  ASSERT_EQ(model.rfind("ok: ", 0), 0u) << model;
  std::string id = json::Value::parse(model.substr(4))["id"].get<std::string>();
  std::string started = d.studio("start_llama", {{"id", id}, {"cpu", true}});
  ASSERT_EQ(started.rfind("ok: ", 0), 0u) << started;

  // The reply is the three tokens joined, and the events below must carry the same three singly
  // and in order.
  EXPECT_EQ(d.studio("chat", {{"text", "hi"}}), "ok: \"你好!\"");
  std::vector<json::Value> fragments;
  for (const auto& [event, payload] : d.app.events)
    if (event == "chat-fragment") fragments.push_back(payload);
  EXPECT_EQ(fragments, (std::vector<json::Value>{"你", "好", "!"}));
  d.host->shutdown();
}

TEST(StudioCommand, TheBackgroundOpenStartsOnlyTheOwnersComfyUI) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  testkit::TempDir dir;
  Desktop d(dir.path());
  studio::comfy_launch_settings().preferred_port = 0;
  fakes::lay_out_fake_comfyui(dir / "home" / "ComfyUI");
  auto running = [&] {
    auto studio = d.host->opened();
    // The process record is read under its own lock, since engine work on another thread may
    // change it.
    std::lock_guard l(studio->comfy_process.lock);
    return studio->comfy_process.process.has_value();
  };

  // Called directly and not through spawn_studio_host_open, so the result can be checked as soon
  // as it returns.
  studio::run_open_studio_host_task(*d.host);
  ASSERT_NE(d.host->opened(), nullptr);
  EXPECT_FALSE(running()) << "a ComfyUI discovery could find waits for the owner";
  // The opening brace shows that a folder was found. Detecting makes it the owner's choice without
  // starting it, which is what the next background open acts on.
  ASSERT_EQ(d.studio("detect_comfy").rfind("ok: {", 0), 0u);
  studio::run_open_studio_host_task(*d.host);
  EXPECT_TRUE(running());
  d.host->shutdown();
  EXPECT_FALSE(running());
}

TEST(StudioCommand, ChecksTheGpuAndStartsAndStopsTela) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  testkit::TempDir dir;
  fs::path program = fakes::lay_out_fake_program(dir / "tela", "tela");
  {
    auto store = studio::StudioStore::open(dir / "studio").value();
    studio::RuntimeSpec spec{"tela-1", program.parent_path(), program, "0.4.2", false};
    // The active runtime is written straight into the store, so the test needs no install step
    // before it starts Tela.
    ASSERT_TRUE(studio::put_record(*store, studio::kRuntimeActiveKind, studio::kEngineTela, spec,
                                   studio::write_runtime_spec).ok());
  }
  Desktop d(dir.path());
  EXPECT_EQ(json::Value::parse(d.studio("tela_preflight").substr(4))["reason"], "未检测到 NVIDIA 驱动（nvidia-smi 不可用）");
  // Starting gives the same reason as the preflight, before any program is launched.
  EXPECT_EQ(d.studio("start_tela", {{"checkpoint", "w"}}), "未检测到 NVIDIA 驱动（nvidia-smi 不可用）");

  studio::testing::write_script(dir / "bin" / "nvidia-smi", "echo 'CUDA Version: 13.0'; echo 'RTX 5090, 12.0'");
  // Changed while the desktop is running: the next preflight finds the script, so the earlier
  // negative result was not remembered.
  d.machine.vars["PATH"] = (dir / "bin").string() + ":" + d.machine.vars["PATH"];
  auto preflight = json::Value::parse(d.studio("tela_preflight").substr(4));
  EXPECT_EQ(preflight["supported"], true);
  EXPECT_EQ(preflight["recommended_cuda"], "cu134");

  std::string started = d.studio("start_tela", {{"checkpoint", "w.safetensors"}});
  ASSERT_EQ(started.rfind("ok: ", 0), 0u) << started;
  auto info = json::Value::parse(started.substr(4));
  EXPECT_EQ(info["studio_checkpoint"], "w.safetensors");
  EXPECT_EQ(info["studio_engine"], "tela");
  auto studio = d.host->opened();
  EXPECT_TRUE(studio->studio_in_use);
  // Read before the stop, so that the end of this very process can be checked.
  pid_t pid = engine_pid(studio->tela_process);
  EXPECT_EQ(d.studio("stop_engine", {{"kind", "tela"}}), "ok: {}");
  EXPECT_TRUE(gone(pid));
  d.app.wait_tasks();
}

}  // namespace
}  // namespace tessarix::desktop
