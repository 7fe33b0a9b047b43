// The replies of the studio's model downloads and of the assistant's outside
// programs and workflow setup, recorded from the real command router. The
// peers are the loopback model hub the downloads fetch from, the outside
// assistant stand-ins found on the program path, and the ComfyUI stand-in
// the setup's trial runs on.
//
// Re-record with the other replies:
//   TESSARIX_RECORD=1 ctest --test-dir build -R contract_replies
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "studio-core/downloads/download_client.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/install/workflow_trial.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/bundle_zip.h"
#include "studio-core/testing/hub_downloads.h"
#include "studio-core/testing/node_pack_testing.h"
#include "studio-core/workflows/api_graph.h"
#include "tests/contract/quick_jobs.h"
#include "tests/contract/recorder.h"
#include "tests/contract/studio_desk.h"
#include "tests/desktop_doubles/studio_desktop_fixture.h"
#include "tests/fakes/fake_model_hubs.h"
#include "tests/fakes/fake_registry.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/fakes/wait.h"
#include "tests/studio_agent_doubles/external_fixture.h"
#include "tests/testkit/safetensors_file.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::contract {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeModelHub;
using njson = nlohmann::json;

// A graph whose checkpoint node names where its file comes from.
njson graph_with_checkpoint(const std::string& name, const std::string& url) {
  njson g = njson::parse(fakes::kFakeTextToImageGraph);
  g["1"]["inputs"]["ckpt_name"] = name;
  g["1"]["_meta"] = {{"models", {{{"name", name}, {"directory", "checkpoints"}, {"url", url}}}}};
  return g;
}

const ojson* resource_of(const ojson& report, const std::string& kind) {
  if (!report.contains("resources")) return nullptr;
  for (const auto& r : report["resources"])
    if (r.value("kind", "") == kind) return &r;
  return nullptr;
}

struct StudioMoreReplies : QuickJobs {
  FakeModelHub hf{FakeModelHub::Flavor::hugging_face};
  StudioMoreReplies() { studio::testing::use_hub_for_downloads(hf); }
  ~StudioMoreReplies() override { studio::set_download_endpoints_override(std::nullopt); }
};

// A workflow with a node of a pack the registry knows and the studio lacks:
// unresolved until the registry is asked, then a pack to install.
TEST_F(StudioMoreReplies, NodePacks) {
  fakes::FakeRegistry reg;
  studio::testing::use_fake_registry(reg);
  struct Restore {
    ~Restore() { studio::set_registry_endpoints_override(std::nullopt); }
  } restore;
  studio::testing::add_registry_pack(reg, "comfyui-foo", "Foo", {"FooNode"});
  Desk d;
  njson graph = njson::parse(fakes::kFakeTextToImageGraph);
  graph["11"] = {{"class_type", "FooNode"}, {"inputs", njson::object()},
                 {"_meta", {{"cnr_id", "comfyui-foo"}, {"ver", "1.0.0"}}}};
  std::string id = d.import_graph("foo.json", graph);
  ASSERT_FALSE(id.empty());
  d.action("workflow_dependencies", "node_unresolved", {{"id", id}});
  d.action("workflow_node_lookup", "found", {{"id", id}});
  d.action("workflow_dependencies", "node_missing", {{"id", id}});

  // A graph with run fields of every kind the form shows: two more texts no
  // sampler reads and an input picture.
  njson more = njson::parse(fakes::kFakeTextToImageGraph);
  more["12"] = {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", "x"}, {"clip", {"1", 1}}}}};
  more["13"] = {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", "y"}, {"clip", {"1", 1}}}}};
  more["14"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "in.png"}}}};
  testkit::write_file(d.dir / "graphs" / "inputs" / "in.png", "png");
  EXPECT_FALSE(d.import_graph("fields.json", more, "fields").empty());
}

// A bundle whose checkpoint a stored bundle pinned to another digest is
// refused with a code, naming that workflow and the model.
TEST_F(StudioMoreReplies, BundlePins) {
  Desk d;
  njson graph = {{"1", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "m.safetensors"}}}}},
                 {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}, {"filename_prefix", "x"}}}}}};
  auto bundle = [&](const std::string& name, char digest) {
    njson manifest = {{"format", "rur-evize-comfy-workflow-v1"}, {"name", name}, {"nodes", njson::object()},
                      {"verification", {{"ran", true}}},
                      {"models", {{{"key", "1.ckpt_name"}, {"kind", "checkpoints"}, {"name", "m.safetensors"},
                                   {"urls", {"https://huggingface.co/p/r/resolve/main/m.safetensors"}},
                                   {"sha256", std::string(64, digest)}}}}};
    std::filesystem::path zip = d.dir / "picked" / (name + ".zip");
    std::filesystem::create_directories(zip.parent_path());
    studio::testing::write_zip(zip, {{"bundle.json", manifest.dump()}, {"workflow.api.json", graph.dump()}});
    return zip.string();
  };
  ASSERT_TRUE(d.studio("import_workflow", {{"path", bundle("旧流程", 'a')}}).contains("id"));
  d.action("import_workflow", "pin_conflict", {{"path", bundle("新流程", 'b')}}, true);
}

// A workflow's checkpoint fetched from its hub: one whose file the hub never
// published fails with its reason; one the hub serves slowly runs, is
// paused and resumed.
TEST_F(StudioMoreReplies, Downloads) {
  const std::string big = testkit::tiny_safetensors(400000, 'b');
  hf.commit("Qwen/C", "main", {{"checkpoints/big.safetensors", {.bytes = big}},
                               {"checkpoints/linked.safetensors", {.bytes = testkit::tiny_safetensors(4000, 'l')}}});
  Desk d;
  std::string gone_flow = d.import_graph(
      "gone.json", graph_with_checkpoint("gone.safetensors", "https://huggingface.co/Qwen/C/resolve/main/checkpoints/gone.safetensors"),
      "imported");
  std::string big_flow = d.import_graph(
      "big.json", graph_with_checkpoint("big.safetensors", "https://huggingface.co/Qwen/C/resolve/main/checkpoints/big.safetensors"));
  ASSERT_FALSE(gone_flow.empty() || big_flow.empty());

  auto gone = d.studio("workflow_dependencies", {{"id", gone_flow}});
  const ojson* missing = resource_of(gone, "checkpoints");
  ASSERT_TRUE(missing && (*missing)["download_id"].is_string()) << gone.dump();
  std::string failed_id = (*missing)["download_id"];
  d.action("workflow_downloads", "started", {{"id", gone_flow}, {"keys", {(*missing)["key"]}}});
  ASSERT_TRUE(d.wait_transfer(failed_id, {"failed", "done"}));
  ASSERT_EQ(d.transfer(failed_id)->status, "failed");
  d.snapshot("download_failed");
  d.action("workflow_dependencies", "download_failed", {{"id", gone_flow}});
  // A key the workflow does not have starts nothing.
  d.action("workflow_downloads", "none", {{"id", gone_flow}, {"keys", {"9.nope"}}});

  // 16 KiB then a long pause: the download stays at its first chunk.
  hf.set_pacing(60s, 16 * 1024);
  auto report = d.studio("workflow_dependencies", {{"id", big_flow}});
  const ojson* wanted = resource_of(report, "checkpoints");
  ASSERT_TRUE(wanted && (*wanted)["download_id"].is_string()) << report.dump();
  std::string id = (*wanted)["download_id"];
  (void)d.studio("workflow_downloads", {{"id", big_flow}, {"keys", {(*wanted)["key"]}}});
  ASSERT_TRUE(fakes::wait_until([&] {
    auto t = d.transfer(id);
    return t && t->status == "running" && t->bytes > 0;
  }, 30s));
  d.snapshot("downloading");
  d.action("workflow_dependencies", "downloading", {{"id", big_flow}});
  d.action("pause", "downloading", {{"id", id}});
  ASSERT_TRUE(d.wait_transfer(id, {"paused", "failed"}, 20s));
  ASSERT_EQ(d.transfer(id)->status, "paused");
  d.snapshot("paused");

  // Resumed at full speed, it ends with the model in the library.
  hf.set_pacing(0ms, 16 * 1024);
  d.action("prepare", "paused", {{"id", id}});
  ASSERT_TRUE(d.wait_transfer(id, {"done", "failed"}));
  ASSERT_EQ(d.transfer(id)->status, "done") << d.transfer(id)->message;
  d.action("workflow_dependencies", "downloaded", {{"id", big_flow}});
  d.action("prepare", "unknown", {{"id", "no-such-item"}}, true);

  // A workflow that names no source: the owner's link is saved and its
  // download starts at once.
  njson bare = njson::parse(fakes::kFakeTextToImageGraph);
  bare["1"]["inputs"]["ckpt_name"] = "linked.safetensors";
  std::string linked = d.import_graph("bare.json", bare);
  d.action("workflow_download_link", "queued",
           {{"id", linked}, {"key", "1.ckpt_name"}, {"start", true},
            {"url", "https://huggingface.co/Qwen/C/resolve/main/checkpoints/linked.safetensors"}});
  auto after = d.studio("workflow_dependencies", {{"id", linked}});
  const ojson* fetched = resource_of(after, "checkpoints");
  if (fetched && (*fetched)["download_id"].is_string()) {
    EXPECT_TRUE(d.wait_transfer((*fetched)["download_id"], {"done", "failed"}));
  }
}

// The outside assistants: Codex installed and signed in lists its models,
// one is chosen for the session; with nothing listed, the reason.
// A damaged workflow and a damaged model record: the snapshot shows the
// rest and names both.
TEST_F(StudioMoreReplies, DamagedRecords) {
  Desk d;
  d.library_checkpoint("kept.safetensors");
  studio::StudioStore& store = d.desktop.host->open().value()->store();
  ASSERT_TRUE(store.put_text("workflow", "local-damaged", "{\"id\":\"local-").ok());
  ASSERT_TRUE(store.put_text("model", "checkpoints:damaged", "{\"id\":\"ch").ok());
  d.snapshot("damaged");
}

TEST_F(StudioMoreReplies, ExternalModels) {
  studio_agent::testing::StandIns s;
  s.install("codex");
  // The router asks with the process's own program path and home.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("PATH", (s.bin().string() + ":" + path).c_str(), 1);
  ::setenv("HOME", s.home().string().c_str(), 1);
  struct Restore {
    std::string path, home;
    ~Restore() {
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("HOME", home.c_str(), 1);
    }
  } restore{path, home};

  Desk d;
  std::string session = d.assistant("new").value("id", "");
  ASSERT_FALSE(session.empty());
  s.scenario(njson{{"login", {{"exit", 0}}},
                         {"models", njson::parse(R"({"pages":[{"data":[{"model":"gpt-5-codex","displayName":"GPT-5 Codex","isDefault":true},
                                                                          {"model":"o4-mini"}]}]})")}});
  d.agent_action("external_status", "found");
  d.agent_action("external_models", "found", {{"assistant", "codex"}});
  d.agent_action("select_external", "found", {{"session", session}, {"assistant", "codex"}, {"model", "o4-mini"}});
  d.agent_action("select_external", "unlisted", {{"session", session}, {"assistant", "codex"}, {"model", "gone"}}, true);
  // Back to the studio's own engine.
  d.agent_action("select_external", "none", {{"session", session}, {"assistant", nullptr}, {"model", nullptr}});

  s.scenario(njson{{"login", {{"exit", 0}}}, {"models", njson::parse(R"({"pages":[{"data":[]}]})")}});
  d.agent_action("external_models", "none", {{"assistant", "codex"}}, true);
  d.agent_action("external_models", "not_installed", {{"assistant", "trae"}}, true);
}

// The hand-over from a workflow page: the assistant installs the workflow
// and proves it with a trial run on ComfyUI; one that lacks its model waits.
TEST_F(StudioMoreReplies, SetupRun) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  Desk d;
  fs::path comfy = fakes::lay_out_fake_comfyui(d.dir / "ComfyUI");
  auto studio = d.desktop.host->open().value();
  desktop::testing::use_fake_comfyui(studio->store(), comfy);
  std::string ready = d.import_graph("t2i.json", njson::parse(fakes::kFakeTextToImageGraph));
  std::string lacking = d.import_graph(
      "big.json", graph_with_checkpoint("big.safetensors", "https://huggingface.co/Qwen/C/resolve/main/checkpoints/big.safetensors"));
  ASSERT_FALSE(ready.empty() || lacking.empty());
  d.library_checkpoint("tiny.safetensors");

  std::string session = d.assistant("new").value("id", "");
  ASSERT_FALSE(session.empty());
  (void)d.assistant("permission", {{"session", session}, {"permission", "read_only"}});
  d.agent_action("setup_run", "view_only", {{"session", session}, {"workflow", ready},
                                            {"inputs", njson::object()}, {"installNodes", false}}, true);
  (void)d.assistant("permission", {{"session", session}, {"permission", "auto_studio"}});
  const ojson before = d.studio("snapshot")["jobs_revision"];
  d.agent_action("setup_run", "completed", {{"session", session}, {"workflow", ready},
                                            {"inputs", {{"prompt", "a cat"}}}, {"installNodes", false}});
  d.agent_action("setup_run", "waiting", {{"session", session}, {"workflow", lacking},
                                          {"inputs", njson::object()}, {"installNodes", false}});
  // The trial's job lines are those the wait's polls happened to see of its
  // statuses, as many as the machine's speed allows: left out.
  ojson opened = d.assistant("open", {{"session", session}});
  if (opened.is_object() && opened.contains("events") && opened["events"].is_array()) {
    ojson kept = ojson::array();
    bool trial = false;
    for (auto& e : opened["events"]) {
      const bool progress = e.value("type", "") == "install_progress";
      if (progress && trial) continue;
      trial = progress && e.value("text", "") == studio::kTextRunningTrial;
      kept.push_back(e);
    }
    opened["events"] = kept;
  }
  d.record(reply_folder("studio_agent", "open"), "setup", opened);
  // The polls after the trial: the job that came since the page's list,
  // then nothing new.
  const std::string snapshot = reply_folder("studio", "snapshot");
  auto changed = d.record(snapshot, "jobs_changed", d.studio("snapshot", {{"jobs_revision", before}}));
  EXPECT_TRUE(changed.contains("jobs_changed")) << changed.dump();
  d.record(snapshot, "jobs_unchanged", d.studio("snapshot", {{"jobs_revision", changed["jobs_revision"]}}));
}

}  // namespace
}  // namespace tessarix::contract
