#include "studio-core/engines/comfy_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/util/uuid.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/test_support.h"
#include "tests/fakes/fake_runtimes.h"
#include "studio-core/testing/comfy_studio.h"
#include "tests/testkit/fake_http_server.h"

namespace tessarix::studio {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace tessarix::studio::testing;

// Follows one fresh start through everything it leaves behind: the slot, the log, the arguments,
// the base folder, the extension and the model path file. A second start then has to change none
// of it.
TEST(ComfyLaunch, StartsTheRuntimeWithItsFoldersModelPathsAndExtension) {
  ComfyStudio t;
  auto stats = start_comfyui(*t.studio, false);
  ASSERT_TRUE(stats.ok()) << stats.error().chain();
  EngineProcess* e = t.running();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(util::is_uuid_text(e->instance_id));
  const fs::path base = t.dir() / "state" / "comfyui" / e->instance_id;
  EXPECT_EQ(e->base_dir, base);
  EXPECT_TRUE(fs::exists(t.dir() / "logs" / ("comfy-" + e->instance_id + ".log")));

  const std::string port = e->base_url.substr(e->base_url.rfind(':') + 1);
  // ElementsAre checks the order and the full count, so an added, dropped or moved argument fails
  // here. The whitelist option has to stay last, because the folders of installed packs are
  // appended after the built-in extension's name.
  EXPECT_THAT(strings((*stats)["system"]["argv"]),
              ElementsAre((t.root / "main.py").string(), "--listen", "127.0.0.1", "--port", port,
                          "--disable-auto-launch", "--disable-api-nodes", "--disable-all-custom-nodes",
                          "--base-directory", base.string(), "--extra-model-paths-config",
                          (base / "extra_model_paths.yaml").string(), "--whitelist-custom-nodes",
                          "tessarin_ace_timbre"));
  EXPECT_EQ((*stats)["studio_cpu"], false);
  EXPECT_EQ((*stats)["studio_custom_nodes"], json::Value::array());
  EXPECT_EQ((*stats)["devices"][0]["type"], "cuda");

  for (const char* sub : {"input", "output", "temp", "user", "models", "custom_nodes"})
    EXPECT_TRUE(fs::is_directory(base / sub)) << sub;
  EXPECT_EQ(read_file(base / "custom_nodes" / "tessarin_ace_timbre" / "__init__.py"), comfy_extension_source());
  auto roots = load_roots(t.store());
  ASSERT_TRUE(roots.ok());
  const fs::path views = roots->models / "views" / "comfyui";
  // The expected file is built from `kModelFolders` in its own order and compared as a whole, so
  // the order of folders, the quotes and the final newline all count.
  std::string yaml = "studio:\n";
  for (const char* f : kModelFolders) {
    yaml += "  " + std::string(f) + ": \"" + (views / f).string() + "\"\n";
    EXPECT_TRUE(fs::is_directory(views / f)) << f;
  }
  EXPECT_EQ(read_file(base / "extra_model_paths.yaml"), yaml);

  // ComfyUI loaded the built-in node and sees the library's checkpoints.
  write_file(views / "checkpoints" / "sdxs_512.safetensors", "x");
  // The first element of an input's description is the list of choices, so a checkpoint written
  // after the start has to show up there without a restart.
  auto info = t.get("/object_info");
  EXPECT_TRUE(info.contains("TessarinAceStepTimbreReference"));
  EXPECT_EQ(info["CheckpointLoaderSimple"]["input"]["required"]["ckpt_name"][0],
            json::Value::array({"sdxs_512.safetensors"}));

  // Unchanged packs: the running engine answers, no new start.
  auto again = start_comfyui(*t.studio, false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *stats);
  EXPECT_EQ(t.running(), e);
  // Each start writes a log named after its own instance id. A single entry in the folder
  // therefore shows that the second call launched no process, not even one that was dropped again.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.dir() / "logs"), fs::directory_iterator()), 1);
}

// Covers both sides of the preferred port: held by a foreign server that even answers
// `/system_stats`, then free. `launch_comfyui` is called directly, so the processes belong to this
// test and do not enter the studio's slot.
TEST(ComfyLaunch, TakesThePreferredPortOnlyWhenItIsFree) {
  ComfyStudio t;
  testkit::FakeHttpServer other;
  // The foreign server gives a plausible stats answer, so a launcher that merely polled the
  // preferred port could take it for its own ComfyUI.
  other.route("GET", "/system_stats", testkit::Reply::json(200, R"({"system":{"argv":["someone else"]}})"));
  const std::string taken = other.base_url().substr(other.base_url().rfind(':') + 1);
  comfy_launch_settings().preferred_port = static_cast<std::uint16_t>(std::stoi(taken));
  auto e = launch_comfyui(t.runtime, *t.studio, t.client, false, std::nullopt);
  ASSERT_TRUE(e.ok()) << e.error().chain();
  EXPECT_NE(e->base_url, other.base_url());
  // A different address is not enough: the launch must not have sent the foreign server a single
  // request.
  EXPECT_TRUE(other.requests().empty());

  auto free = pick_free_port();
  ASSERT_TRUE(free.ok());
  // `pick_free_port` reports a port that is free now, so this time the preference can be honoured
  // and the exact address is known in advance.
  comfy_launch_settings().preferred_port = *free;
  auto second = launch_comfyui(t.runtime, *t.studio, t.client, false, std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error().chain();
  EXPECT_EQ(second->base_url, "http://127.0.0.1:" + std::to_string(*free));
  // The settings are reached through a free function and not through `t`, so the preference is put
  // back to 0 before the test ends.
  comfy_launch_settings().preferred_port = 0;
}

// The CPU flag is not symmetric. True asks for a new CPU start, even when the engine is already on
// the CPU; false only asks for a running engine and does not move a CPU engine back to the GPU.
TEST(ComfyLaunch, CpuModeIsEnteredOnlyOnRequestAndKept) {
  ComfyStudio t(json::Value{{"require_cpu", true}});
  auto gpu = start_comfyui(*t.studio, false);
  ASSERT_FALSE(gpu.ok());
  // The failed GPU start has to surface as an error that carries ComfyUI's reason. It must not
  // turn into a CPU start by itself, and the slot stays empty.
  EXPECT_THAT(gpu.error().chain(), StartsWith("引擎启动失败。"));
  EXPECT_THAT(gpu.error().chain(), HasSubstr("Torch not compiled with CUDA enabled"));
  EXPECT_EQ(t.running(), nullptr);

  auto cpu = start_comfyui(*t.studio, true);
  ASSERT_TRUE(cpu.ok()) << cpu.error().chain();
  EXPECT_EQ((*cpu)["studio_cpu"], true);
  EXPECT_EQ((*cpu)["devices"][0]["type"], "cpu");
  EXPECT_THAT(strings((*cpu)["system"]["argv"]), Contains("--cpu"));
  // The id is copied as a string because the later restart replaces the process it is read from.
  const std::string first = t.running()->instance_id;

  // Asking without the CPU flag finds an engine that already runs, so the same instance answers
  // and still reports CPU mode.
  auto kept = start_comfyui(*t.studio, false);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(t.running()->instance_id, first);
  EXPECT_EQ((*kept)["studio_cpu"], true);

  auto restarted = start_comfyui(*t.studio, true);
  ASSERT_TRUE(restarted.ok());
  EXPECT_NE(t.running()->instance_id, first);

  // A job in state "uncertain" counts as one that may still need the engine, so the restart that
  // worked a moment ago is now refused.
  put_job(t.store(), "j", "uncertain");
  EXPECT_EQ(start_comfyui(*t.studio, true).error().text(), "请等待本地任务结束后再切换到 CPU");
}

// A changed set of packs makes the next start a restart, but only once no job needs the old
// engine. The test then traces the new set through the stats, the arguments, the Python path and
// the model path file.
TEST(ComfyLaunch, ChangedNodePacksRestartComfyUIUnlessJobsNeedIt) {
  ComfyStudio t;
  ASSERT_TRUE(start_comfyui(*t.studio, false).ok());
  // Pid and id are taken by value now; after the restart the slot holds another process and the
  // old one can only be found by these copies.
  const pid_t old_pid = t.running()->child.pid();
  const std::string old_id = t.running()->instance_id;

  auto speech = t.install_pack("studio-tessarin-tts-1.0.0", "TessarinOmniVoiceSpeech");
  // A registry pack is found through its record, and its folder name is made from it: id
  // "comfyui-foo" and version "2.1.0" give "studio-registry-comfyui-foo-2.1.0". The speech pack is
  // listed without such a record.
  RegistryPack reg{"comfyui-foo", "Foo", "2.1.0", "https://example.invalid/foo.zip", {}};
  auto foo = t.install_pack("studio-registry-comfyui-foo-2.1.0", "FooNode");
  ASSERT_TRUE(t.store().put_text(runtime_scoped_name(*t.studio, t.runtime), reg.id,
                                 serialize_registry_pack(reg)).ok());
  // The speech pack comes before the registry pack. The arguments, the stats and the numbered yaml
  // sections below all repeat this order.
  EXPECT_THAT(installed_node_packs(*t.studio, t.runtime), ElementsAre(speech, foo));

  put_job(t.store(), "j", "running");
  // The refusal must leave the old engine in place, so the instance id is compared as well as the
  // message.
  EXPECT_EQ(start_comfyui(*t.studio, false).error().text(), "等待本机任务结束后才能重新加载自定义节点");
  EXPECT_EQ(t.running()->instance_id, old_id);
  put_job(t.store(), "j", "succeeded");

  auto stats = start_comfyui(*t.studio, false);
  ASSERT_TRUE(stats.ok()) << stats.error().chain();
  EXPECT_NE(t.running()->instance_id, old_id);
  // The old process is given up to five seconds to end; a restart that only replaced the slot
  // would leave it running.
  EXPECT_TRUE(ends_within(old_pid, 5s));
  EXPECT_EQ((*stats)["studio_custom_nodes"],
            json::Value::parse(R"([{"folder":"studio-tessarin-tts-1.0.0","nodes":")" + speech.nodes.string() +
                               R"(","python":")" + speech.python.string() + R"("},{"folder":"studio-registry-comfyui-foo-2.1.0","nodes":")" +
                               foo.nodes.string() + R"(","python":")" + foo.python.string() + R"("}])"));

  auto argv = strings((*stats)["system"]["argv"]);
  EXPECT_EQ(argv.front(), (t.root / "main.py").string());
  // The last four arguments are the whitelist option, the built-in extension and the two packs.
  // Both packs have to be named, since the custom nodes are otherwise all disabled.
  EXPECT_THAT(std::vector<std::string>(argv.end() - 4, argv.end()),
              ElementsAre("--whitelist-custom-nodes", "tessarin_ace_timbre", speech.folder, foo.folder));
  // The bootstrap: ComfyUI first on the module path, the speech pack's
  // dependencies second, the other packs' last.
  auto path = strings((*stats)["fake"]["sys_path"]);
  // Three entries are the least that can hold the runtime root, the speech pack's dependencies and
  // the other pack's; the check also guards the index access below.
  ASSERT_GE(path.size(), 3u);
  EXPECT_EQ(path[0], t.root.string());
  EXPECT_EQ(path[1], speech.python.string());
  EXPECT_EQ(path.back(), foo.python.string());

  auto info = t.get("/object_info");
  EXPECT_TRUE(info.contains("TessarinOmniVoiceSpeech"));
  EXPECT_TRUE(info.contains("FooNode"));
  // Each pack gets a section of its own, numbered from 0 in the order of the pack list, and the
  // file lies in the new instance's base folder.
  const fs::path yaml = t.running()->base_dir / "extra_model_paths.yaml";
  EXPECT_THAT(read_file(yaml), HasSubstr("studio_extension_0:\n  custom_nodes: \"" + speech.nodes.string() +
                                         "\"\nstudio_extension_1:\n  custom_nodes: \"" + foo.nodes.string() +
                                         "\"\n"));
}

// Takes one needed piece away from each of two packs and expects an empty list, then restores one
// piece and expects only that pack back.
TEST(ComfyLaunch, PacksThatAreNotFullyInstalledAreLeftOut) {
  ComfyStudio t;
  auto speech = t.install_pack("studio-tessarin-tts-1.0.0", "S");
  // The speech pack's folders are all present, but with this text in `deps-version` it does not
  // count as installed.
  write_file(speech.nodes.parent_path() / "deps-version", "verified-v3\n");
  // Id "bar-1" and version "1" give the folder "studio-registry-bar-1-1". The pack has a valid
  // record below, so the missing dependency folder is the one reason it is left out.
  auto reg_state = t.install_pack("studio-registry-bar-1-1", "B");
  fs::remove_all(reg_state.python);
  RegistryPack bar{"bar-1", "Bar", "1", "u", {}};
  ASSERT_TRUE(t.store().put_text(runtime_scoped_name(*t.studio, t.runtime), "bar-1", serialize_registry_pack(bar)).ok());
  EXPECT_TRUE(installed_node_packs(*t.studio, t.runtime).empty());
  // An unreadable registry record is left out alone.
  ASSERT_TRUE(t.store().put_text(runtime_scoped_name(*t.studio, t.runtime), "broken", "{}").ok());
  EXPECT_TRUE(installed_node_packs(*t.studio, t.runtime).empty());
  // With the folder back the pack is listed again, although the broken record is still in the
  // store: one bad record does not hide the good ones.
  fs::create_directories(reg_state.python);
  EXPECT_THAT(installed_node_packs(*t.studio, t.runtime), ElementsAre(reg_state));
}

// The port is picked free a moment before ComfyUI binds it. When another
// program takes it in between, ComfyUI ends at once, and the start goes
// again on a fresh port.
TEST(ComfyLaunch, APortTakenBeforeComfyUIBindsItIsPickedAgain) {
  ComfyStudio t(json::Value{{"squat_once", true}});
  auto started = start_comfyui(*t.studio, false);
  const fs::path squatter = t.root / "squatter.pid";
  // The squatter is killed before the first assertion that can end the test, so a failed start
  // does not leave it holding the port.
  if (fs::exists(squatter)) ::kill(std::stoi(read_file(squatter)), SIGKILL);
  ASSERT_TRUE(started.ok()) << started.error().chain();
  // Without this file the port was not taken at all, and the start would have succeeded without
  // trying a second one.
  ASSERT_TRUE(fs::exists(squatter));
  EngineProcess* e = t.running();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(t.get("/system_stats")["system"]["argv"].is_array(), true);
}

// Stopping has to reach the worker that ComfyUI spawned as well as ComfyUI itself. The refusals
// come first, while a job still needs the engine, and the same call succeeds once the job has
// failed.
TEST(ComfyLaunch, StopEndsTheWholeTreeAndRefusesWhileJobsNeedTheEngine) {
  ComfyStudio t(json::Value{{"spawn_worker", true}});
  ASSERT_TRUE(start_comfyui(*t.studio, false).ok());
  EngineProcess* e = t.running();
  // The pid is copied because a successful stop empties the slot, after which `e` must not be
  // used.
  const pid_t pid = e->child.pid();
  const pid_t worker = std::stoi(read_file(e->base_dir / "worker.pid"));
  ASSERT_FALSE(process_gone(worker));

  put_job(t.store(), "j", "uncertain");
  EXPECT_EQ(stop_engine(*t.studio, "comfy").error().text(), "请先取消或等待队列任务结束");
  // "comfy" and "tela" are both held back by the job. "llama" is not: its stop succeeds and sets
  // `chat_stop`. A name that is none of these gets an error of its own.
  EXPECT_EQ(stop_engine(*t.studio, "tela").error().text(), "请先取消或等待队列任务结束");
  EXPECT_NE(t.running(), nullptr);
  EXPECT_TRUE(stop_engine(*t.studio, "llama").ok());
  EXPECT_TRUE(t.studio->chat_stop);
  EXPECT_EQ(stop_engine(*t.studio, "tela2").error().text(), "未知引擎");

  put_job(t.store(), "j", "failed");
  ASSERT_TRUE(stop_engine(*t.studio, "comfy").ok());
  EXPECT_EQ(t.running(), nullptr);
  // ComfyUI itself has to be gone when the stop returns, while the worker may take up to five
  // seconds more.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(ends_within(worker, 5s));
  EXPECT_TRUE(stop_engine(*t.studio, "comfy").ok());  // an empty slot is no error
}

TEST(ComfyLaunch, AComfyUIThatExitsAtOnceLeavesNothingRunning) {
  ComfyStudio t(json::Value{{"exit_at_once", true}});
  auto s = start_comfyui(*t.studio, false);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().chain(), StartsWith("引擎启动失败。"));
  EXPECT_THAT(s.error().chain(), HasSubstr("fake ComfyUI exits at once"));
  EXPECT_EQ(t.running(), nullptr);
}

// The two entry points treat a missing runtime differently: an explicit start is an error, while a
// start on demand succeeds with the value false, so a caller has to look at both layers of the
// result.
TEST(ComfyLaunch, WithoutARuntimeThereIsNothingToStart) {
  ComfyStudio t(json::Value::object(), false);
  EXPECT_EQ(start_comfyui(*t.studio, false).error().text(), "请先准备 ComfyUI 环境");
  auto ensured = ensure_comfyui_running(*t.studio);
  ASSERT_TRUE(ensured.ok());
  EXPECT_FALSE(*ensured);
}

// The value true means that an engine runs, whether this call started it or found it. The second
// call must leave the same process in the slot.
TEST(ComfyLaunch, StartOnDemandKeepsARunningEngine) {
  ComfyStudio t;
  auto ensured = ensure_comfyui_running(*t.studio);
  ASSERT_TRUE(ensured.ok()) << ensured.error().chain();
  EXPECT_TRUE(*ensured);
  EngineProcess* e = t.running();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(*ensure_comfyui_running(*t.studio));
  EXPECT_EQ(t.running(), e);
}

// The studio's client keeps its connection to ComfyUI; the stand-in must
// answer a kept-alive request at once, not after a delayed ACK.
TEST(ComfyLaunch, KeptAliveRequestsAreAnsweredAtOnce) {
  ComfyStudio t;
  auto ensured = ensure_comfyui_running(*t.studio);
  ASSERT_TRUE(ensured.ok()) << ensured.error().chain();
  EngineProcess* e = t.running();
  ASSERT_NE(e, nullptr);
  std::vector<double> ms;
  for (int i = 0; i < 7; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = t.client.get(e->base_url + "/system_stats");
    // The time is taken before the reply is checked, so the assertion's work does not count
    // towards it.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(r.ok() && r->status == 200);
  }
  std::sort(ms.begin(), ms.end());
  // With seven sorted samples, index 3 is the median, so up to three slow rounds on a busy machine
  // do no harm. A delayed ACK, about 40 ms on Linux, in most rounds would push it over the limit.
  EXPECT_LT(ms[ms.size() / 2], 20.0);
}

// Cleanup happens as part of a start, so the test starts ComfyUI twice: once with a job that
// blocks the removal and once without. Four folders then show which ones go and which stay.
TEST(ComfyLaunch, EarlierBaseFoldersOfEndedStartsAreRemoved) {
  ComfyStudio t;
  const fs::path comfy_dirs = t.dir() / "state" / "comfyui";
  // The old folder is named by a UUID like a real instance, while "notes" is not; only the first
  // may be taken for the leftovers of an ended start.
  const std::string stale = util::uuid_v4();
  write_file(comfy_dirs / stale / "output" / "old.png", "x");
  write_file(comfy_dirs / "notes" / "keep.txt", "x");

  put_job(t.store(), "j", "uncertain");  // its engine's files may still be read
  ASSERT_TRUE(start_comfyui(*t.studio, false).ok());
  EXPECT_TRUE(fs::exists(comfy_dirs / stale));

  put_job(t.store(), "j", "failed");
  // The id is copied because the restart below replaces this process, and its folder is then
  // expected to be gone.
  auto running = t.running()->instance_id;
  // A ComfyUI started outside the slot (a candidate) keeps its folder too.
  auto candidate = launch_comfyui(t.runtime, *t.studio, t.client, false, std::nullopt);
  ASSERT_TRUE(candidate.ok());
  // The new pack is what makes the next call a restart. With unchanged packs the running engine
  // would answer, and no new start would clean up.
  t.install_pack("studio-tessarin-tts-1.0.0", "S");
  // The cleanup asks the machine which ComfyUIs run: here, the real ones.
  struct RealProcesses : FakeMachine {
    // Reads the real process table, so that the candidate launched above is seen as running and
    // its folder is spared.
    std::vector<platform::RunningProcess> comfy_processes() const override {
      return platform::read_comfy_processes("/proc");
    }
  };
  RealProcesses machine;
  machine.use_home(t.scratch / "home", std::getenv("PATH"));
  ASSERT_TRUE(start_comfyui(*t.studio, false).ok());
  // Gone are the planted folder and the one of the engine just replaced. The new engine's, the
  // candidate's and the unrelated folder remain.
  EXPECT_FALSE(fs::exists(comfy_dirs / stale));
  EXPECT_FALSE(fs::exists(comfy_dirs / running));
  EXPECT_TRUE(fs::exists(comfy_dirs / t.running()->instance_id));
  EXPECT_TRUE(fs::exists(candidate->base_dir));
  EXPECT_TRUE(fs::exists(comfy_dirs / "notes" / "keep.txt"));
}

// Each block uses a studio of its own: a runtime found but not recorded, a studio that is
// stopping, a start by the background thread, and a studio closed during the delay.
TEST(ComfyLaunch, AutostartUsesOnlyARecordedRuntime) {
  {
    // A ComfyUI in the owner's home is discoverable, but not recorded.
    ComfyStudio t(json::Value::object(), false);
    fakes::lay_out_fake_comfyui(t.scratch / "home" / "ComfyUI");
    auto found = resolve_runtime(*t.studio, kEngineComfy);
    // Shows that the runtime can be found, so the empty slot below is due to the missing record
    // and not to a failed search.
    ASSERT_TRUE(found.ok() && found->has_value());
    std::shared_ptr<Studio> shared(std::move(t.studio));
    comfyui_autostart(shared, shared->threads);
    // The slot is shared with the studio's threads and is read under its lock. As `lock` is
    // declared after `shared`, it is released before the studio can be destroyed.
    std::lock_guard lock(shared->comfy_process.lock);
    EXPECT_FALSE(shared->comfy_process.process.has_value());
  }
  {
    ComfyStudio t;
    // The runtime is recorded here, so the stopping flag is the only thing that keeps the
    // autostart from launching.
    t.studio->stopping = true;
    std::shared_ptr<Studio> shared(std::move(t.studio));
    comfyui_autostart(shared, shared->threads);
    std::lock_guard lock(shared->comfy_process.lock);
    EXPECT_FALSE(shared->comfy_process.process.has_value());
  }
  {
    ComfyStudio t;
    std::shared_ptr<Studio> shared(std::move(t.studio));
    ASSERT_TRUE(spawn_comfyui_autostart_thread(shared).ok());
    bool started = false;
    // Waits up to 15 seconds, 150 rounds of 100 ms. The lock is taken after the sleep and dropped
    // at the end of each round, so the thread can fill the slot in between.
    for (int i = 0; i < 150 && !started; ++i) {
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(shared->comfy_process.lock);
      started = shared->comfy_process.process.has_value();
    }
    EXPECT_TRUE(started);
    // The thread lets go of the studio once its start is done.
    for (int i = 0; i < 100 && shared.use_count() > 1; ++i) std::this_thread::sleep_for(50ms);
    // A count of one means that only this test still owns the studio; a reference kept by the
    // thread would keep the studio from closing.
    EXPECT_EQ(shared.use_count(), 1);
  }
  {
    // The studio closes before the delay ends: the thread does nothing.
    ComfyStudio t;
    // A weak pointer watches the studio without keeping it alive, so it shows whether the end of
    // the inner block really destroyed it.
    std::weak_ptr<Studio> weak;
    {
      std::shared_ptr<Studio> shared(std::move(t.studio));
      weak = shared;
      ASSERT_TRUE(spawn_comfyui_autostart_thread(shared).ok());
    }
    EXPECT_TRUE(weak.expired()) << "the close ends the delay and waits for the thread";
  }
}

// Walks the search for FFmpeg from the weakest place to the strongest, then starts ComfyUI and
// reads back the environment it was given.
TEST(ComfyLaunch, FfmpegFromPathGoesFirstAndPythonSettingsAreCleared) {
  ComfyStudio t;
  const fs::path ff = t.scratch / "ffmpeg-bin";
  write_file(ff / "ffmpeg", "#!/bin/sh\n");
  // A PATH of our own: the machine may well have an FFmpeg of its own.
  fs::create_directories(t.scratch / "empty-bin");
  t.machine.vars["PATH"] = (t.scratch / "empty-bin").string();
  EXPECT_FALSE(ensure_ffmpeg(*t.studio).ok());  // not on PATH yet
  // The folder goes in front of the real PATH, which stays available for the other programs the
  // test needs.
  t.machine.vars["PATH"] = ff.string() + ":" + std::getenv("PATH");
  fs::permissions(ff / "ffmpeg", fs::perms::owner_all);
  // `ffmpeg` alone is not enough: its folder must hold `ffprobe` too, and the message differs from
  // the case where nothing is found.
  EXPECT_EQ(ensure_ffmpeg(*t.studio).error().text(), "FFmpeg 所在目录缺少 ffprobe");
  write_file(ff / "ffprobe", "#!/bin/sh\n");
  fs::permissions(ff / "ffprobe", fs::perms::owner_all);
  ASSERT_EQ(ensure_ffmpeg(*t.studio).value(), ff);

  // A build under the runtimes root comes first: three levels deep is found,
  // four is not; the older place is only read.
  const fs::path runtimes = load_roots(t.studio->store()).value().runtimes;
  // Here `ffprobe` lies below a, b, c and d, one level too deep, so the folder from PATH still
  // wins.
  write_file(runtimes / "ffmpeg/a/b/c/d/ffprobe", "");
  EXPECT_EQ(ensure_ffmpeg(*t.studio).value(), ff);
  // This older place already beats PATH, but it loses to the build added next under `ffmpeg`.
  write_file(runtimes / "lipsync/ffmpeg/x/bin/ffprobe", "");
  EXPECT_EQ(ensure_ffmpeg(*t.studio).value(), runtimes / "lipsync/ffmpeg/x/bin");
  write_file(runtimes / "ffmpeg/build/bin/ffprobe", "");
  EXPECT_EQ(ensure_ffmpeg(*t.studio).value(), runtimes / "ffmpeg/build/bin");
  // Both places are cleared so that the start below uses the folder from PATH again, which is the
  // one `env_path` is compared with.
  fs::remove_all(runtimes / "ffmpeg");
  fs::remove_all(runtimes / "lipsync");

  ::setenv("PYTHONPATH", "/somewhere/else", 1);
  // `PYTHONPATH` is set in the test's own environment only around this call, and is unset before
  // an assertion can leave the test.
  auto stats = start_comfyui(*t.studio, false);
  ::unsetenv("PYTHONPATH");
  ASSERT_TRUE(stats.ok()) << stats.error().chain();
  const auto& fake = (*stats)["fake"];
  EXPECT_THAT(fake["env_path"].get<std::string>(), StartsWith(ff.string() + ":"));
  EXPECT_EQ(fake["env_unset"], json::Value::array({"PYTHONPATH", "PYTHONHOME"}));
  EXPECT_EQ(fake["env_flags"], json::Value({{"PYTORCH_ENABLE_MPS_FALLBACK", "1"}, {"PYTHONDONTWRITEBYTECODE", "1"},
                                            {"PYTHONNOUSERSITE", "1"}}));
}

// The stand-in serves the rest of ComfyUI's interface the job code uses.
TEST(ComfyStandIn, QueuesRunsUploadsServesFilesAndReports) {
  ComfyStudio t;
  ASSERT_TRUE(start_comfyui(*t.studio, false).ok());
  const std::string base = t.running()->base_url;

  http::Request upload;
  upload.method = "POST";
  upload.url = base + "/upload/image";
  upload.multipart = http::Multipart{};
  upload.multipart->file_bytes("image", "in.png", "PNGDATA", "image/png").field("overwrite", "true");
  auto up = t.client.send(upload);
  ASSERT_TRUE(up.ok() && up->status == 200);
  EXPECT_EQ(json::Value::parse(up->body), json::Value({{"name", "in.png"}, {"subfolder", ""}, {"type", "input"}}));
  EXPECT_EQ(t.get("/object_info")["LoadImage"]["input"]["required"]["image"][0], json::Value::array({"in.png"}));

  write_file(load_roots(t.store())->models / "views" / "comfyui" / "checkpoints" / "m.safetensors", "x");
  // A link is a pair of node id and output index: `{"2", 0}` becomes the JSON array ["2", 0], the
  // first output of node 2. Node 9 saves the image, so the result is looked up under "9" later.
  json::Value graph = {{"1", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "m.safetensors"}}}}},
                       {"2", {{"class_type", "LoadImage"}, {"inputs", {{"image", "in.png"}}}}},
                       {"4", {{"class_type", "EmptyLatentImage"},
                       {"inputs", {{"width", 8}, {"height", 8}, {"batch_size", 1}}}}},
                {"9", {{"class_type", "SaveImage"},
                       {"inputs", {{"images", {"2", 0}}, {"filename_prefix", "job"}}}}}};
  http::Request post;
  post.method = "POST";
  post.url = base + "/prompt";
  post.body = json::Value{{"prompt", graph}, {"prompt_id", "p-1"}, {"client_id", "c"}}.dump();
  auto queued = t.client.send(post);
  ASSERT_TRUE(queued.ok() && queued->status == 200) << (queued.ok() ? queued->body : queued.error().chain());
  EXPECT_EQ(json::Value::parse(queued->body)["prompt_id"], "p-1");

  json::Value entry;
  // Until the run is recorded, the history lacks "p-1" and the default gives an empty object, so
  // the loop goes on for up to 100 rounds of 20 ms, about two seconds.
  for (int i = 0; i < 100 && !entry.contains("status"); ++i) {
    std::this_thread::sleep_for(20ms);
    entry = t.get("/history/p-1").value("p-1", json::Value::object());
  }
  EXPECT_EQ(entry["status"]["status_str"], "success");
  auto image = entry["outputs"]["9"]["images"][0];
  auto view = t.client.get(base + "/view?filename=" + image["filename"].get<std::string>() + "&type=output");
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->status, 200);
  // A PNG file starts with the byte 0x89 followed by the letters "PNG", so the comparison skips
  // the first byte.
  EXPECT_EQ(view->body.substr(1, 3), "PNG");
  EXPECT_EQ(t.client.get(base + "/view?filename=missing.png&type=output")->status, 404);
  EXPECT_EQ(t.get("/queue"), json::Value({{"queue_pending", json::Value::array()}, {"queue_running", json::Value::array()}}));

  // Only the checkpoint name changes, to a file that does not exist. The prompt must be refused
  // when it is queued, with the error filed under node "1", which names that file.
  graph["1"]["inputs"]["ckpt_name"] = "absent.safetensors";
  post.body = json::Value{{"prompt", graph}}.dump();
  auto refused = t.client.send(post);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(json::Value::parse(refused->body)["node_errors"].contains("1"));
}

// A websocket client just big enough to read the stand-in's text frames.
class WsReader {
 public:
  // Connects and does the upgrade request. It reports no error of its own: on a failure it returns
  // early, and the caller notices because `handshake()` lacks the expected 101 reply.
  WsReader(std::uint16_t port, const std::string& client_id) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Reads give up after five seconds, so a message that does not come makes `next()` return null
    // instead of hanging the test.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string hello = "GET /ws?clientId=" + client_id +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, hello.data(), hello.size(), 0) != static_cast<ssize_t>(hello.size())) return;
    // The header is read one byte at a time so that nothing after the blank line is consumed; the
    // first frame may follow at once and belongs to `next()`.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) return;
      head_ += c;
    }
  }
  ~WsReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& handshake() const { return head_; }
  // The next message, or null when none came.
  json::Value next() {
    // A frame starts with two bytes; the low seven bits of the second are the length. The value
    // 126 means that the length is in the next two bytes, 127 in the next eight, high byte first.
    // The bytes 0x01 0x2C give 1 * 256 + 44 = 300.
    unsigned char h[2];
    if (!read_exact(h, 2)) return json::Value();
    std::uint64_t n = h[1] & 0x7f;
    if (n == 126 || n == 127) {
      unsigned char ext[8];
      std::size_t k = n == 126 ? 2 : 8;
      if (!read_exact(ext, k)) return json::Value();
      n = 0;
      for (std::size_t i = 0; i < k; ++i) n = (n << 8) | ext[i];
    }
    std::string payload(n, '\0');
    if (!read_exact(payload.data(), n)) return json::Value();
    // The last argument turns exceptions off, so a payload that is not JSON does not throw out of
    // the reader.
    return json::Value::parse(payload, nullptr, false);
  }

 private:
  // `recv` may deliver less than asked for, so it is repeated until all n bytes are there. Zero
  // means that the peer closed, and a negative result is an error or the time limit; both count as
  // failure.
  bool read_exact(void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Stays negative when no socket could be made, which the destructor checks before closing.
  int fd_ = -1;
  std::string head_;
};

// The websocket is opened before the prompt is posted and uses the same client id, so the run's
// messages reach it from the first one on. The two-second run leaves time for the interrupt.
TEST(ComfyStandIn, ReportsARunOverTheWebsocketAndCanBeInterrupted) {
  ComfyStudio t(json::Value{{"run_seconds", 2}});
  ASSERT_TRUE(start_comfyui(*t.studio, false).ok());
  const std::string base = t.running()->base_url;
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  WsReader ws(port, "client-1");
  ASSERT_THAT(ws.handshake(), StartsWith("HTTP/1.1 101"));
  EXPECT_EQ(ws.next()["type"], "status");

  http::Request post;
  post.method = "POST";
  post.url = base + "/prompt";
  json::Value graph = {{"4", {{"class_type", "EmptyLatentImage"},
                              {"inputs", {{"width", 8}, {"height", 8}, {"batch_size", 1}}}}}};
  post.body = json::Value{{"prompt", graph}, {"prompt_id", "p-ws"}, {"client_id", "client-1"}}.dump();
  ASSERT_TRUE(t.client.send(post).ok());
  std::vector<std::string> seen;
  // Ends at one of the two final messages, or at null when the socket closes or stays silent for
  // five seconds.
  for (json::Value m = ws.next(); !m.is_null(); m = ws.next()) {
    seen.push_back(m["type"]);
    // ComfyUI reports no steps for a latent; the interrupt comes while it runs.
    if (seen.back() == "executing" && !m["data"]["node"].is_null()) {
      http::Request stop;
      stop.method = "POST";
      stop.url = base + "/interrupt";
      ASSERT_TRUE(t.client.send(stop).ok());
    }
    if (seen.back() == "execution_interrupted" || seen.back() == "execution_success") break;
  }
  EXPECT_THAT(seen, Contains("execution_start"));
  EXPECT_THAT(seen, Contains("executing"));
  // Has to come before `back()`, which is undefined on an empty vector.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "execution_interrupted");
  json::Value entry;
  for (int i = 0; i < 100 && !entry.contains("status"); ++i) {
    std::this_thread::sleep_for(20ms);
    entry = t.get("/history/p-ws").value("p-ws", json::Value::object());
  }
  EXPECT_EQ(entry["status"]["status_str"], "error");
  // Each recorded message is a pair of name and data, so index 0 of the last one is the name of
  // the event that ended the run.
  EXPECT_EQ(entry["status"]["messages"].back()[0], "execution_interrupted");
}

TEST(ComfyStandIn, CanBeToldToDropItsSocket) {
  ComfyStudio t(json::Value{{"drop_socket_after", 1}});
  ASSERT_TRUE(start_comfyui(*t.studio, false).ok());
  const std::string base = t.running()->base_url;
  WsReader ws(static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1))), "client-1");
  EXPECT_EQ(ws.next()["type"], "status");
  EXPECT_TRUE(ws.next().is_null()) << "the socket is closed after one message";
}

}  // namespace
}  // namespace tessarix::studio
