// The owner's road from a workflow bundle to a proven run, through the real
// `studio` command: one model already in the library under another file
// name, one fetched from its publisher's hub and verified there, one custom
// node pack from the registry, then the assistant's follow-up (node install,
// trial run) on the fake ComfyUI.
#include <gtest/gtest.h>

#include <fstream>

#include "core/util/sha256.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/install/studio_tasks.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/install/node_install.h"
#include "studio-core/install/workflow_trial.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/bundle_zip.h"
#include "studio-core/testing/hub_downloads.h"
#include "studio-core/testing/node_pack_testing.h"
#include "tests/desktop_doubles/studio_desktop_fixture.h"
#include "tests/fakes/fake_model_hubs.h"
#include "tests/fakes/fake_registry.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/safetensors_file.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop {
namespace {
using testing::Desktop;
using testing::reply_of;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives the first resource of that kind, or null when there is none; reading `status` from that
// null gives null again, so the comparison fails instead of the test crashing.
json resource(const json& report, const std::string& kind) {
  for (const auto& r : report["resources"])
    if (r["kind"] == kind) return r;
  return json();
}

// Folds each pack to "id status", so {"id": "comfyui-foo", "status": "missing"} becomes
// "comfyui-foo missing" and one comparison covers count, order and state.
std::vector<std::string> packs_of(const json& report) {
  std::vector<std::string> out;
  for (const auto& p : report["node_packs"]) out.push_back(p["id"].get<std::string>() + " " + p["status"].get<std::string>());
  return out;
}

// The text-to-image graph with a LoRA between checkpoint and sampler and one
// node of the registry's "comfyui-foo" pack.
json road_graph() {
  json g = json::parse(fakes::kFakeTextToImageGraph);
  // This is the bundle's name for the checkpoint, not the library's, so the match has to come from
  // the digest.
  g["1"]["inputs"]["ckpt_name"] = "a.safetensors";
  // Node 10 takes the checkpoint's model (output 0) and clip (output 1) and passes both on through
  // its own outputs 0 and 1.
  g["10"] = {{"class_type", "LoraLoader"},
             {"inputs", {{"lora_name", "b.safetensors"}, {"model", {"1", 0}}, {"clip", {"1", 1}},
                         {"strength_model", 1.0}, {"strength_clip", 1.0}}}};
  // The three inputs that need clip or model now read node 10; without this the graph would not
  // pass through the LoRA.
  g["2"]["inputs"]["clip"] = {"10", 1};
  g["3"]["inputs"]["clip"] = {"10", 1};
  g["5"]["inputs"]["model"] = {"10", 0};
  // Nothing reads this node; it makes the graph need the pack, and its `_meta` names the pack and
  // version to look for.
  g["11"] = {{"class_type", "FooNode"}, {"inputs", json::object()},
             {"_meta", {{"cnr_id", "comfyui-foo"}, {"ver", "1.0.0"}}}};
  return g;
}

// Points downloads and the node registry at local fakes and lays out a fake ComfyUI. These
// settings are shared by the whole process, so the constructor puts them in place before a test
// opens its desktop and the destructor takes the timings and endpoint overrides back.
struct Road : ::testing::Test {
  testkit::TempDir dir;
  fakes::FakeModelHub hf{fakes::FakeModelHub::Flavor::hugging_face};
  fakes::FakeRegistry reg;
  fs::path root;
  // A member initialiser runs before the constructor's body, so this copy holds the timings from
  // before they are shortened.
  studio::JobTimings saved = studio::job_timings();
  std::mutex mu;
  std::vector<std::string> lines;

  Road() {
    studio::comfy_launch_settings().preferred_port = 0;
    studio::job_timings().poll = 40ms;
    studio::job_timings().idle = 20ms;
    studio::testing::use_hub_for_downloads(hf);
    studio::testing::use_fake_registry(reg);
    studio::testing::add_registry_pack(reg, "comfyui-foo", "Foo", {"FooNode"});

    root = fakes::lay_out_fake_comfyui(dir / "ComfyUI");
    auto store = studio::StudioStore::open(dir / "studio").value();
    testing::use_fake_comfyui(*store, root);
  }
  // Without this a later test would poll at the short rate and send downloads to fakes that are
  // gone.
  ~Road() override {
    studio::job_timings() = saved;
    studio::set_download_endpoints_override(std::nullopt);
    studio::set_registry_endpoints_override(std::nullopt);
  }
  // The callback writes to this fixture's `lines` and must not outlive it. It locks because
  // progress may come from another thread, and copies because a view does not own its text.
  studio::InstallProgressSink sink() {
    return [this](std::string_view l) -> Status {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
      return {};
    };
  }
};

TEST_F(Road, ABundleGoesFromImportToAPassingTrialRun) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  const std::string lora = testkit::tiny_safetensors(300000, 'b');
  // The id of the commit behind `main`; the link below says `main`, and the download is later
  // checked for this id instead.
  const std::string commit = hf.commit("Qwen/L", "main", {{"loras/b.safetensors", {.bytes = lora}}});
  Desktop d(dir.path());
  std::shared_ptr<studio::Studio> studio = d.host->open().value();

  // The checkpoint is in the library under its own name; the bundle knows it by digest.
  const fs::path incoming = dir / "incoming" / "my-checkpoint.safetensors";
  fs::create_directories(incoming.parent_path());
  { std::ofstream(incoming, std::ios::binary) << testkit::tiny_safetensors(4000, 'a'); }
  studio::Model library = studio::import_model(*studio, incoming, "checkpoints").value();
  ASSERT_EQ(library.name, "my-checkpoint.safetensors");

  const std::string hub_link = "https://huggingface.co/Qwen/L/resolve/main/loras/b.safetensors";
  // Each key is a node id and an input name, so `1.ckpt_name` is the `ckpt_name` of node 1 in
  // `road_graph`. The same keys return in the trial's overrides.
  json manifest = {
      {"format", "rur-evize-comfy-workflow-v1"},
      {"name", "带 LoRA 的文生图"},
      {"models",
       {{{"key", "1.ckpt_name"},
         {"kind", "checkpoints"},
         {"name", "a.safetensors"},
         {"urls", {"https://huggingface.co/Qwen/C/resolve/main/checkpoints/a.safetensors"}},
         {"sha256", library.sha}},
        {{"key", "10.lora_name"},
         {"kind", "loras"},
         {"name", "b.safetensors"},
         {"urls", {hub_link}},
         {"sha256", util::sha256_hex(lora)}}}},
      {"nodes", json::object()},
      {"verification", {{"ran", true}}}};
  const fs::path zip = dir / "road.zip";
  studio::testing::write_zip(zip, {{"bundle.json", manifest.dump()}, {"workflow.api.json", road_graph().dump()}});
  json imported = reply_of(d.studio("import_workflow", {{"path", zip.string()}}));
  const std::string id = imported["id"];
  ASSERT_FALSE(id.empty()) << imported.dump();

  // Before anything is fetched: the library model counts, the LoRA can be
  // downloaded, the pack is not looked up yet.
  json report = reply_of(d.studio("workflow_dependencies", {{"id", id}}));
  EXPECT_EQ(resource(report, "checkpoints")["status"], "ready") << report.dump();
  json b = resource(report, "loras");
  EXPECT_EQ(b["status"], "download") << report.dump();
  ASSERT_TRUE(b["download_id"].is_string());
  EXPECT_EQ(packs_of(report), std::vector<std::string>{"comfyui-foo unresolved"}) << report.dump();

  // The registry places it: now it is a pack to install.
  EXPECT_EQ(d.studio("workflow_node_lookup", {{"id", id}}), "ok: {}");
  EXPECT_GT(reg.http().request_count(), 0u);
  report = reply_of(d.studio("workflow_dependencies", {{"id", id}}));
  EXPECT_EQ(packs_of(report), std::vector<std::string>{"comfyui-foo missing"}) << report.dump();

  // The fetch asks the publisher's hub, pins its commit and checks the digest.
  json started = reply_of(d.studio("workflow_downloads", {{"id", id}, {"keys", {b["key"]}}}));
  EXPECT_EQ(started, json::array({b["download_id"]}));
  const std::string did = b["download_id"];
  ASSERT_TRUE(fakes::wait_until(
      [&] {
        // `failed` ends the wait too, so a broken download shows its message at once rather than
        // after 30 seconds. A transfer not yet stored counts as still running.
        auto t = studio::get_transfer(studio->store(), did).value();
        return t && (t->status == "done" || t->status == "failed");
      },
      30s));
  auto transfer = studio::get_transfer(studio->store(), did).value();
  ASSERT_EQ(transfer->status, "done") << transfer->message;
  EXPECT_GE(hf.listings(), 1u);
  EXPECT_FALSE(hf.http().requests_to("/Qwen/L/resolve/" + commit + "/loras/b.safetensors").empty())
      << "fetched at the commit the hub named";
  // The id is found by role and digest, not by name, and is compared with the trial's override
  // further down.
  std::string fetched;
  const std::vector<studio::Model> models =
      studio::list_records<studio::Model>(studio->store(), "model", studio::read_model).value();
  for (const auto& m : models)
    if (m.role == "loras" && m.sha == util::sha256_hex(lora)) fetched = m.id;
  EXPECT_FALSE(fetched.empty());
  report = reply_of(d.studio("workflow_dependencies", {{"id", id}}));
  EXPECT_EQ(resource(report, "loras")["status"], "ready") << report.dump();
  EXPECT_EQ(packs_of(report), std::vector<std::string>{"comfyui-foo missing"});

  // The assistant's follow-up: nodes first, then the trial.
  auto never = [] { return false; };
  Status nodes = studio::install_workflow_nodes(studio, id, studio::RunInputs{}, never, sink());
  ASSERT_TRUE(nodes.ok()) << nodes.error().chain();
  auto trial = studio::prepare_and_run_workflow(studio, "chat-1", id, studio::RunInputs{}, never, sink());
  ASSERT_TRUE(trial.ok()) << trial.error().chain();
  EXPECT_EQ(trial->status, "succeeded");
  ASSERT_EQ(trial->outputs.size(), 1u);
  // The file is hashed again, so the record must match what is on disk.
  EXPECT_EQ(util::sha256_file(trial->outputs[0].path)->hex, trial->outputs[0].sha);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "正在准备 Foo 1.0.0 及其 Python 依赖"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), studio::kTextRunningTrial), lines.end());
  }
  // The job ran the library file in the checkpoint's place, and the fetched LoRA.
  EXPECT_EQ(trial->request.overrides.at("1.ckpt_name"), library.id);
  EXPECT_EQ(trial->request.overrides.at("10.lora_name"), fetched);
  json job = reply_of(d.studio("snapshot"))["jobs"];
  // One job: neither the download nor the node install counts as one, and the trial ran once.
  ASSERT_EQ(job.size(), 1u);
  EXPECT_EQ(job[0]["status"], "succeeded");

  report = reply_of(d.studio("workflow_dependencies", {{"id", id}}));
  EXPECT_EQ(report["runnable"], true);
  for (const auto& r : report["resources"]) EXPECT_EQ(r["status"], "ready") << r.dump();
  EXPECT_EQ(packs_of(report), std::vector<std::string>{"comfyui-foo installed"});
  // Stopped here, while the fixture's fakes still exist for whatever the host has running.
  d.host->shutdown();
}

}  // namespace
}  // namespace tessarix::desktop
