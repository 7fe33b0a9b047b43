/*
 * Exercises the Tela server's start, reuse and replacement, its arguments, the hard-linked model
 * view and the GPU preflight. Most cases build a TelaStudio, start a server and then compare the
 * returned information object with the events the fixture recorded, where the number of "serve"
 * events is the number of launches. The server stays in the studio's Tela slot between calls, so
 * the order of starts within a test matters. The limits from tela_limits are process-wide, and the
 * timeout case shortens one before it starts.
 */
#include "studio-core/tela/tela_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include "core/util/uuid.h"
#include "studio-core/host/dispatch.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/hardware.h"
#include "studio-core/testing/tela_fixture.h"
#include "tests/testkit/processes.h"

namespace tessarix::studio {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace tessarix::studio::testing;

// Each weight file gets the same body, so only its folder and name can decide which one is chosen.
void put_weights(const fs::path& file) { write_file(file, "weights"); }

// Takes one slot through four starts: a launch, a reuse for equal weights, a replacement for other
// weights and a replacement of a killed process. The serve count after each is 1, 1, 2 and 3.
TEST(TelaService, StartsServeWithTheModelViewsAndReusesItForTheSameWeights) {
  TelaStudio t;
  const fs::path view = t.models() / "views" / "tela";
  auto info = start_tela_service(*t.studio, std::string("my-weights.safetensors"));
  ASSERT_TRUE(info.ok()) << info.error().chain();
  EngineProcess* e = t.running();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(util::is_uuid_text(e->instance_id));
  EXPECT_TRUE(fs::is_directory(t.dir() / "state" / "tela" / e->instance_id));
  EXPECT_TRUE(fs::exists(t.dir() / "logs" / ("tela-" + e->instance_id + ".log")));
  const std::string port = e->base_url.substr(e->base_url.rfind(':') + 1);
  EXPECT_THAT(strings((*info)["argv"]),
              ElementsAre("serve", "--listen", "127.0.0.1:" + port, "--checkpoint", "my-weights.safetensors"));
  EXPECT_EQ((*info)["models"], view.string());
  EXPECT_EQ((*info)["comfyui_models"], (t.models() / "views" / "comfyui").string());
  // The FFmpeg folder comes first on the engine's PATH.
  EXPECT_THAT((*info)["path"].get<std::string>(), StartsWith("/usr/bin:"));
  EXPECT_EQ((*info)["ready"], true);
  EXPECT_EQ((*info)["studio_checkpoint"], "my-weights.safetensors");
  // Settings that were not given are recorded as empty values and not left out.
  // tela_server_matches needs this, because it compares with an empty string and takes a missing
  // key for a mismatch.
  EXPECT_EQ((*info)["studio_lora"], "");
  EXPECT_EQ((*info)["studio_quant"], json::Value::object());
  EXPECT_EQ((*info)["studio_vram_budget"], "");
  EXPECT_EQ((*info)["studio_step_cache"], "");
  EXPECT_EQ((*info)["studio_engine"], "tela");
  for (const char* folder : kTelaViewFolders) EXPECT_TRUE(fs::is_directory(view / folder)) << folder;

  auto again = start_tela_service(*t.studio, std::string("my-weights.safetensors"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *info);
  EXPECT_EQ(t.events("serve").size(), 1u);

  // Other weights: a new start with its own instance, the old one ended.
  const pid_t old_pid = e->child.pid();
  // Copied, like the pid, before the next start, because e points at the running engine that this
  // start replaces.
  const std::string old_instance = e->instance_id;
  auto other = start_tela_service(*t.studio, std::string("other.safetensors"));
  ASSERT_TRUE(other.ok()) << other.error().chain();
  EXPECT_NE(t.running()->instance_id, old_instance);
  EXPECT_EQ((*other)["studio_checkpoint"], "other.safetensors");
  EXPECT_TRUE(testkit::ends_within(old_pid, 5s));
  EXPECT_EQ(t.events("serve").size(), 2u);

  // A server that died since is replaced.
  ASSERT_TRUE(t.running()->child.kill().ok());
  (void)t.running()->child.wait();
  // The weights still match those of the killed server, so only the check that the process is
  // alive can bring about this third launch.
  auto replaced = start_tela_service(*t.studio, std::string("other.safetensors"));
  ASSERT_TRUE(replaced.ok()) << replaced.error().chain();
  EXPECT_EQ(t.events("serve").size(), 3u);
}

// The port is picked free a moment before the engine binds it. Another
// program that takes it in between, answering as a ready Tela would, is not
// taken for the engine: the start goes again on another port.
TEST(TelaService, AnotherProgramOnThePickedPortIsNotTakenForTheEngine) {
  TelaStudio t(json::Value{{"squat_once", true}});
  TelaServerSettings s;
  s.checkpoint = "w";
  auto e = start_tela_server(t.runtime, t.dir(), t.store(), t.studio->engine_client(), s, std::nullopt);
  auto squatters = t.events("squatter");
  // The squatters are killed before the first ASSERT, since a failing one leaves the test at once
  // and they would go on running.
  for (const auto& q : squatters)
    if (q["pid"].is_number()) ::kill(q["pid"].get<pid_t>(), SIGKILL);
  ASSERT_TRUE(e.ok()) << e.error().chain();
  ASSERT_EQ(squatters.size(), 1u);
  EXPECT_NE(e->base_url, "http://127.0.0.1:" + std::to_string(squatters[0]["port"].get<int>()));
  EXPECT_EQ(t.events("serve").size(), 2u);
  // A matching pid shows that the information came from the child that was started, not merely
  // from something that answered as ready.
  EXPECT_EQ(e->stats["pid"], e->child.pid());
}

// With no checkpoint given, the weights are looked for in the diffusion_models folders of both
// views. The fl2va file goes before ref2va, and after these comes a safetensors file whose name
// resembles the weights, compared without regard to case. A file such as other.safetensors is not
// enough, and the start is refused.
TEST(TelaService, DefaultWeightsFromTheViews) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the models root
    std::string chosen;              // empty: the start fails
  };
  const Case cases[] = {
      {"fl2va in the Tela view wins",
       {"views/comfyui/diffusion_models/" + std::string(kTelaFl2vaCheckpoint),
        "views/tela/diffusion_models/" + std::string(kTelaRef2vaCheckpoint),
        "views/tela/diffusion_models/" + std::string(kTelaFl2vaCheckpoint)},
       kTelaFl2vaCheckpoint},
      {"ref2va alone", {"views/comfyui/diffusion_models/" + std::string(kTelaRef2vaCheckpoint)}, kTelaRef2vaCheckpoint},
      {"a file that looks like the weights, case kept",
       {"views/comfyui/diffusion_models/notes.txt", "views/comfyui/diffusion_models/My-MiniMax-H3.SafeTensors"},
       "My-MiniMax-H3.SafeTensors"},
      {"nothing", {"views/tela/diffusion_models/other.safetensors"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new studio for each case keeps the weight files and the server of one case from deciding
    // the next.
    TelaStudio t;
    for (const auto& f : c.files) put_weights(t.models() / f);
    auto info = start_tela_service(*t.studio, std::nullopt);
    if (c.chosen.empty()) {
      ASSERT_FALSE(info.ok());
      EXPECT_THAT(info.error().text(), StartsWith("尚未找到 MiniMax-H3 主模型权重。"));
      // The refusal has to come before the launch, so not even a short-lived server may have been
      // recorded.
      EXPECT_TRUE(t.events("serve").empty());
      continue;
    }
    ASSERT_TRUE(info.ok()) << info.error().chain();
    EXPECT_EQ((*info)["studio_checkpoint"], c.chosen);
  }
}

// Four starts that fail: no driver, no active runtime, an engine that exits while loading and one
// that loads for too long. The last two must also leave the slot empty, so that no later start
// finds a dead or half-loaded server there.
TEST(TelaService, RefusalsAndFailedStarts) {
  {
    TelaStudio t(json::Value::object(), /*gpu=*/false);
    auto r = start_tela_service(*t.studio, std::string("w"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "未检测到 NVIDIA 驱动（nvidia-smi 不可用）");
  }
  {
    TelaStudio t;
    ASSERT_TRUE(t.store().remove(kRuntimeActiveKind, kEngineTela).ok());
    auto r = start_tela_service(*t.studio, std::string("w"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), kTelaNotInstalled);
  }
  {
    TelaStudio t(json::Value{{"exit_on_load", "CUDA error: out of memory"}});
    auto r = start_tela_service(*t.studio, std::string("w"));
    ASSERT_FALSE(r.ok());
    // The engine's own error goes on the first line of the message. More of its output follows the
    // line break, which is where the loading line is found.
    EXPECT_THAT(r.error().text(), StartsWith("Tela 启动失败：CUDA error: out of memory\n"));
    EXPECT_THAT(r.error().text(), HasSubstr("tela: loading weights w"));
    EXPECT_EQ(t.running(), nullptr);
  }
  {
    TelaStudio t(json::Value{{"load_seconds", 60}});
    // The load takes 60 s, so the default deadline of 300 s would outlast it; 600 ms runs out
    // first.
    tela_limits().health_deadline = 600ms;
    auto r = start_tela_service(*t.studio, std::string("w"));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), StartsWith("等待 Tela 加载权重超时。"));
    EXPECT_EQ(t.running(), nullptr);
    auto serve = t.events("serve");
    ASSERT_EQ(serve.size(), 1u);
    // Giving up on the wait must also end the process. Its pid comes from the recorded event,
    // because the failed start returned no engine.
    EXPECT_TRUE(testkit::ends_within(serve[0]["pid"].get<pid_t>(), 5s));
  }
}

TEST(TelaService, ServeArguments) {
  struct Case {
    TelaServerSettings s;
    std::vector<std::string> tail;
  };
  // The second case drops the quant entries with an empty key or an empty value and writes the
  // others in map order, a before t5. The third shows that empty texts count as not given, and
  // that "AUTO" and "Off" are recognised in either case.
  const Case cases[] = {
      {{}, {}},
      {{"c", "l", {{"a", "int8"}, {"", "x"}, {"b", ""}, {"t5", "fp8"}}, "12", "taylor"},
       {"--checkpoint", "c", "--lora", "l", "--quant", "a=int8", "--quant", "t5=fp8", "--vram-budget", "12",
        "--step-cache", "taylor"}},
      {{"", "", {}, "AUTO", "Off"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want{"serve", "--listen", "127.0.0.1:9000"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(tela_serve_args(9000, c.s), want);
  }
}

// A long-running stand-in for the local language-model server.
EngineProcess sleeper(const fs::path& data_dir, json::Value stats) {
  platform::ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  fs::create_directories(data_dir / "logs");
  auto e = spawn_engine_process(o, data_dir, "llama", util::uuid_v4(), 1, data_dir);
  EXPECT_TRUE(e.ok());
  // The sleeping program reports nothing about itself, so its information is filled in by hand.
  // The "cpu" flag in it decides whether starting Tela leaves this process alone.
  e->stats = std::move(stats);
  return std::move(*e);
}

TEST(TelaService, FreesTheGpuButKeepsALanguageModelOnTheCpu) {
  for (bool cpu : {true, false}) {
    SCOPED_TRACE(cpu ? "cpu" : "gpu");
    TelaStudio t;
    t.studio->llama_process.process = sleeper(t.dir(), {{"cpu", cpu}});
    ASSERT_TRUE(start_tela_service(*t.studio, std::string("w")).ok());
    EXPECT_EQ(t.studio->llama_process.process.has_value(), cpu);
  }
}

TEST(TelaModelView, LinksLibraryModelsByRoleAndFileName) {
  StudioFixture f;
  const fs::path models = f.dir() / "models";
  // Puts one model into the library: the body at the path of its hash, and a record with its role
  // and file name. The hash is 62 times "a" followed by the two characters of the id, which makes
  // 64 and differs for each id.
  auto add = [&](const std::string& id, const std::string& role, const std::string& name, const std::string& body) {
    std::string sha = std::string(62, 'a') + id;
    write_file(model_object_path(models, sha), body);
    Model m{id, sha, name, role, ".safetensors", body.size()};
    ASSERT_TRUE(put_record(f.store(), "model", id, m, [](const Model& m) -> Result<std::string> {
                  return write_model(m);
                }).ok());
  };
  add("01", "vae", "vae.safetensors", "vae");
  // Only the last part of the name is used in the view, so this one becomes
  // loras/style.safetensors without the folder sub.
  add("02", "loras", "sub/style.safetensors", "lora");
  // This role is not among kTelaViewFolders, so the model is passed over and no folder is made for
  // it.
  add("03", "checkpoints_x", "odd.safetensors", "x");
  add("04", "vae", "..", "up");
  const fs::path view = models / "views" / "tela";
  // A file of 22 bytes already has the name of a model of 4 bytes; the differing size is what gets
  // it replaced.
  write_file(view / "loras" / "style.safetensors", "old copy, another size");
  ASSERT_TRUE(sync_tela_model_view(f.store()).ok());

  auto inode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  // Equal inode numbers prove a hard link; a copy would have the same content but a number of its
  // own.
  EXPECT_EQ(inode(view / "vae" / "vae.safetensors"), inode(model_object_path(models, std::string(62, 'a') + "01")));
  EXPECT_EQ(read_file(view / "loras" / "style.safetensors"), "lora");
  EXPECT_FALSE(fs::exists(view / "checkpoints_x"));
  EXPECT_FALSE(fs::exists(models / "views" / "up"));

  // A link of the right size is left as it is.
  const auto before = inode(view / "vae" / "vae.safetensors");
  ASSERT_TRUE(sync_tela_model_view(f.store()).ok());
  EXPECT_EQ(inode(view / "vae" / "vae.safetensors"), before);
}

TEST(TelaActions, PreflightAndStartThroughTheDispatcher) {
  TelaStudio t;
  StudioHost host{t.scratch / "host", t.scratch / "host/state/local-api.json", LocalApiSettings{}, std::nullopt,
                  nullptr};
  host.set_services_factory([&](Studio&) { return t.services; });
  auto studio = host.open();
  ASSERT_TRUE(studio.ok()) << studio.error().chain();
  // The host opened a studio with its own store, so the runtime record in the fixture's store does
  // not count here.
  ASSERT_TRUE(put_record((*studio)->store(), kRuntimeActiveKind, kEngineTela, t.runtime, write_runtime_spec).ok());
  StudioDesk desk;
  auto act = [&](std::string_view action, const json::Value& args) {
    return dispatch_studio_action(desk, host.local_api(), *studio, action, args);
  };
  auto preflight = act("tela_preflight", json::Value::object());
  ASSERT_TRUE(preflight.ok());
  EXPECT_EQ(json::write(*preflight),
            "{\"compute_cap\":\"8.9\",\"driver_cuda\":\"12.8\",\"driver_ok\":true,\"gpu_name\":"
            "\"NVIDIA GeForce RTX 4090\",\"gpu_ok\":true,\"platform_ok\":true,\"reason\":null,"
            "\"recommended_cuda\":\"cu128\",\"supported\":true}");

  // A checkpoint that is not a string counts as none: the default weights.
  auto refused = act("start_tela", {{"checkpoint", 5}});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text(), StartsWith("尚未找到 MiniMax-H3 主模型权重。"));
  // A refused start must leave the studio marked as not in use; the successful one below sets the
  // mark.
  EXPECT_FALSE((*studio)->studio_in_use);
  auto started = act("start_tela", {{"checkpoint", "w.safetensors"}});
  ASSERT_TRUE(started.ok()) << started.error().chain();
  EXPECT_EQ((*started)["studio_checkpoint"], "w.safetensors");
  EXPECT_TRUE((*studio)->studio_in_use);
  (*studio)->tela_process.take();
}

TEST(TelaPreflight, FindsTheDriverToolUnderProgramFiles) {
  TelaStudio t(json::Value::object(), /*gpu=*/false);
  t.machine.vars["ProgramFiles"] = (t.scratch / "pf").string();
  const fs::path tool = t.scratch / "pf" / "NVIDIA Corporation" / "NVSMI" / "nvidia-smi";
  fs::create_directories(tool);  // a folder of that name does not count
  EXPECT_EQ(check_tela_gpu().reason, "未检测到 NVIDIA 驱动（nvidia-smi 不可用）");
  fs::remove(tool);
  // Run for real, this script would fail. The canned reply supplies the output instead, so the
  // file matters only by being found at this path.
  write_script(tool, "exit 9");
  platform::ProgramRun run;
  run.out = kSupportedCard;
  t.machine.canned["nvidia-smi"] = run;
  auto p = check_tela_gpu();
  EXPECT_TRUE(p.supported);
  EXPECT_EQ(p.gpu_name, "NVIDIA GeForce RTX 4090");
}

}  // namespace
}  // namespace tessarix::studio
