// The replies the pages read, recorded from the real command router in the
// states that matter, with fakes only at the edge: the fake platform and
// cloud, the ComfyUI and llama-server stand-ins, scripted machine counters.
// Each reply is written under ui/contract/replies/<command>[.<action>]/
// <state>.json and the run fails when one differs from the committed file;
// ui/contract/arguments.json holds the values the back end accepts for the
// enumerated arguments the pages send. How values that change between
// runs are normalised is said in recorder.h.
//
// Re-record after changing a reply (and review the difference):
//   TESSARIX_RECORD=1 ctest --test-dir build -R contract_replies
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "core/fs/atomic_write.h"
#include "core/http/client.h"
#include "core/image/test_images.h"
#include "core/json/value.h"
#include "core/util/clock.h"
#include "core/util/sha256.h"
#include "platform/paths/paths.h"
#include "platform/secret/secret.h"
#include "platform/system_load/fake_system_load.h"
#include "src/cloud_studio/models.h"
#include "src/cloud_studio/state.h"
#include "src/shell/neighbours.h"
#include "src/shell/router.h"
#include "src/shell/startup.h"
#include "src/wire/platform.h"
#include "src/studio_agent/provider_stream.h"
#include "src/studio_agent/values.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/install/studio_tasks.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/local_chat/local_chat.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/bundle_zip.h"
#include "studio-core/workflows/api_graph.h"
#include "tests/contract/quick_jobs.h"
#include "tests/contract/recording_shell.h"
#include "tests/contract/recorder.h"
#include "tests/contract/routed_desktop.h"
#include "tests/desktop_doubles/fake_app.h"
#include "tests/desktop_doubles/studio_desktop_fixture.h"
#include "tests/fakes/fake_cloud.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/fakes/wait.h"
#include "tests/studio_agent_doubles/turn_fixture.h"
#include "tests/testkit/safetensors_file.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/gguf_file.h"

namespace tessarix::contract {
namespace {
namespace pd = platform::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::FakeApp;

using desktop::testing::Answer;

// Machine counters that move by a fixed step per sample.
std::shared_ptr<platform::FakeSystemLoad> stepping_load() {
  auto load = std::make_shared<platform::FakeSystemLoad>();
  load->cpu = platform::CpuTimes{0, 0};
  load->cpus = {{"演示处理器", 3200}, {"演示处理器", 3200}};
  load->mem = platform::MemoryReading{64ull << 30, 40ull << 30, 1ull << 30, 2ull << 30,
                                      std::make_pair(std::uint64_t{30} << 30, std::uint64_t{80} << 30), 8ull << 30};
  platform::VolumeReading v;
  v.mount = "/srv";
  v.label = "数据盘";
  v.total = 2000ull << 30;
  v.available = 800ull << 30;
  v.bytes_read = 0;
  v.bytes_written = 0;
  v.busy_ms = 0;
  v.rotational = false;
  load->vols = {v};
  load->nets = std::vector<platform::InterfaceReading>{{"eth0", 0, 0, true}};
  load->gpus = {{"card0", 45.0, 6ull << 30, 24ull << 30, 1ull << 29}};
  load->step = platform::FakeSystemLoad::Step{.cpu = {300, 1000},
                                              .bytes_read = 12ull << 20,
                                              .bytes_written = 3ull << 20,
                                              .busy_ms = 100,
                                              .received = 2ull << 20,
                                              .sent = 180ull << 10};
  return load;
}

// One desktop process on a data folder of its own: the states the
// application registers at start-up, the fake window framework, and every
// call routed as the page's bridge routes it.
struct World : RoutedDesktop {
  std::string state;
  std::shared_ptr<platform::FakeSystemLoad> load = stepping_load();
  util::FakeClock clock{std::chrono::system_clock::time_point(1767225600000ms)};
  fs::path comfy;
  // Stands in for the file manager: the cloud studio's start keeps the
  // first one registered.
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();

  explicit World(std::string name) : state(std::move(name)) {
    machine.adapters = std::vector<std::string>{"演示独立显卡 24GB"};
    open(dir / "keys" / "k", [](desktop_agent::AgentOptions& o) { o.app_version = "0.1.49"; });
    app.states().manage(std::make_shared<desktop::Monitor>(
        system_monitor::SamplerOptions{load, &clock, std::vector<fs::path>{}}));
    app.states().manage(std::make_shared<desktop::MachineIdentity>(
        desktop::MachineIdentity{"machine-hash-1", "演示设备", "演示独立显卡 24GB", "Debian"}));
    app.states().manage(std::make_shared<desktop::AppUpdater>(dir / "updates"));
    app.states().manage(std::static_pointer_cast<pd::FileShell>(shell));
    cloud_studio::FollowUpOptions follow;
    follow.wait = [](std::uint32_t) { return 20ms; };
    follow.allow_loopback_media = true;
    desktop::start_cloud_studio(app, dir.path(), follow);
    for (const auto& w : app.context().config.windows) (void)app.create_window(w, "");
    ui.start(app, 5ms);
  }
  ~World() { close(); }

  ojson studio(const std::string& action, nlohmann::json args = nlohmann::json::object()) {
    return call("studio", {{"action", action}, {"args", std::move(args)}});
  }
  ojson assistant(const std::string& action, nlohmann::json args = nlohmann::json::object()) {
    return call("studio_agent", {{"action", action}, {"args", std::move(args)}});
  }

  // Records a reply as this state's; a refusal fails the test unless asked
  // for, and so does a success where a refusal is the point.
  ojson record(const std::string& folder, const ojson& reply, bool refusal_expected = false) {
    return record_reply(norm, folder, state, reply, refusal_expected);
  }
  // Records whatever the back end answers, for calls whose refusal in this
  // state is as much the page's concern as their success.
  void either(const std::string& folder, const ojson& reply) { check_reply(folder, state, norm.apply(reply)); }
  ojson command(const std::string& name, nlohmann::json args = nlohmann::json::object(), bool refusal = false) {
    return record(reply_folder(name), call(name, std::move(args)), refusal);
  }
  ojson action(const std::string& name, nlohmann::json args = nlohmann::json::object(), bool refusal = false) {
    return record(reply_folder("studio", name), studio(name, std::move(args)), refusal);
  }
  ojson agent_action(const std::string& name, nlohmann::json args = nlohmann::json::object(), bool refusal = false) {
    return record(reply_folder("studio_agent", name), assistant(name, std::move(args)), refusal);
  }
  // Runs `f` recording under another state name.
  template <class F>
  void check_state(const std::string& name, F f) {
    std::string saved = state;
    state = name;
    f();
    state = saved;
  }
  // The payloads of `event` sent so far, in order, recorded as one file.
  // With `distinct`, a payload sent before is left out: how often a poll
  // loop repeats one depends on the machine's timing, not on the back end.
  void events(const std::string& event, const std::function<void(ojson&)>& adjust = {}, bool distinct = false) {
    ojson all = ojson::array();
    {
      std::lock_guard l(app.mu);
      for (const auto& [name, payload] : app.events) {
        if (name != event) continue;
        ojson e = ojson::parse(payload.dump());
        if (!distinct || std::find(all.begin(), all.end(), e) == all.end()) all.push_back(std::move(e));
      }
    }
    if (adjust)
      for (auto& e : all) adjust(e);
    EXPECT_FALSE(all.empty()) << event;
    check_reply(event_folder(event), state, norm.apply(all));
  }

  // A ComfyUI stand-in as the studio's runtime, with a text-to-image
  // workflow and its checkpoint.
  void with_comfyui(const nlohmann::json& settings = nlohmann::json::object()) {
    comfy = fakes::lay_out_fake_comfyui(dir / "ComfyUI", settings);
    auto studio = host->open().value();
    studio::RuntimeSpec rt{"comfy-1", comfy, fakes::fake_comfyui_python(comfy), "0.3.99", false};
    EXPECT_TRUE(studio::put_record(studio->store(), studio::runtime_kind(studio::kEngineComfy), rt.id, rt,
                                   studio::write_runtime_spec).ok());
    EXPECT_TRUE(studio::put_record(studio->store(), studio::kRuntimeActiveKind, studio::kEngineComfy, rt,
                                   studio::write_runtime_spec).ok());
    studio::Workflow w;
    w.id = "local-t2i";
    w.name = "文生图";
    w.revision = "r1";
    w.graph = studio::deserialize_api_graph(nlohmann::json::parse(fakes::kFakeTextToImageGraph)).value();
    EXPECT_TRUE(studio::put_record(studio->store(), "workflow", w.id, w, studio::write_workflow).ok());
    auto roots = studio::load_roots(studio->store()).value();
    fs::path ckpt = roots.models / "views" / "comfyui" / "checkpoints" / "tiny.safetensors";
    fs::create_directories(ckpt.parent_path());
    std::ofstream(ckpt) << "w";
  }
  // The llama-server stand-in as the studio's engine, a model file to import
  // beside it; the stand-in's program.
  fs::path with_llama() {
    fs::path program = fakes::lay_out_fake_program(dir / "llama", "llama-server");
    auto studio = host->open().value();
    studio::RuntimeSpec runtime{"llama-1", program.parent_path(), program, "b9780", false};
    EXPECT_TRUE(studio::put_record(studio->store(), studio::kRuntimeActiveKind, studio::kEngineLlama, runtime,
                                   studio::write_runtime_spec).ok());
    testkit::write_file(dir / "picked" / "qwen.gguf", testkit::tiny_gguf());
    return program;
  }
  // The stand-in running a model imported beside it; its program, or
  // nothing when it did not start.
  fs::path started_llama() {
    fs::path program = with_llama();
    auto model = studio("import_model", {{"path", (dir / "picked" / "qwen.gguf").string()}, {"role", "gguf"}});
    studio::llama_launch_settings().health_seconds = 20;
    auto started = studio("start_llama", {{"id", model.value("id", "")}, {"context", 4096}, {"cpu", true}});
    EXPECT_FALSE(started.contains("error")) << started.dump();
    return started.contains("error") ? fs::path() : program;
  }
  void comfy_settings(const nlohmann::json& s) { std::ofstream(comfy / "fake-settings.json") << s.dump(); }
  std::string job_status(const std::string& id) { return studio::load_job(*host->opened(), id).value().status; }
  bool wait_job(const std::string& id, std::initializer_list<const char*> wanted, std::chrono::milliseconds limit = 60s) {
    return fakes::wait_until([&] {
      std::string s = job_status(id);
      for (const char* w : wanted)
        if (s == w) return true;
      return false;
    }, limit);
  }
};

struct ContractReplies : QuickJobs {};

// A machine just installed: nothing bound, no runtime, no model.
TEST_F(ContractReplies, Fresh) {
  World w("fresh");
  w.command("get_agent_status");
  w.command("get_cloud_connection");
  w.command("get_claimable_workflows");
  w.command("get_runtime_logs");
  w.command("get_comfy_queue");
  w.command("list_cloud_workflows", {}, true);
  w.command("cloud_studio_status");
  w.command("cloud_studio_auto_auth", {{"apiOrigin", nullptr}, {"forceRefresh", false}});
  w.command("cloud_studio_jobs", {{"mode", nullptr}});
  w.action("snapshot");
  w.action("theme_get");
  w.action("hardware");
  w.action("model_cleanup_preview");
  w.action("expand_h3_prompt", {{"prompt", "海边日落"}, {"mode", "t2v"}});
  w.action("workflow_dependencies", {{"id", "sdxs-text"}, {"inputs", nlohmann::json::object()}}, true);
  w.action("theme", {{"theme", "light"}});
  w.action("detect_comfy");
  w.action("stop_engine", {{"kind", "llama"}});
  w.action("local_api_configure", {{"enabled", false}, {"port", 18640}, {"rotate", false}});
  w.action("start_comfy", {}, true);
  auto settings = w.studio("snapshot")["download_settings"];
  settings["max_connections"] = 12;
  w.action("download_settings_save", {{"settings", nlohmann::json::parse(settings.dump())}});
  w.check_state("saved", [&] { w.action("snapshot"); });
  w.command("get_order_history", {}, true);
  w.agent_action("list");
  w.agent_action("provider_get");
  w.agent_action("external_status");
  // No platform address anywhere: nothing is asked.
  w.command("check_app_update", {{"baseUrl", nullptr}});
  // 只保存地址: the address without a key.
  w.command("save_cloud_connection", {{"baseUrl", "https://cloud.example"}, {"developerKey", nullptr}});
  auto session = w.agent_action("new");
  std::string id = session.value("id", "");
  w.agent_action("config_save", {{"global_instructions", "回答尽量简短。"}});
  w.agent_action("config_get");
  w.agent_action("session_instructions", {{"session", id}, {"instructions", "只用中文回答。"}});
  w.agent_action("open", {{"session", id}});
  w.agent_action("fork", {{"session", id}});
  w.agent_action("inspect_harness", {{"session", id}, {"plugins", {"inspector"}}, {"mcpServer", nullptr}});
  w.agent_action("stop", {{"session", id}}, true);
  w.agent_action("setup_update_inputs", {{"workflow", "local-t2i"}, {"inputs", {{"prompt", "a cat"}}}});
  w.agent_action("setup_auto_trial");
  w.either(reply_folder("studio_agent", "compact"), w.assistant("compact", {{"session", id}}));
  w.either(reply_folder("studio_agent", "fork_at"), w.assistant("fork_at", {{"session", id}, {"event_id", "e-1"}}));
  w.either(reply_folder("studio_agent", "setup_cancel_waiting"),
           w.assistant("setup_cancel_waiting", {{"session", id}, {"workflow", "local-t2i"}}));
  w.either(reply_folder("studio_agent", "provider_save"),
           w.assistant("provider_save", {{"base_url", "https://api.example.test/v1"}, {"api_key", "sk-remote-1"},
                                         {"model", "m-1"}, {"context", 64000}}));
  // The dialog reopened: the key is kept, for its origin only.
  w.check_state("keyed", [&] { w.agent_action("provider_get"); });
  w.agent_action("delete", {{"session", id}});
}

// A local studio with jobs in every state: one finished with its picture,
// one failed in ComfyUI, one running and one queued behind it.
TEST_F(ContractReplies, Jobs) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  World w("jobs");
  w.with_comfyui();
  nlohmann::json inputs = {{"prompt", "a green vase"}, {"width", 64}, {"height", 64}, {"seed", "7"}};
  auto done = w.record(reply_folder("studio", "queue"), w.studio("queue", {{"id", "local-t2i"}, {"inputs", inputs}}));
  std::string done_id = done.value("id", "");
  ASSERT_TRUE(w.wait_job(done_id, {"succeeded", "failed", "archive_failed"}));
  ASSERT_EQ(w.job_status(done_id), "succeeded");
  // A second apart each, so the list's order does not rest on ids.
  std::this_thread::sleep_for(1s);
  w.comfy_settings({{"fail_prompts", true}});
  std::string failed = w.studio("queue", {{"id", "local-t2i"}, {"inputs", inputs}}).value("id", "");
  ASSERT_TRUE(w.wait_job(failed, {"failed", "succeeded"}));
  std::this_thread::sleep_for(1s);
  w.comfy_settings({{"stall", true}});
  std::string running = w.studio("queue", {{"id", "local-t2i"}, {"inputs", inputs}}).value("id", "");
  std::this_thread::sleep_for(1s);
  std::string queued = w.studio("queue", {{"id", "local-t2i"}, {"inputs", inputs}}).value("id", "");
  ASSERT_TRUE(w.wait_job(running, {"running"}));
  // The engine's first messages about the stalled prompt settle.
  std::this_thread::sleep_for(500ms);
  w.action("snapshot");
  auto snap = w.studio("snapshot");
  std::string asset;
  for (const auto& j : snap["jobs"])
    if (j.value("id", "") == done_id && !j["outputs"].empty())
      asset = j["outputs"][0].value("id", done_id + ":0");  // as the page: the list leaves out an id its place gives
  w.action("asset", {{"id", asset}});
  w.action("job", {{"id", done_id}});
  w.action("workflow_dependencies", {{"id", "local-t2i"}, {"inputs", inputs}});
  w.action("workflow_download_link", {{"id", "local-t2i"}, {"key", "1.ckpt_name"}, {"inputs", inputs},
                                      {"url", "https://huggingface.co/p/r/resolve/main/tiny.safetensors"}, {"start", false}});
  {
    // A workflow with nothing the studio can run.
    studio::Workflow empty;
    empty.id = "local-empty";
    empty.name = "空工作流";
    empty.revision = "r1";
    ASSERT_TRUE(studio::put_record(w.host->opened()->store(), "workflow", empty.id, empty, studio::write_workflow).ok());
    w.check_state("unrunnable", [&] {
      w.action("workflow_dependencies", {{"id", "local-empty"}, {"inputs", nlohmann::json::object()}});
    });
  }
  w.action("cancel", {{"id", queued}});
  w.action("reconcile", {{"id", failed}});
  w.action("workflow_node_lookup", {{"id", "local-t2i"}});
  (void)w.studio("cancel", {{"id", running}});
  w.wait_job(running, {"canceled", "failed", "succeeded", "uncertain"}, 20s);
}

// The performance monitor on its tab: two samples a second apart.
TEST_F(ContractReplies, Monitor) {
  World w("running");
  (void)w.call("system_monitor");
  w.clock.advance(1000ms);
  w.command("system_monitor");
}

// The platform's side: a saved cloud connection with the owner's key, the
// catalogue with one workflow installed from it, and an update released.
TEST_F(ContractReplies, Platform) {
  World w("bound");
  fakes::FakePlatform peer;
  peer.add_developer_key("dev-key");
  ASSERT_TRUE(tessarix::fs::write_file_atomic(w.agent->state_dir() / "desktop-cloud.json",
                                              R"({"base_url":")" + peer.base_url() + R"("})").ok());
  auto blob = platform::protect_secret("dev-key");
  ASSERT_TRUE(blob.ok());
  ASSERT_TRUE(tessarix::fs::write_file_atomic(w.agent->state_dir() / "desktop-cloud.key", *blob).ok());

  nlohmann::json graph = {{"1", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "m.safetensors"}}}}},
                          {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}, {"filename_prefix", "x"}}}}}};
  nlohmann::json manifest = {{"format", "rur-evize-comfy-workflow-v1"}, {"name", "文生图"}, {"nodes", nlohmann::json::object()},
                             {"verification", {{"ran", true}}},
                             {"models", {{{"key", "1.ckpt_name"}, {"kind", "checkpoints"}, {"name", "m.safetensors"},
                                          {"urls", {"https://huggingface.co/p/r/resolve/main/m.safetensors"}},
                                          {"sha256", std::string(64, 'c')}}}}};
  fs::path zip = w.dir / "bundle.zip";
  studio::testing::write_zip(zip, {{"bundle.json", manifest.dump()}, {"workflow.api.json", graph.dump()}});
  std::string archive = testkit::read_file(zip);
  std::string zip_sha = util::sha256_hex(archive);
  peer.set_workflows(nlohmann::ordered_json::array(
      {{{"id", 5}, {"slug", "txt2img"}, {"name", "文生图"}, {"version", "3"}, {"zip_sha256", zip_sha},
        {"zip_size_bytes", archive.size()},
        {"models", {{{"model_id", 1}, {"slot_key", "1.ckpt_name"}, {"kind", "checkpoints"},
                     {"canonical_name", "m.safetensors"}, {"expected_name", "m.safetensors"},
                     {"sha256", std::string(64, 'c')}, {"size_bytes", 100}, {"required", true}}}}},
       {{"id", 6}, {"slug", "wan-i2v"}, {"name", "Wan 图生视频"}, {"version", "1"}, {"zip_sha256", std::string(64, 'd')},
        {"models", nlohmann::ordered_json::array()}}}));
  peer.set_workflow_bundle(5, archive, zip_sha);
  peer.set_installer("#!/bin/sh\nexit 0\n");
  auto release = fakes::FakePlatform::release_record("0.2.0", peer.installer_url(),
                                                    util::sha256_hex("#!/bin/sh\nexit 0\n"), 18);
  release["update_mode"] = "recommended";
  peer.set_latest_release(release);

  // What a worker leaves once the platform registered the device.
  testkit::write_file(w.agent->state_dir() / "install.json",
                      R"({"base_url":")" + peer.base_url() + R"(","tenant_id":42,"ticket":")" + std::string(64, 'a') +
                          R"(","comfy_url":"http://127.0.0.1:8188","application_id":"7"})");
  testkit::write_file(w.agent->state_dir() / "state.json",
                      R"({"base_url":")" + peer.base_url() + R"(","tenant_id":42,"installation_id":"inst-1","device_id":100827})");
  peer.set_benchmark_cases(nlohmann::ordered_json::parse(R"({"cases":[{"id":1,"code":"img-sdxs-512","workflow_slug":"txt2img",
      "title":"图片生成达标评估","subtitle":"512 × 512 · 文生图","engine":"comfy","params":{"prompt":"a vase","width":512,"height":512},
      "assets":{"ref_images":[],"ref_videos":[],"ref_audios":[]},"min_vram_gb":8,"excellent_sec":20,"pass_sec":60,
      "hard_timeout_sec":120,"require_benchmark":true,"version":3,"passed":false,"grade":null,"best_run":null,"latest_run":null}],
      "summary":{"total_cases":1,"required_cases":1,"unlocked_count":0,"unlocked_slugs":[],"can_dispatch":false}})"));
  w.command("get_agent_status");
  w.command("benchmark_fetch_cases", {{"apiOrigin", peer.base_url()}});
  w.command("get_cloud_connection");
  w.record(reply_folder("list_cloud_workflows"), w.call("list_cloud_workflows"));
  w.command("install_cloud_workflow", {{"workflowId", 5}, {"models", nullptr}});
  // One the platform has no package for.
  w.check_state("missing", [&] { w.command("install_cloud_workflow", {{"workflowId", 999}, {"models", nullptr}}, true); });
  w.check_state("installed", [&] { w.command("list_cloud_workflows"); });
  w.command("set_claimable_workflows", {{"slugs", {"txt2img"}}});
  w.check_state("installed", [&] { w.command("get_claimable_workflows"); });
  auto catalogue = w.call("list_cloud_workflows");
  std::string installed = catalogue.is_array() && !catalogue.empty() ? catalogue[0].value("installed_workflow_id", "") : "";
  w.check_state("installed", [&] {
    w.either(reply_folder("studio", "uninstall_workflow"),
             w.studio("uninstall_workflow", {{"id", installed}, {"remove_models", false}}));
  });
  w.command("check_app_update", {{"baseUrl", peer.base_url()}});

  // The owner takes the update: the installer is fetched, checked and run.
  platform::set_executable_path_override(w.dir / "install" / "tessarix");
  // Padded to one size: its path, written into it, is as long as the
  // temporary folder's.
  constexpr std::size_t kInstallerSize = 1024;
  std::string installer = fakes::FakePlatform::recording_installer(w.dir / "args");
  ASSERT_LT(installer.size() + 2, kInstallerSize) << "a shorter temporary folder";
  installer = fakes::FakePlatform::recording_installer(w.dir / "args", kInstallerSize - installer.size() - 2);
  ASSERT_EQ(installer.size(), kInstallerSize);
  peer.set_installer(installer);
  w.command("download_and_install_update", {{"downloadUrl", peer.installer_url()},
                                            {"sha256", util::sha256_hex(installer)},
                                            {"version", "0.2.0"},
                                            {"forceNow", nullptr}});
  // The task ends by asking the application to exit.
  EXPECT_TRUE(fakes::wait_until([&] {
    std::lock_guard l(w.app.mu);
    return !w.app.exit_requests.empty();
  }, 10s));
  w.events("app-update://state");
  platform::set_executable_path_override(std::nullopt);
}

// The cloud account the cloud states sign in with: its login and its one
// key, which the cloud accepts.
void add_cloud_account(fakes::FakeCloud& cloud) {
  cloud.add_account("owner", "pw-Secret-77", "tok-ABCDEF-123456", "小明");
  cloud.add_key("tok-ABCDEF-123456", 12, "Tessarin云端创作", "sk-live-0123456789abcdef");
  cloud.accept_key("sk-live-0123456789abcdef", 88.5);
}

// A cloud studio account with its key chosen and an image job that ended
// with its picture downloaded.
TEST_F(ContractReplies, Cloud) {
  World w("cloud");
  fakes::FakeCloud cloud;
  add_cloud_account(cloud);
  cloud.set_models("image", fakes::FakeCloud::json::parse(
      R"([{"code":"img-1","title":"云端图片","channel_code":"ch","params":{"size":"1024x1024"},"schema":[]}])"));
  // A video model whose form the cloud describes by a schema.
  cloud.set_models("video", fakes::FakeCloud::json::parse(
      R"([{"code":"vid-1","title":"云端视频","channel_code":"ch","params":{},"schema":[{"key":"duration","options":[5,10]}]}])"));
  cloud.add_file("/files/r1.png", image::testing::png_image(3, 2), "image/png");
  cloud.set_task_script({"queued", "success"});
  cloud.set_task_results({cloud.base_url() + "/files/r1.png"});
  std::string origin = cloud.base_url();

  w.command("cloud_studio_login", {{"apiOrigin", origin}, {"account", "owner"}, {"password", "pw-Secret-77"}});
  w.command("cloud_studio_list_user_keys", {{"apiOrigin", origin}});
  w.command("cloud_studio_select_user_key", {{"apiOrigin", origin}, {"keyId", 12}});
  w.command("cloud_studio_status");
  w.command("cloud_studio_auto_auth", {{"apiOrigin", origin}, {"forceRefresh", false}});
  w.command("cloud_studio_balance");
  w.command("cloud_studio_models", {{"modelType", "image"}});
  w.check_state("video", [&] { w.command("cloud_studio_models", {{"modelType", "video"}}); });
  auto job = w.command("cloud_studio_submit", {{"mode", "images"}, {"modelTitle", "云端图片"}, {"modelCode", "img-1"},
                                               {"channelCode", "ch"}, {"params", {{"size", "1024x1024"}}},
                                               {"prompt", "一只猫"}});
  std::string id = job.value("id", "");
  ojson jobs;
  ASSERT_TRUE(fakes::wait_until([&] {
    jobs = w.call("cloud_studio_jobs", {{"mode", "images"}});
    return jobs.is_array() && !jobs.empty() && !jobs[0]["outputs"].empty();
  }, 20s)) << jobs.dump();
  w.command("cloud_studio_jobs", {{"mode", "images"}});
  w.events("cloud-studio-updated", {}, true);
  // The picture opened and shown in its folder; a file the cloud studio did
  // not download refused.
  const std::string picture = jobs[0]["outputs"][0].value("path", "");
  const std::string opened = reply_folder("cloud_studio_open_asset");
  w.check_state("file", [&] { w.record(opened, w.call("cloud_studio_open_asset", {{"path", picture}, {"folder", false}})); });
  EXPECT_EQ(w.shell->last(), "open " + picture);
  w.check_state("folder", [&] { w.record(opened, w.call("cloud_studio_open_asset", {{"path", picture}, {"folder", true}})); });
  EXPECT_EQ(w.shell->last(), "reveal " + picture);
  testkit::write_file(w.dir / "elsewhere.png", "png");
  w.check_state("outside", [&] {
    w.record(opened, w.call("cloud_studio_open_asset", {{"path", (w.dir / "elsewhere.png").string()}, {"folder", false}}),
             true);
  });
  w.command("get_cloud_connection");
  // The assistant's provider with the developer key: the cloud's chat base,
  // which 使用云端模型 saves.
  auto provider = w.agent_action("provider_get");
  w.agent_action("provider_save", {{"base_url", provider.value("cloud_base_url", "")}, {"api_key", nullptr},
                                   {"model", "Qwen3.8-Omni-Flash"}, {"context", 128000}});
  w.either(reply_folder("cloud_studio_cancel"), w.call("cloud_studio_cancel", {{"jobId", id}}));
  w.command("cloud_studio_delete_job", {{"jobId", id}});
  w.command("cloud_studio_save_key", {{"apiOrigin", origin}, {"apiKey", "sk-live-0123456789abcdef"}});
  w.command("cloud_studio_logout");
}

// The assistant on the local engine: a session whose turn lists the
// workflows, asks to start ComfyUI and is refused, then answers.
TEST_F(ContractReplies, Assistant) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  World w("session");
  using studio_agent::testing::call_chunk;
  using studio_agent::testing::text_chunk;
  fs::path program = w.with_llama();
  auto model = w.action("import_model", {{"path", (w.dir / "picked" / "qwen.gguf").string()}, {"role", "gguf"}});
  studio::llama_launch_settings().health_seconds = 20;
  w.action("start_llama", {{"id", model.value("id", "")}, {"context", 4096}, {"cpu", true}});
  testkit::write_file(fs::path(program.string() + ".json"),
                      tessarix::json::write(json::Value{{"script",
                          {{{"chunks", {call_chunk("c1", "list_workflows", json::Value::object())}}},
                           {{"chunks", {call_chunk("c2", "control_engine", {{"kind", "comfy"}, {"action", "start"}})}}},
                           {{"chunks", {text_chunk("已列出工作流，未启动 ComfyUI。")}}}}}}));
  auto session = w.agent_action("new");
  std::string id = session.value("id", "");
  w.agent_action("permission", {{"session", id}, {"permission", "confirm"}});

  auto reply = std::make_shared<Answer>();
  pd::Invoke inv{"studio_agent",
                 {{"action", "run"}, {"args", {{"session", id}, {"text", "列出工作流并启动 ComfyUI"},
                                               {"plugins", {"inspector"}}, {"mcpServer", nullptr}}}},
                 std::nullopt, "main", reply};
  ASSERT_TRUE(desktop::route_command(w.app, inv));
  std::string request;
  ASSERT_TRUE(fakes::wait_until([&] {
    std::lock_guard l(w.app.mu);
    for (const auto& [name, payload] : w.app.events)
      if (name == "studio-agent-event" && payload["event"].value("type", "") == "approval")
        request = payload["event"].value("request", "");
    return !request.empty();
  }, 20s));
  w.check_state("approval", [&] { w.agent_action("open", {{"session", id}}); });
  w.agent_action("approve", {{"session", id}, {"request", request}, {"allow", false}});
  reply->answered.get_future().wait();
  ASSERT_TRUE(reply->resolved) << reply->value;
  w.record(reply_folder("studio_agent", "run"), ojson::parse(reply->value));
  w.agent_action("open", {{"session", id}});
  w.agent_action("list");
  w.agent_action("select_remote", {{"session", id}, {"enabled", false}});
  w.events("studio-agent-event");
  w.action("snapshot");
  w.action("expand_h3_prompt", {{"prompt", "海边日落"}, {"mode", "ref2v"}});
  // A new session from the owner's message of the turn.
  ojson opened = w.assistant("open", {{"session", id}});
  std::string first;
  for (const auto& e : opened.value("events", ojson::array()))
    if (first.empty() && e.value("type", "") == "user") first = e.value("id", "");
  ASSERT_FALSE(first.empty()) << opened.dump();
  w.agent_action("fork_at", {{"session", id}, {"event_id", first}});
}

// A turn whose question to the owner goes unanswered until it times out,
// and whose team's first sub-agent fails, then answers: what the page
// shows of a timeout and of a failed report.
TEST_F(ContractReplies, AssistantUnanswered) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  World w("unanswered");
  using studio_agent::testing::call_chunk;
  using studio_agent::testing::text_chunk;
  fs::path program = w.started_llama();
  ASSERT_FALSE(program.empty());
  testkit::write_file(fs::path(program.string() + ".json"),
                      tessarix::json::write(json::Value{{"script",
                          {{{"chunks", {call_chunk("c1", "control_engine", {{"kind", "comfy"}, {"action", "start"}})}}},
                           {{"chunks", {call_chunk("c2", "delegate_agents", {{"task", "看看本机工作流"}})}}},
                           {{"status", 400}},
                           {{"chunks", {text_chunk("没有人确认，先不启动。")}}}}}}));
  std::string id = w.assistant("new").value("id", "");
  ASSERT_FALSE(id.empty());
  const auto wait = studio_agent::turn_timings().approval_wait;
  studio_agent::turn_timings().approval_wait = 300ms;
  ojson ran = w.assistant("run", {{"session", id}, {"text", "启动 ComfyUI"}, {"plugins", {"inspector", "team"}},
                                  {"mcpServer", nullptr}});
  studio_agent::turn_timings().approval_wait = wait;
  EXPECT_EQ(ran.value("outcome", ""), "completed") << ran.dump();
  w.agent_action("open", {{"session", id}});
}

// A turn whose first request the engine refuses as too long for its
// context, answered on the retry with streamed reasoning and text: the
// pieces the page shows live.
TEST_F(ContractReplies, Streamed) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  World w("streamed");
  fs::path program = w.started_llama();
  ASSERT_FALSE(program.empty());
  json::Value reasoning{{"choices", json::Value::array({json::Value{{"delta", {{"reasoning_content", "先看问题"}}}}})}};
  testkit::write_file(fs::path(program.string() + ".json"),
                      tessarix::json::write(json::Value{{"script",
                          json::Value::array({json::Value{{"template_extra_tokens", 1000000}},
                                              json::Value{{"template_extra_tokens", 0},
                                                          {"chunks", {reasoning, studio_agent::testing::text_chunk("你"),
                                                                      studio_agent::testing::text_chunk("好")}}}})}}));
  std::string id = w.assistant("new").value("id", "");
  ASSERT_FALSE(id.empty());
  auto done = w.assistant("run", {{"session", id}, {"text", "你好"}, {"plugins", nlohmann::json::array()},
                                  {"mcpServer", nullptr}});
  ASSERT_FALSE(done.contains("error")) << done.dump();
  // The engine's count of the refused request covers the temporary paths in
  // the prompt, whose letters and figures it counts apart.
  w.events("studio-agent-event", [](ojson& payload) {
    auto& e = payload["event"];
    if (e.value("reason", "") == "context_exceeded" || e.value("type", "") == "retry") {
      static const std::regex counted("请求 [0-9]+ 个 token");
      e["text"] = std::regex_replace(e.value("text", ""), counted, "请求 1000000 个 token");
    }
  });
}

// A model trained for 2048 started at 4096: the engine runs at 2048, and
// the model page reads that from the start's answer and the snapshot.
TEST_F(ContractReplies, Capped) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  World w("capped");
  w.with_llama();
  testkit::write_file(w.dir / "picked" / "small.gguf", testkit::tiny_gguf("test-model", {{"qwen2.context_length", 2048}}));
  auto model = w.studio("import_model", {{"path", (w.dir / "picked" / "small.gguf").string()}, {"role", "gguf"}});
  studio::llama_launch_settings().health_seconds = 20;
  auto started = w.action("start_llama", {{"id", model.value("id", "")}, {"context", 4096}, {"cpu", true}});
  EXPECT_EQ(started.value("context", 0), 2048);
  w.action("snapshot");
}

// The model library moved to a new folder, its old copy left behind.
TEST_F(ContractReplies, Migrated) {
  World w("migrated");
  testkit::write_file(w.dir / "picked" / "base.safetensors",
                      testkit::tiny_safetensors(4000, 'w'));
  w.action("import_model", {{"path", (w.dir / "picked" / "base.safetensors").string()}, {"role", "checkpoints"}});
  w.action("migrate", {{"role", "models"}, {"path", (w.dir / "new-models").string()}});
  auto preview = w.action("model_cleanup_preview");
  w.action("snapshot");
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& e : preview["entries"]) ids.push_back(e.value("id", ""));
  w.action("clean_model_backups", {{"ids", ids}});
}

// A job past its first nodes, ComfyUI's count of them in its progress,
// beside a Tela workflow the studio keeps.
TEST_F(ContractReplies, Rendering) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  World w("rendering");
  w.with_comfyui({{"node_seconds", {{"SaveImage", 60}}}});
  studio::Workflow tela;
  tela.id = "tela-ref2v";
  tela.name = "参考生视频";
  tela.revision = "r1";
  tela.engine = studio::WorkflowEngine::tela;
  tela.tela = studio::TelaSpec{};
  tela.tela->task = "ref2v";
  ASSERT_TRUE(studio::put_record(w.host->opened()->store(), "workflow", tela.id, tela, studio::write_workflow).ok());
  nlohmann::json inputs = {{"prompt", "a green vase"}, {"width", 64}, {"height", 64}, {"seed", "7"}};
  std::string id = w.studio("queue", {{"id", "local-t2i"}, {"inputs", inputs}}).value("id", "");
  ASSERT_TRUE(fakes::wait_until([&] {
    const ojson snap = w.studio("snapshot");
    for (const auto& j : snap["jobs"])
      if (j.value("id", "") == id && j.contains("progress") && j["progress"].value("node", "") == "9") return true;
    return false;
  }, 30s)) << w.studio("snapshot").dump();
  // The saver's first messages settle.
  std::this_thread::sleep_for(500ms);
  w.action("snapshot");
  (void)w.studio("cancel", {{"id", id}});
  w.wait_job(id, {"canceled", "failed", "succeeded", "uncertain"}, 20s);
}

// A cloud model whose form the cloud describes with a default, a choice
// and the reference media it takes.
TEST_F(ContractReplies, CloudModelForm) {
  World w("cloud_form");
  fakes::FakeCloud cloud;
  add_cloud_account(cloud);
  cloud.set_models("video", fakes::FakeCloud::json::parse(
      R"([{"code":"vid-2","title":"云端视频","channel_code":"ch","params":{"resolution":"720p","model":"m"},
           "schema":[{"key":"duration","default":8},{"key":"ratio","options":["16:9","1:1"]}],
           "limits":{"image":1,"video":0,"audio":2}}])"));
  std::string origin = cloud.base_url();
  (void)w.call("cloud_studio_login", {{"apiOrigin", origin}, {"account", "owner"}, {"password", "pw-Secret-77"}});
  (void)w.call("cloud_studio_select_user_key", {{"apiOrigin", origin}, {"keyId", 12}});
  w.command("cloud_studio_models", {{"modelType", "video"}});
}

// The values the back end accepts for the enumerated arguments the pages
// send, from the tables it checks them with.
TEST_F(ContractReplies, Arguments) {
  auto list = [](const auto& values) {
    ojson out = ojson::array();
    for (std::string_view v : values) out.push_back(std::string(v));
    return out;
  };
  ojson args = {
      {"studio_agent.permission", {{"permission", list(studio_agent::kPermissionNames)}}},
      {"studio.import_model", {{"role", list(studio::importable_model_roles())}}},
      {"studio.expand_h3_prompt", {{"mode", list(studio::h3_expansion_modes())}}},
      {"cloud_studio_models", {{"modelType", list(cloud_studio::kCloudModelKinds)}}},
      {"cloud_studio_submit", {{"mode", list(cloud_studio::kCloudJobModes)}}},
      {"cloud_studio_jobs", {{"mode", list(cloud_studio::kCloudJobModes)}}},
      {"studio.prepare", {{"id", list(studio::install_item_names())}}},
      {"studio_agent.external_models", {{"assistant", list(studio_agent::kExternalKindNames)}}},
      {"studio_agent.select_external", {{"assistant", list(studio_agent::kExternalKindNames)}}},
  };
  ojson replies = {{"studio.expand_h3_prompt", {{"source", list(studio::kExpansionSources)}}}};
  check_contract_file("arguments.json", ojson{{"arguments", args}, {"replies", replies}});
}

// Turns on the local engine as the assistant page follows them: the
// engine's count of tokens streamed at a step's end, a session long enough
// to compact, and a turn stopped while its answer streams.
TEST_F(ContractReplies, AssistantTurns) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  World w("usage");
  fs::path program = w.started_llama();
  ASSERT_FALSE(program.empty());
  using studio_agent::testing::text_chunk;
  // llama-server's last chunk: the counts, and how long the answer took.
  json::Value counts{{"choices", json::Value::array()},
                     {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 2}}},
                     {"timings", {{"prompt_n", 120}, {"predicted_n", 2}, {"predicted_ms", 40.0}}}};
  testkit::write_file(fs::path(program.string() + ".json"),
                      tessarix::json::write(json::Value{{"script",
                          json::Value::array({json::Value{{"chunks", {text_chunk("有什么可以帮你？"), counts}}},
                                              json::Value{{"chunks", {text_chunk("好的")}}},
                                              json::Value{{"chunks", {text_chunk("正在"), json::Value{{"sleep_ms", 30000}},
                                                                      text_chunk("写")}}}})}}));
  std::string id = w.assistant("new").value("id", "");
  ASSERT_FALSE(id.empty());
  auto run = [&](const std::string& text) {
    return w.assistant("run", {{"session", id}, {"text", text}, {"plugins", nlohmann::json::array()}, {"mcpServer", nullptr}});
  };
  auto first = run("你好");
  ASSERT_FALSE(first.contains("error")) << first.dump();
  w.events("studio-agent-event");

  auto second = run("再说一句");
  ASSERT_FALSE(second.contains("error")) << second.dump();
  w.check_state("succeeded", [&] { w.agent_action("compact", {{"session", id}}); });

  // The third answer stalls after its first piece; the owner stops it.
  auto reply = std::make_shared<Answer>();
  pd::Invoke inv{"studio_agent",
                 {{"action", "run"}, {"args", {{"session", id}, {"text", "写一首诗"}, {"plugins", nlohmann::json::array()},
                                               {"mcpServer", nullptr}}}},
                 std::nullopt, "main", reply};
  ASSERT_TRUE(desktop::route_command(w.app, inv));
  ASSERT_TRUE(fakes::wait_until([&] {
    std::lock_guard l(w.app.mu);
    for (const auto& [name, payload] : w.app.events)
      if (name == "studio-agent-event" && payload["event"].value("type", "") == "delta" &&
          payload["event"].value("text", "") == "正在")
        return true;
    return false;
  }, 20s));
  w.check_state("succeeded", [&] { w.agent_action("stop", {{"session", id}}); });
  ASSERT_EQ(reply->answered.get_future().wait_for(20s), std::future_status::ready);
}

// Fails on a committed reply that no state records any more (removed when
// recording), once every state above has run.
class StaleFiles : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (::testing::GTEST_FLAG(filter) != "*" || unit->skipped_test_count() > 0 || unit->failed_test_count() > 0) return;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(fs::path(contract_dir()) / "replies", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file() || checked_files().count(it->path().lexically_normal().string())) continue;
      if (recording()) {
        fs::remove(it->path(), ec);
      } else {
        ADD_FAILURE() << it->path() << " is recorded but no state answers it any more";
      }
    }
    if (!recording()) return;
    for (const auto& folder : fs::directory_iterator(fs::path(contract_dir()) / "replies", ec))
      if (folder.is_directory() && fs::is_empty(folder.path(), ec)) fs::remove(folder.path(), ec);
  }
};
const auto* const stale = ::testing::AddGlobalTestEnvironment(new StaleFiles);

}  // namespace
}  // namespace tessarix::contract
