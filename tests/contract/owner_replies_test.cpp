// The owner workspace's replies, recorded from the real command router with
// the real worker (tessarix-agent) writing its own state files: a machine
// not yet bound, the binding against the fake platform, the worker paused,
// ready, running a platform job on the fake ComfyUI with its node progress,
// and bound to a ComfyUI that is not there. The platform and ComfyUI are
// the only fakes; the machine's own details are normalised (recorder.h).
//
// Re-record with the other replies:
//   TESSARIX_RECORD=1 ctest --test-dir build -R contract_replies
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <filesystem>
#include <optional>
#include <string>

#include "core/util/test_switches.h"
#include "platform/secret/secret.h"
#include "platform/system/system.h"
#include "src/agent/runtime_log.h"
#include "src/shell/startup.h"
#include "src/wire/platform.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "tests/contract/recorder.h"
#include "tests/contract/routed_desktop.h"
#include "tests/desktop_doubles/studio_desktop_fixture.h"
#include "tests/fakes/fake_comfy.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/scoped_env.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::contract {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeComfy;
using fakes::FakePlatform;

constexpr const char* kKey = "dev-key-owner";

// The worker writes a time's fraction without its trailing zeros, so its
// length changes from run to run: padded to nine figures, the same value.
ojson full_fractions(const ojson& v) {
  static const std::regex re(R"((T\d{2}:\d{2}:\d{2})\.(\d{1,9})(Z|[+-]\d{2}:?\d{2})$)");
  if (v.is_object() || v.is_array()) {
    ojson out = v;
    for (auto& [k, item] : out.items()) item = full_fractions(item);
    return out;
  }
  std::smatch m;
  if (!v.is_string()) return v;
  const std::string& s = v.get_ref<const std::string&>();
  if (!std::regex_search(s, m, re)) return v;
  return std::string(m.prefix()) + m[1].str() + "." + m[2].str() + std::string(9 - m[2].length(), '0') + m[3].str();
}

// One desktop process whose worker supervisor starts the built worker on
// its own data folder. The worker protects its token with the user's key
// under XDG_CONFIG_HOME, which the desktop reads with the same key.
struct OwnerWorld : RoutedDesktop {
  // Put back before the desktop's own members go.
  testkit::ScopedEnv config_home{"XDG_CONFIG_HOME", (dir / "home" / ".config").string()};
  testkit::ScopedEnv agent_tick{"TESSARIX_AGENT_TICK_MS", "50"};

  OwnerWorld() {
    util::enable_test_switches();
    open(dir / "home" / ".config" / "tessarix" / "secret.key", [](desktop_agent::AgentOptions& o) {
      o.program = testkit::built_program("tessarix-agent");
      o.stop_deadline = 8s;
      o.stop_poll = 50ms;
      o.monitor_timing.retry_pause = 200ms;
    });
    // The cloud studio shares the saved platform connection.
    desktop::start_cloud_studio(app, dir.path(), cloud_studio::FollowUpOptions{});
    ui.start(app, 5ms);
  }
  ~OwnerWorld() {
    agent->stop_on_exit();
    close();
  }

  // Records the reply as `state`'s, its times padded.
  ojson record(const std::string& folder, const std::string& state, const ojson& reply, bool refusal = false) {
    (void)record_reply(norm, folder, state, full_fractions(reply), refusal);
    return reply;
  }
  ojson command(const std::string& state, const std::string& name, nlohmann::json args = nlohmann::json::object(),
                bool refusal = false) {
    return record(reply_folder(name), state, call(name, std::move(args)), refusal);
  }
  // The diagnostics report with what the hardware probe read of this
  // machine normalised; the shape and the ComfyUI check stay.
  // The probe meets one NVIDIA card, from an nvidia-smi stand-in put first
  // on the search path for the call.
  void diagnostics(const std::string& state, nlohmann::json args) {
    fs::path bin = dir / "gpu-bin";
    if (!fs::exists(bin / "nvidia-smi")) {
      fs::create_directories(bin);
      studio::testing::write_script(bin / "nvidia-smi",
                                    "echo 'NVIDIA GeForce RTX 4090, 24564, 560.35.03, 00000000:AB:00.0'");
    }
    ojson report;
    {
      testkit::ScopedEnv path{"PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
      report = call("run_diagnostics", std::move(args));
    }
    if (report.contains("hardware") && report["hardware"].is_object()) report["hardware"] = machine_report(report["hardware"]);
    record(reply_folder("run_diagnostics"), state, report);
  }

  ojson status() { return call("get_agent_status"); }
  bool wait_status(const std::function<bool(const ojson&)>& done, std::chrono::milliseconds limit = 30s) {
    return fakes::wait_until([&] { return done(status()); }, limit);
  }

  // The reply to a sharing switch is the status the desktop reads right
  // after it, before the worker's next heartbeat; the worker is held still
  // meanwhile so that a loaded machine cannot let it catch up first.
  void switch_sharing(const std::string& state, bool enabled) {
    ojson before = status();
    pid_t pid = before["process_id"].is_number() ? before["process_id"].get<pid_t>() : 0;
    ASSERT_GT(pid, 0) << before.dump();
    ::kill(pid, SIGSTOP);
    ojson reply = call("set_sharing", {{"enabled", enabled}});
    ::kill(pid, SIGCONT);
    record(reply_folder("set_sharing"), state, reply);
  }

  // The routine of every owner view in one state.
  void views(const std::string& state) {
    command(state, "get_agent_status");
    command(state, "get_comfy_queue");
    diagnostics(state, {{"comfyUrl", nullptr}});
    command(state, "get_runtime_logs");
    command(state, "get_claimable_workflows");
    command(state, "get_order_history");
  }
};

TEST(OwnerReplies, BindShareAndRunAPlatformJob) {
  ASSERT_FALSE(testkit::built_program("tessarix-agent").empty()) << "tessarix-agent is not built";
  OwnerWorld w;
  FakePlatform peer;
  FakeComfy comfy;
  peer.set_tenant("42");
  peer.add_developer_key(kKey);
  peer.set_probe(FakePlatform::probe("rev-1", "9", {"SaveImage"}));

  // Nothing bound: the views as a fresh installation shows them.
  const std::string app_id = std::to_string(FakePlatform::kApplicationId);
  w.command("unbound", "get_agent_status");
  w.command("unbound", "get_comfy_queue");
  w.command("unbound", "get_runtime_logs");
  w.command("unbound", "get_order_history", {}, true);
  w.command("unbound", "get_cloud_connection");
  // The studio's local work is the owner's: nothing is held back.
  w.command("fresh", "local_work_refusals");
  // A connection saved and then forgotten.
  (void)w.call("save_cloud_connection", {{"baseUrl", peer.base_url()}, {"developerKey", kKey}});
  w.command("unbound", "clear_cloud_connection");
  w.diagnostics("unbound", {{"comfyUrl", comfy.base_url()}});
  w.command("unbound", "set_sharing", {{"enabled", true}}, true);

  // The binding view: a refused key, the approved applications, an address
  // that is not this machine's, then the binding itself.
  w.command("refused", "list_applications", {{"baseUrl", peer.base_url()}, {"developerKey", "wrong-key"}}, true);
  w.command("unbound", "list_applications", {{"baseUrl", peer.base_url()}, {"developerKey", kKey}});
  w.command("remote_comfyui", "bind_device",
            {{"baseUrl", peer.base_url()}, {"developerKey", kKey}, {"applicationId", app_id},
             {"comfyUrl", "http://192.168.1.20:8188"}}, true);
  w.command("no_application", "bind_device",
            {{"baseUrl", peer.base_url()}, {"developerKey", kKey}, {"applicationId", ""}, {"comfyUrl", comfy.base_url()}},
            true);
  w.command("not_approved", "bind_device",
            {{"baseUrl", peer.base_url()}, {"developerKey", kKey}, {"applicationId", "8"}, {"comfyUrl", comfy.base_url()}},
            true);
  w.command("bound", "bind_device", {{"baseUrl", peer.base_url()}, {"developerKey", kKey}, {"applicationId", app_id},
                                     {"comfyUrl", comfy.base_url()}});
  // The worker registers with its ticket and, as after every first
  // binding, heartbeats with sharing off.
  ASSERT_TRUE(w.wait_status([](const ojson& s) { return s.value("bound", false) && s.value("state", "") == "paused"; }))
      << w.status().dump();
  w.command("paused", "set_claimable_workflows", {{"slugs", {"txt2img"}}});
  w.views("paused");

  ASSERT_NO_FATAL_FAILURE(w.switch_sharing("ready", true));
  ASSERT_TRUE(w.wait_status([](const ojson& s) { return s.value("state", "") == "ready"; })) << w.status().dump();

  // A platform job, slow enough between ComfyUI's messages for every view
  // to be read while the sampler stands at its first step.
  comfy.set_pace(3s);
  peer.queue_job(FakePlatform::job("a-1", FakeComfy::sample_prompt(), "9"));
  ASSERT_TRUE(w.wait_status([](const ojson& s) {
    const auto& p = s["progress"];
    return p.is_object() && p.value("node", "") == "3" && p.value("current", 0) == 1;
  })) << w.status().dump();
  w.views("busy");
  w.command("busy", "local_work_refusals");
  // The saver after the sampler: ComfyUI's node report counts one finished.
  ASSERT_TRUE(w.wait_status([](const ojson& s) {
    const auto& p = s["progress"];
    return p.is_object() && p.value("node", "") == "9" && p.value("completed_nodes", 0) == 1;
  })) << w.status().dump();
  w.command("saving", "get_agent_status");

  comfy.set_pace(0ms);
  ASSERT_TRUE(peer.wait_for([&] { return peer.completion_count("a-1") == 1; }, 60s));
  ASSERT_TRUE(w.wait_status([](const ojson& s) { return s.value("state", "") == "ready" && s["active_attempt"].is_null(); }));
  w.views("ready");
  w.command("ready", "local_work_refusals");
  {
    // The worker's own log beside the desktop's: no program of ours writes
    // it, but an entry read from it keeps the task it names.
    auto installation = desktop_agent::read_installation_id(w.dir / "agent-state");
    ASSERT_TRUE(installation.ok()) << installation.error().chain();
    nlohmann::json entry = {{"id", "5b0c6f4e-3a51-4c8e-9f0a-2d7c1e9b8a10"},
                            {"occurred_at", std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch()).count()},
                            {"level", "warn"}, {"event", "task_failed"}, {"message", "任务 task-a-1 的产物回传失败。"},
                            {"task_id", "task-a-1"}, {"installation_id", *installation}};
    testkit::write_file(w.dir / "agent-state" / "runtime-logs.json", nlohmann::json{{"entries", {entry}}}.dump());
    w.command("task_log", "get_runtime_logs");
  }

  // With no workflow open to claims the worker's reason asks the owner to
  // turn one on.
  (void)w.call("set_claimable_workflows", {{"slugs", nlohmann::json::array()}});
  ASSERT_TRUE(w.wait_status([](const ojson& s) { return s.value("reason_asks_owner", false); })) << w.status().dump();
  w.command("no_claimable", "get_agent_status");
  (void)w.call("set_claimable_workflows", {{"slugs", {"txt2img"}}});
  // The changed list asks for a new probe: the worker is settled once it
  // reports the probe's backend again, not when it first reads ready.
  ASSERT_TRUE(w.wait_status([](const ojson& s) {
    return s.value("state", "") == "ready" && s.contains("runtime_backend") && s["runtime_backend"].is_string();
  })) << w.status().dump();

  ASSERT_NO_FATAL_FAILURE(w.switch_sharing("paused", false));
  w.command("stopped", "stop_agent");
  w.command("stopped", "get_agent_status");
  w.command("started", "start_agent");
}

// Bound to a ComfyUI address where nothing answers.
TEST(OwnerReplies, ComfyUIIsNotThere) {
  ASSERT_FALSE(testkit::built_program("tessarix-agent").empty()) << "tessarix-agent is not built";
  OwnerWorld w;
  FakePlatform peer;
  peer.set_tenant("42");
  peer.add_developer_key(kKey);
  peer.set_probe(FakePlatform::probe("rev-1", "9", {"SaveImage"}));
  std::string dead = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  ojson bound = w.call("bind_device", {{"baseUrl", peer.base_url()}, {"developerKey", kKey},
                                       {"applicationId", std::to_string(FakePlatform::kApplicationId)}, {"comfyUrl", dead}});
  ASSERT_FALSE(bound.contains("error")) << bound.dump();
  ASSERT_TRUE(w.wait_status([](const ojson& s) { return s.value("bound", false); })) << w.status().dump();
  (void)w.call("set_sharing", {{"enabled", true}});
  ASSERT_TRUE(w.wait_status([](const ojson& s) { return s.value("state", "") == "waiting_comfyui"; }))
      << w.status().dump();
  w.views("no_comfyui");
}

// Tela for the benchmark's video cases: refused without an NVIDIA driver
// and without the weights, started by the real launch code on the
// stand-in with both.
TEST(OwnerReplies, StartTela) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  OwnerWorld w;
  fs::path program = fakes::lay_out_fake_program(w.dir / "tela", "tela");
  {
    auto studio = w.host->open().value();
    studio::RuntimeSpec spec{"tela-1", program.parent_path(), program, "0.4.2", false};
    ASSERT_TRUE(studio::put_record(studio->store(), studio::kRuntimeActiveKind, studio::kEngineTela, spec,
                                   studio::write_runtime_spec).ok());
  }
  fs::path bin = w.dir / "bin";
  fs::create_directories(bin);
  w.machine.vars["PATH"] = bin.string() + ":" + w.machine.vars["PATH"];
  auto start = [&] { return w.call("studio", {{"action", "start_tela"}, {"args", nlohmann::json::object()}}); };
  w.record(reply_folder("studio", "start_tela"), "no_gpu", start(), true);
  studio::testing::write_script(bin / "nvidia-smi", "echo 'CUDA Version: 13.0'; echo 'RTX 5090, 12.0'");
  w.record(reply_folder("studio", "start_tela"), "no_weights", start(), true);
  {
    auto roots = studio::load_roots(w.host->opened()->store()).value();
    testkit::write_file(roots.models / "views" / "tela" / "diffusion_models" / "minimax-h3-test.safetensors", "w");
  }
  ojson started = start();
  // The stand-in's answer names the search path it was started with.
  if (started.contains("path")) started["path"] = "<machine>";
  w.record(reply_folder("studio", "start_tela"), "started", started);
  (void)w.call("studio", {{"action", "stop_engine"}, {"args", {{"kind", "tela"}}}});
}

// The platform may name an application by its own id beside the list's,
// and by a label, a full or a short name; the binding view shows the
// first of them it meets.
TEST(OwnerReplies, ApplicationNames) {
  OwnerWorld w;
  FakePlatform peer;
  peer.add_developer_key(kKey);
  const auto self = platform::platform_identity();
  auto app = [&](ojson fields) {
    fields["os"] = self.os;
    fields["arch"] = self.arch;
    fields["status"] = "approved";
    return fields;
  };
  peer.set_applications(ojson::array({app({{"id", 3}, {"application_id", 11}, {"label", "render farm"}}),
                                      app({{"application_id", "12"}, {"application_name", "night queue"}}),
                                      app({{"id", 13}, {"app_name", "spare"}})}));
  w.command("named", "list_applications", {{"baseUrl", peer.base_url()}, {"developerKey", kKey}});
}

}  // namespace
}  // namespace tessarix::contract
