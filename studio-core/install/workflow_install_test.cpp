/*
 * Drives the workflow install code from end to end: which files a workflow needs, where each can
 * come from, and how downloads are started, paused, resumed and bound to a run. Most tests build a
 * Studio_, import a small API graph, and then go through the command dispatcher or call the
 * install functions directly. Downloads run in the background, so a test waits for idle before it
 * reads a final status. Some tests plant entries in the active task table or hold download slots
 * to fix a state that would otherwise depend on timing. The endpoint override and the install
 * wait's poll interval are set for the whole process, so tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/util/sha256.h"
#include "studio-core/install/install_actions.h"
#include "studio-core/jobs/job_staging.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/install/studio_tasks.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/host/dispatch.h"
#include "studio-core/install/dependency_report.h"
#include "studio-core/install/install_wait.h"
#include "studio-core/install/model_requirements.h"
#include "studio-core/install/model_sources.h"
#include "studio-core/install/workflow_actions.h"
#include "studio-core/install/workflow_resources.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/studio_host_fixture.h"
#include "studio-core/testing/test_support.h"
#include "studio-core/workflows/workflow_store.h"
#include "platform/process/process.h"
#include "tests/fakes/fake_model_hubs.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::studio {
namespace {

using namespace std::chrono_literals;
using fakes::FakeModelHub;
using json::Value;
using testing::FakeServices;
using testing::Scratch;
namespace fs = std::filesystem;

// The studio behind the `studio` command's dispatcher, with loopback hubs.
struct Studio_ : testing::StudioHostFixture {
  // Both hubs are members, so they are destroyed after the destructor's body has run but before
  // the base fixture is.
  FakeModelHub hf{FakeModelHub::Flavor::hugging_face};
  FakeModelHub scope{FakeModelHub::Flavor::model_scope};

  Studio_() {
    DownloadEndpoints e;
    e.hugging_face_origin = hf.base_url();
    // A loopback port with no hub of this test behind it, so a try at the mirror cannot reach a
    // public server.
    e.hugging_face_mirror = "http://127.0.0.1:1";
    e.model_scope_origin = scope.base_url();
    // The hub's file host has its own URL, so it is listed beside the hub's origin.
    e.extra_model_origins = {hf.base_url(), hf.file_host_url(), scope.base_url()};
    set_download_endpoints_override(e);
  }
  // The host stops and its tasks end while the hubs still answer and the override still holds.
  // With the override cleared first, a late task could turn to the public endpoints.
  ~Studio_() {
    host.shutdown();
    wait_idle();
    set_download_endpoints_override(std::nullopt);
  }
  // The file waits in a folder named after its role, so one name can be imported for two roles
  // without overwriting the first source. Different `fill` characters give different bytes and so
  // different digests, which keeps two imports of one name apart.
  Model library_model(const std::string& name, const std::string& role, char fill) {
    fs::path file = scratch / "incoming" / role / name;
    fs::create_directories(file.parent_path());
    testkit::write_file(file, testkit::tiny_safetensors(4000, fill));
    return import_model(*studio, file, role).value();
  }
  // Imports an API graph from a folder that also holds its input media.
  std::string import_graph(const Value& graph, const std::string& folder = "wf") {
    // The folder stays in place after the import, and tests add media to it or to `inputs` later
    // to see it picked up by the next lookup.
    fs::path dir = scratch / folder;
    fs::create_directories(dir / "inputs");
    testkit::write_file(dir / "workflow.json", json::write(graph));
    // ASSERT macros need a function that returns void, so a failed import is recorded with EXPECT
    // and the caller gets an empty id.
    auto w = import_workflow_file(*studio, dir / "workflow.json");
    EXPECT_TRUE(w.ok()) << w.error().chain();
    return w.ok() ? w->id : "";
  }
  // `inputs` are the choices for one run, such as {"overrides": {key: model id}}. A failed call is
  // recorded as a test failure and gives a null value.
  Value report(const std::string& id, const Value& inputs = Value::object()) {
    auto r = call("workflow_dependencies", {{"id", id}, {"inputs", inputs}});
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return r.ok() ? *r : Value();
  }
};

// Finds a resource by its exact key. A key the report does not list gives a null value, so a wrong
// key shows up in the caller's own check.
Value resource(const Value& report, const std::string& key) {
  for (const auto& r : report["resources"])
    if (r["key"] == key) return r;
  return Value();
}

// Builds one node of an API graph. `_meta` is added only when given, so a plain node has no such
// member at all; model links go there under `models`.
Value node(const std::string& cls, Value inputs, Value meta = Value()) {
  Value n = {{"class_type", cls}, {"inputs", std::move(inputs)}};
  if (!meta.is_null()) n["_meta"] = std::move(meta);
  return n;
}

const std::string kLoraLink = "https://huggingface.co/Qwen/L/resolve/main/loras/b.safetensors";

// Two models (one already in the library, one to fetch from the link its
// node names), one the owner gives a link for, input media and an empty slot.
Value sample_graph() {
  // Only node 4 feeds the SaveImage node, yet the models of nodes 1 to 3 are expected in the
  // report too: being listed does not depend on being wired to an output. Node 3 carries no link,
  // which makes it the file the owner must supply one for.
  return {{"1", node("CheckpointLoaderSimple", {{"ckpt_name", "a.safetensors"}})},
          {"2", node("LoraLoader", {{"lora_name", "b.safetensors"}, {"model", {"1", 0}}, {"clip", {"1", 1}}},
                     {{"models", {{{"name", "b.safetensors"}, {"directory", "loras"}, {"url", kLoraLink}}}}})},
          {"3", node("UNETLoader", {{"unet_name", "c.safetensors"}})},
          {"4", node("LoadImage", {{"image", "pic.png"}})},
          {"5", node("LoadImage", {{"image", "sub/EMPTY-SLOT.PNG"}})},
          {"6", node("SaveImage", {{"images", {"4", 0}}})}};
}

// Returns the key of the first resource of that kind, or an empty string. It fits graphs with one
// resource of the kind; where there are more, a test has to name the key itself.
std::string key_of(const Value& report, const std::string& kind) {
  for (const auto& r : report["resources"])
    if (r["kind"] == kind) return r["key"];
  return "";
}

// Progress lines as a routine sends them.
struct Lines {
  std::vector<std::string> got;
  // The sink holds a pointer to this object, so the Lines must outlive each wait or install that
  // uses it. It copies the line, because a string_view may not outlast the call, and answers with
  // success so the work goes on.
  InstallProgressSink sink() {
    return [this](std::string_view l) -> Status {
      got.emplace_back(l);
      return {};
    };
  }
  // Compares whole lines; a line that merely contains the text is not counted.
  long count(std::string_view line) const { return std::count(got.begin(), got.end(), line); }
};

// Follows one graph from its first report to all files ready, with one model from each hub, one
// from the library and one media file.
TEST(WorkflowDependencies, ReportLinksAndDownloadsThroughTheStudioCommand) {
  Studio_ t;
  const std::string lora = testkit::tiny_safetensors(4000, 'b'), unet = testkit::tiny_safetensors(4000, 'c');
  // The path in the repository matches the part of kLoraLink after `resolve/main/`, so the link in
  // the node leads to this file.
  t.hf.commit("Qwen/L", "main", {{"loras/b.safetensors", {.bytes = lora}}});
  const std::string unet_commit = t.scope.commit("Wan-AI/U", "master", {{"dir/c.safetensors", {.bytes = unet}}});
  t.library_model("a.safetensors", "checkpoints", 'a');
  const std::string id = t.import_graph(sample_graph());
  // Written after the import: the report looks for the media beside the imported file when it is
  // asked, not when the graph is read in.
  testkit::write_file(t.scratch / "wf" / "inputs" / "pic.png", "png");

  Value r = t.report(id);
  EXPECT_EQ(r["runnable"], true);
  EXPECT_TRUE(r["blocker"].is_null());
  ASSERT_EQ(r["resources"].size(), 4u) << r.dump();  // the empty slot is not listed
  const std::string ckpt = key_of(r, "checkpoints"), lora_key = key_of(r, "loras"),
                    unet_key = key_of(r, "diffusion_models"), image = key_of(r, "image");
  EXPECT_EQ(resource(r, ckpt)["status"], "ready");
  EXPECT_EQ(resource(r, image)["status"], "ready");
  Value l = resource(r, lora_key);
  EXPECT_EQ(l["status"], "download");
  EXPECT_TRUE(l["download_id"].get<std::string>().starts_with("workflow-model-"));
  // The node names huggingface.co, but the report gives the same path on the loopback hub, because
  // the endpoint override decides the origin of the link.
  EXPECT_EQ(l["sources"], Value::parse(R"([{"provider":"hugging_face","url":")" + t.hf.base_url() +
                                        R"(/Qwen/L/resolve/main/loras/b.safetensors"}])"));
  EXPECT_EQ(l["can_save_download_link"], true);
  Value u = resource(r, unet_key);
  // With no link in the graph there is nothing to derive an id from, so the file is missing
  // instead of a download, and a link can be saved for it.
  EXPECT_EQ(u["status"], "missing");
  EXPECT_TRUE(u["download_id"].is_null());
  EXPECT_EQ(u["can_save_download_link"], true);
  // Reporting only works out the id. No record is stored under it yet, so a report can be repeated
  // without leaving anything behind.
  EXPECT_FALSE(t.studio->store().get("workflow-download", l["download_id"].get<std::string>()).value());

  // The owner's link for the missing file: checked, trimmed, saved.
  const std::string link = "https://modelscope.cn/models/Wan-AI/U/resolve/master/dir/c.safetensors";
  auto link_args = [&](Value url, Value start = false) {
    return Value{{"id", id}, {"key", unet_key}, {"url", std::move(url)}, {"start", std::move(start)}};
  };
  // Refused for its host, although the path ends in the wanted file name.
  EXPECT_EQ(t.act("workflow_download_link", link_args("https://example.com/c.safetensors")), kTextBadModelLink);
  // This link has 22 + 4080 + 12 = 4114 characters and no model path on the hub; it gets the same
  // answer as a link to a foreign host.
  EXPECT_EQ(t.act("workflow_download_link", link_args("https://modelscope.cn/" + std::string(4080, 'a') + ".safetensors")),
            kTextBadModelLink);
  // A checkpoint already in the library wants no link, and a key the workflow does not have gets
  // the same answer. An unknown workflow is told apart from both.
  EXPECT_EQ(t.act("workflow_download_link", {{"id", id}, {"key", ckpt}, {"url", link}}), kTextNoLinkWanted);
  EXPECT_EQ(t.act("workflow_download_link", {{"id", id}, {"key", "nope"}, {"url", link}}), kTextNoLinkWanted);
  EXPECT_EQ(t.act("workflow_download_link", {{"id", "local-none"}, {"key", unet_key}, {"url", link}}), kTextNoWorkflow);
  // The spaces and the newline around the link are dropped. `start` is the string "true" here, not
  // a boolean, so the link is saved but nothing is queued.
  EXPECT_EQ(t.act("workflow_download_link", link_args("  " + link + "\n", "true")),
            R"(ok: {"queue_error":null,"queued":false})");
  r = t.report(id);
  u = resource(r, unet_key);
  EXPECT_EQ(u["status"], "download");
  // The saved link is shown on the loopback origin as well, with the repository path unchanged.
  EXPECT_EQ(u["saved_download_url"], t.scope.base_url() + "/models/Wan-AI/U/resolve/master/dir/c.safetensors");
  EXPECT_EQ(u["sources"].size(), 1u);

  // The picked downloads: each prepared one once; the rest start nothing.
  auto ids = t.call("workflow_downloads", {{"id", id}, {"keys", {lora_key, unet_key, ckpt, "nope", lora_key}}});
  ASSERT_TRUE(ids.ok()) << ids.error().chain();
  EXPECT_EQ(*ids, Value({l["download_id"], u["download_id"]}));
  EXPECT_EQ(t.act("workflow_downloads", {{"id", id}, {"keys", Value::array()}}), "ok: []");
  EXPECT_EQ(t.act("workflow_downloads", {{"id", "local-none"}, {"keys", {lora_key}}}), kTextNoWorkflow);
  // The command answers as soon as the items are started, so their transfers can be read as done
  // only after the tasks have ended.
  t.wait_idle();
  for (const auto& d : *ids) {
    auto record = get_transfer(t.studio->store(), d.get<std::string>()).value();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "done") << record->message;
  }
  EXPECT_EQ(t.scope.downloads() >= 1, true);
  // The same graph is analyzed again without any overrides: the new library models are matched by
  // folder and name alone.
  r = t.report(id);
  for (const auto& res : r["resources"]) EXPECT_EQ(res["status"], "ready") << res.dump();
  EXPECT_TRUE(dependencies_satisfied(analyze_workflow_dependencies(*t.studio, id, {}).value()));
  (void)unet_commit;
}

// Shows how saving a link and starting its download fail apart from each other: a running item
// protects its link, while a full queue does not stop a new link from being saved.
TEST(WorkflowDependencies, RunningDownloadsKeepTheirLinkAndStartFailuresAreTold) {
  Studio_ t;
  const std::string id = t.import_graph({{"3", node("UNETLoader", {{"unet_name", "c.safetensors"}})},
                                         {"9", node("SaveImage", {{"images", {"3", 0}}})}});
  const std::string key = key_of(t.report(id), "diffusion_models");
  const std::string link = "https://huggingface.co/Qwen/U/resolve/main/c.safetensors";
  // The hub does not have it: the item starts and then fails on its own.
  EXPECT_EQ(t.act("workflow_download_link", {{"id", id}, {"key", key}, {"url", link}, {"start", true}}),
            R"(ok: {"queue_error":null,"queued":true})");
  const std::string did = resource(t.report(id), key)["download_id"];
  // The failed item has to leave the task table first: emplace does not replace an entry that is
  // already there.
  t.wait_idle();
  {
    std::lock_guard lock(t.studio->active_tasks.lock);
    // An entry with no task behind it makes the item count as running for as long as the test
    // wants.
    t.studio->active_tasks.tasks.emplace(did, std::make_shared<std::atomic<bool>>(false));
  }
  const std::string other = "https://huggingface.co/Qwen/V/resolve/main/c.safetensors";
  EXPECT_EQ(t.act("workflow_download_link", {{"id", id}, {"key", key}, {"url", other}, {"start", true}}),
            kTextDownloadRunning);
  // The refused call changed nothing: the link to Qwen/U is still the saved one, not the new link
  // to Qwen/V.
  EXPECT_EQ(resource(t.report(id), key)["saved_download_url"], t.hf.base_url() + "/Qwen/U/resolve/main/c.safetensors");
  {
    // No task will take the planted entry out, so the test does it, and does so before it waits
    // for idle.
    std::lock_guard lock(t.studio->active_tasks.lock);
    t.studio->active_tasks.tasks.erase(did);
  }
  t.wait_idle();
  // A full queue: the link is saved, the start failure is the answer.
  {
    std::lock_guard lock(t.studio->active_tasks.lock);
    // 64 planted entries fill the queue for workflow downloads, so one more start is turned away
    // without any real download running.
    for (int i = 0; i < 64; ++i)
      t.studio->active_tasks.tasks.emplace("workflow-model-x" + std::to_string(i), std::make_shared<std::atomic<bool>>(false));
  }
  // The answer is ok although nothing was queued. The caller must read `queue_error` to learn that
  // the start failed.
  EXPECT_EQ(t.act("workflow_download_link", {{"id", id}, {"key", key}, {"url", other}, {"start", true}}),
            R"(ok: {"queue_error":"工作流下载队列已满，请等部分任务完成后再添加","queued":false})");
  // Now the link has changed to Qwen/V, so the owner can start the download later without giving
  // the link again.
  EXPECT_EQ(resource(t.report(id), key)["saved_download_url"], t.hf.base_url() + "/Qwen/V/resolve/main/c.safetensors");
  {
    // Emptied before the fixture's destructor waits for idle, since no task would remove these
    // entries.
    std::lock_guard lock(t.studio->active_tasks.lock);
    t.studio->active_tasks.tasks.clear();
  }
}

// Checks the ways a needed file is matched to a library model: folder and name, the owner's
// choice, a digest pin, and an alias to another name.
TEST(WorkflowDependencies, LibraryChoicesPinsAndAliases) {
  Studio_ t;
  Model one = t.library_model("x.safetensors", "loras", '1');
  fs::create_directories(t.scratch / "second");
  // The same name in another folder. It is no candidate for the `loras` need, so the first report
  // says ready and not choose.
  Model ckpt = t.library_model("x.safetensors", "checkpoints", '3');
  const std::string id = t.import_graph({{"2", node("LoraLoader", {{"lora_name", "x.safetensors"}})},
                                         {"9", node("SaveImage", {{"images", {"2", 0}}})}});
  const std::string key = key_of(t.report(id), "loras");
  EXPECT_EQ(resource(t.report(id), key)["status"], "ready");

  // A second file of that name in that folder: the owner chooses.
  testkit::write_file(t.scratch / "incoming" / "other" / "x.safetensors", testkit::tiny_safetensors(4000, '2'));
  Model two = import_model(*t.studio, t.scratch / "incoming" / "other" / "x.safetensors", "loras").value();
  EXPECT_EQ(resource(t.report(id), key)["status"], "choose");
  // The override names one of the two candidates by its id, which settles the choice for this
  // report only; nothing is stored.
  EXPECT_EQ(resource(t.report(id, {{"overrides", {{key, two.id}}}}), key)["status"], "ready");
  // An override that names a model of another folder counts as missing. It does not fall back to
  // the two `loras` files, and it offers no sources to download.
  Value unknown = resource(t.report(id, {{"overrides", {{key, ckpt.id}}}}), key);
  EXPECT_EQ(unknown["status"], "missing");
  EXPECT_TRUE(unknown["sources"].empty());

  // A digest pin picks one in any folder and leaves an alias behind.
  const ModelNeed need{"loras", "x.safetensors"};
  // Read once, after all three imports; the direct calls below work on this list and see only the
  // store's pin and alias change.
  auto models = list_records<Model>(t.studio->store(), "model", read_model).value();
  // The pin is written in upper case with spaces around it and still matches, so a digest pasted
  // by hand works. The stored form is folder/name as the key and a text record as the value.
  ASSERT_TRUE(t.studio->store().put_text("workflow-model-sha", "loras/x.safetensors",
                                         write_text_record("  " + [&] {
                                           std::string s = ckpt.sha;
                                           for (char& c : s) c = static_cast<char>(std::toupper(c));
                                           return s;
                                         }() + " ")).ok());
  auto pinned = resolve_library_model(*t.studio, models, need, std::nullopt).value();
  ASSERT_TRUE(pinned);
  // The pinned model lies in `checkpoints` although the need says `loras`: the digest decides, not
  // the folder.
  EXPECT_EQ(pinned->id, ckpt.id);
  EXPECT_EQ(t.studio->store().get("workflow-model-alias", "loras/x.safetensors").value(), write_text_record(ckpt.id));
  // The pin "ab" matches no model, so the lookup goes back to the name. The alias left above names
  // a `checkpoints` model and does not settle a need in `loras`.
  ASSERT_TRUE(t.studio->store().put_text("workflow-model-sha", "loras/x.safetensors", write_text_record("ab")).ok());
  EXPECT_FALSE(resolve_library_model(*t.studio, models, need, std::nullopt).ok());  // two candidates again

  // The alias stands for a model of that folder under another name.
  ASSERT_TRUE(t.studio->store().remove("workflow-model-sha", "loras/x.safetensors").ok());
  // No library model is called y.safetensors, so only the alias can lead to this one.
  ASSERT_TRUE(t.studio->store().put_text("workflow-model-alias", "loras/y.safetensors", write_text_record(one.id)).ok());
  EXPECT_EQ(resolve_library_model(*t.studio, models, {"loras", "y.safetensors"}, std::nullopt).value()->id, one.id);

  // A failure other than several candidates is the report's failure.
  ASSERT_TRUE(t.studio->store().put_text("workflow-model-sha", "loras/x.safetensors", "not json").ok());
  auto broken = t.call("workflow_dependencies", {{"id", id}});
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().text(), kTextSeveralModels);
}

// Covers the resources that do not follow the usual path of link, record and download.
TEST(WorkflowDependencies, BuiltInWeightsUnlinkableNamesAndOptionalSpeechAudio) {
  Studio_ t;
  EXPECT_EQ(t.act("workflow_dependencies", {{"id", "local-none"}}), kTextNoWorkflow);
  // Node 1 names the built-in weights, node 2 a file that is not .safetensors, node 7 leaves an
  // optional input empty and node 8 a needed one.
  const std::string id = t.import_graph(
      {{"1", node("CheckpointLoaderSimple", {{"ckpt_name", "sdxs_512.safetensors"}})},
       {"2", node("VAELoader", {{"vae_name", "v.ckpt"}})},
       {"3", node("SaveImage", {{"images", {"1", 0}}})},
       {"7", node("TessarinOmniVoiceSpeech", {{"reference_audio", ""}, {"text", "hi"}})},
       {"8", node("LoadAudio", {{"audio", ""}})},
       {"9", node("SaveAudio", {{"audio", {"7", 0}}})}});
  Value r = t.report(id);
  Value sdxs = resource(r, key_of(r, "checkpoints"));
  EXPECT_EQ(sdxs["status"], "download");
  // Not a "workflow-model-" id: the built-in weights have a fixed install item, so no link from
  // the owner is wanted.
  EXPECT_EQ(sdxs["download_id"], "sdxs");
  EXPECT_EQ(sdxs["can_save_download_link"], false);
  ASSERT_EQ(sdxs["sources"].size(), 1u);
  EXPECT_EQ(sdxs["sources"][0]["provider"], "hugging_face");
  // The speech node's reference audio is optional; an empty audio loader is not.
  EXPECT_EQ(key_of(r, "audio"), "8.audio") << r.dump();
  EXPECT_EQ(resource(r, "8.audio")["status"], "missing");
  Value vae = resource(r, key_of(r, "vae"));
  EXPECT_EQ(vae["status"], "missing");
  EXPECT_EQ(vae["can_save_download_link"], false);  // not a .safetensors name
  EXPECT_FALSE(dependencies_satisfied(analyze_workflow_dependencies(*t.studio, id, {}).value()));

  // The built-in weights start their own install item and store no record.
  auto started = start_workflow_downloads(t.studio, id, {}, {key_of(r, "checkpoints")});
  ASSERT_TRUE(started.ok()) << started.error().chain();
  EXPECT_EQ(*started, std::vector<std::string>{"sdxs"});
  t.wait_idle();
  // Empty because a workflow download record describes files fetched by link, which the built-in
  // item does not need.
  EXPECT_TRUE(list_records<std::string>(t.studio->store(), "workflow-download", read_text_record)->empty());
}

// Works on values alone, with no studio: which names may have a saved link, how links are picked
// out of free text, and which of them are taken for a node.
TEST(ModelDownloadSources, LinkKeysAndLinksInTheWorkflowText) {
  // The last column tells whether a link can be saved. Subfolders are fine, but a path that climbs
  // or starts at the root is not. The built-in checkpoint, a media kind and a bare "safetensors"
  // without a dot are refused too.
  const std::tuple<std::string, std::string, bool> keys[] = {
      {"loras", "x.safetensors", true},       {"loras", "x.ckpt", false},
      {"loras", "a/../x.safetensors", false}, {"loras", "/x.safetensors", false},
      {"checkpoints", "sdxs_512.safetensors", false}, {"image", "x.safetensors", false},
      {"loras", "sub/x.safetensors", true},   {"loras", "safetensors", false},
  };
  for (const auto& [kind, name, want] : keys) EXPECT_EQ(download_link_key(kind, name, "w").has_value(), want) << name;
  EXPECT_EQ(download_link_key("loras", "x.safetensors", "w"), "w/loras/x.safetensors");

  const std::string a = "https://huggingface.co/A/R/resolve/main/loras/m.safetensors";
  const std::string b = "https://modelscope.cn/models/A/R/resolve/master/m.safetensors";
  const std::string c = "https://huggingface.co/B/R/resolve/main/m.safetensors";
  // The full-width comma and stop after a link are cut off, as are the brackets around c. In
  // `glued` no space parts the two links, so they form one token. The number is passed over, and
  // so is the link to a host that is no model hub.
  Value text = {{"notes", a + "， " + b + "。"},
                {"more", {"(" + c + ")", a, "https://x.org/m.safetensors"}},
                {"glued", a + "，" + c},
                {"n", 5}};
  ModelLinkMap links = collect_model_links(text);
  // One entry, because links are grouped by the file name at their end and all the good ones end
  // in m.safetensors.
  ASSERT_EQ(links.size(), 1u);
  // a once, b and c; the glued token is read whole, as one bad link.
  const auto& m = links["m.safetensors"];
  ASSERT_EQ(m.size(), 3u);
  for (const auto& l : {a, b, c}) EXPECT_EQ(std::count(m.begin(), m.end(), *parse_model_url(l)), 1) << l;

  // The node's entries win over the free text, per provider.
  Field f{"2.lora_name", "12", "lora_name", "loras", "m.safetensors"};
  Value canvas = {{"nodes", {{{"id", 12}, {"properties", {{"models", {{{"name", "m.safetensors"},
                                                                         {"directory", "loras"},
                                                                         {"url", a}}}}}}}}}};
  // Hugging Face comes from the node entry (a), so the rival c from the text no longer matters.
  // The node has nothing for ModelScope, so b from the text fills that place.
  auto found = find_model_sources(canvas, links, f, "m.safetensors");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], *parse_model_url(a));
  EXPECT_EQ(found[1], *parse_model_url(b));
  // Without node entries the free text holds two different Hugging Face
  // links (a, c): none is taken for that provider.
  found = find_model_sources(Value(), links, f, "m.safetensors");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].provider, ModelProvider::model_scope);
  // Two different node entries of one provider: none of that provider.
  Value api = {{"prompt", {{"12", {{"_meta", {{"models", {{{"name", "m.safetensors"}, {"directory", "loras"}, {"url", a}},
                                                          {{"name", "m.safetensors"}, {"directory", "loras"}, {"url", c}}}}}}}}}}};
  // a and c are both Hugging Face links and differ, so neither can be preferred. The link map is
  // empty here, so nothing else can fill in.
  found = find_model_sources(api, {}, f, "m.safetensors");
  EXPECT_TRUE(found.empty());
  // A link to the file in another folder does not fit.
  Field vae{"1.vae_name", "1", "vae_name", "vae", "m.safetensors"};
  EXPECT_TRUE(find_model_sources(Value(), collect_model_links(Value(a)), vae, "m.safetensors").empty());
}

// Pins the exact text that is hashed. Stored ids depend on it, so a change to the order or form of
// its parts would give known downloads new ids.
TEST(WorkflowDownloadRecords, IdsFollowWhatIsFetched) {
  const Source s1 = *parse_model_url("https://huggingface.co/A/R/resolve/main/m.safetensors");
  const Source s2 = *parse_model_url("https://modelscope.cn/models/A/R/resolve/master/m.safetensors");
  const WorkflowDownload d{"m.safetensors", "loras", {s1, s2}};
  const std::string id = workflow_download_id(d);
  EXPECT_EQ(id, std::string(kWorkflowDownloadPrefix) +
                    util::sha256_hex(R"(["loras","m.safetensors",["https://huggingface.co/A/R/resolve/main/m.safetensors",)"
                                     R"("https://www.modelscope.cn/models/A/R/resolve/master/m.safetensors"]])"));
  EXPECT_EQ(workflow_download_id(WorkflowDownload{"m.safetensors", "loras", {s1, s2}}), id);
  // Order counts, because the sources are listed by preference. The folder counts as well, since
  // the same file in `vae` is another install.
  EXPECT_NE(workflow_download_id(WorkflowDownload{"m.safetensors", "loras", {s2, s1}}), id);
  EXPECT_NE(workflow_download_id(WorkflowDownload{"m.safetensors", "vae", {s1, s2}}), id);
  EXPECT_EQ(read_workflow_download(json::write_text(d)).value(), d);
  // The text lacks `sources`, and a required field is not filled with an empty list.
  EXPECT_FALSE(read_workflow_download(R"({"name":"m","kind":"loras"})").ok());
}

// The guard holds the studio for one workflow install and gives it back when it is destroyed,
// whichever way the scope is left.
TEST(WorkflowBusy, OneWorkflowAtATimeAndEveryExitFreesIt) {
  Studio_ t;
  {
    auto first = workflow_busy_guard(t.studio);
    ASSERT_TRUE(first.ok());
    // The second attempt fails at once instead of waiting for the first to finish. The failed
    // attempt must not clear the hold, which is checked right after.
    auto second = workflow_busy_guard(t.studio);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), kTextWorkflowBusy);
    EXPECT_TRUE(t.studio->install_hold.load());
  }
  EXPECT_FALSE(t.studio->install_hold.load());
  // The guard is a local of the lambda, so returning the error destroys it. Were the hold left
  // set, the next guard below would be refused.
  auto failing = [&]() -> Status {
    TX_ASSIGN_OR_RETURN(WorkflowBusyGuard held, workflow_busy_guard(t.studio));
    return Error("install failed");
  };
  EXPECT_FALSE(failing().ok());
  EXPECT_TRUE(workflow_busy_guard(t.studio).ok());
}

// Checks where a workflow's input media is looked for, in which order, and what stands in for an
// empty slot.
TEST(InputMedia, FilesBesideTheWorkflowAndPlaceholders) {
  Studio_ t;
  const std::string id = t.import_graph({{"4", node("LoadImage", {{"image", "pic.png"}})},
                                         {"9", node("SaveImage", {{"images", {"4", 0}}})}});
  // At first only the file next to workflow.json exists, so it is the one found.
  testkit::write_file(t.scratch / "wf" / "pic.png", "outer");
  auto outer = resolve_input_media(*t.studio, id, "pic.png", std::nullopt).value();
  ASSERT_TRUE(outer);
  // Both files now exist and `inputs` wins. The two share a name, so only their contents, "outer"
  // and "inner", tell which was taken.
  testkit::write_file(t.scratch / "wf" / "inputs" / "pic.png", "inner");
  EXPECT_EQ(resolve_input_media(*t.studio, id, "pic.png", std::nullopt).value()->filename(), "pic.png");
  EXPECT_EQ(testkit::read_file(*resolve_input_media(*t.studio, id, "pic.png", std::nullopt).value()), "inner");
  // Seen from `wf` this path leads back to a file that exists, yet it is refused: names must not
  // climb out of the folder.
  EXPECT_FALSE(resolve_input_media(*t.studio, id, "../wf/pic.png", std::nullopt).value());
  // The last argument is the owner's own choice of file; a folder given there is no match.
  EXPECT_FALSE(resolve_input_media(*t.studio, id, "x.png", t.scratch / "wf").value());  // a folder
  // No such file was written. The name marks an empty slot, so a placeholder is supplied under the
  // studio's state folder, and only the last part of the name is kept: "a/" is dropped.
  auto slot = resolve_input_media(*t.studio, id, "a/B_EMPTY_SLOT.PNG", std::nullopt).value();
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, t.studio->data_dir() / "state" / "placeholders" / "B_EMPTY_SLOT.PNG");
  EXPECT_EQ(fs::file_size(*slot), 69u);
  // Asking again gives the same path, so one placeholder serves repeated runs.
  EXPECT_EQ(resolve_input_media(*t.studio, id, "a/B_EMPTY_SLOT.PNG", std::nullopt).value(), slot);
  // Case does not matter, a hyphen or an underscore may join the words, and a backslash parts
  // folders just as a slash does.
  for (const char* n : {"empty-slot.png", "x-EMPTY-slot.png", "dir\\a_empty_slot.png"}) EXPECT_TRUE(is_empty_slot_name(n)) << n;
  EXPECT_FALSE(is_empty_slot_name("slot.png"));
}

// A weight counts as present only as a regular file of exactly the expected size.
TEST(InstallItems, WeightFilesOfTheExpectedSize) {
  Scratch s;
  testkit::write_file(s / "w" / "a.bin", "12345");
  fs::create_directories(s / "w" / "dir.bin");
  // The link leads to a file of the right size, 5 bytes, and is refused all the same: it is judged
  // as a link and not by its target.
  fs::create_symlink(s / "w" / "a.bin", s / "w" / "link.bin");
  auto weight = [](std::string path, std::uint64_t size) {
    Weight w;
    w.path = std::move(path);
    w.size = size;
    return w;
  };
  EXPECT_TRUE(file_has_expected_size(weight("a.bin", 5), s / "w"));
  EXPECT_FALSE(file_has_expected_size(weight("a.bin", 6), s / "w"));
  // A size of 0 must not let a folder pass, nor a file that is not there.
  EXPECT_FALSE(file_has_expected_size(weight("dir.bin", 0), s / "w"));
  EXPECT_FALSE(file_has_expected_size(weight("link.bin", 5), s / "w"));
  EXPECT_FALSE(file_has_expected_size(weight("gone.bin", 0), s / "w"));
}

// Checks the task table's rule that a target has at most one running task, and what a restart
// keeps of the old transfer.
TEST(InstallItems, OneTaskPerTargetAndRestartsKeepTheirRecord) {
  Studio_ t;
  // The first lacks the rest of a download id and the second differs only in case: an id must
  // match exactly, not by its beginning.
  for (const char* bad : {"workflow-model", "SDXS", "sdxs-model", "comfy-048-nvidia"})
    EXPECT_EQ(t.act("prepare", {{"id", bad}}), kTextUnknownItem) << bad;

  // A model download waiting for a slot: a second start finds it running.
  std::vector<DownloadSlot> held;
  // Three slots are all the gate has, so the item below stays queued until it is paused. `held` is
  // declared after `t` and so is destroyed first, which returns the slots before the fixture shuts
  // down.
  for (int i = 0; i < 3; ++i) held.push_back(*acquire_download_slot(t.studio->download_gate));
  const Source src = *parse_model_url("https://huggingface.co/Qwen/M/resolve/main/m.safetensors");
  const WorkflowDownload need{"m.safetensors", "loras", {src}};
  const std::string id = workflow_download_id(need);
  ASSERT_TRUE(put_workflow_download(t.studio->store(), id, need).ok());
  // An earlier, paused run: the numbers 10, 99 and 7 differ so that each can be followed through
  // the restart.
  ASSERT_TRUE(put_transfer(t.studio->store(), Transfer{id, "m.safetensors", "paused", 10, 99, 7, "已暂停"}).ok());
  // true means that this call started a task; false means one was already running, which is not an
  // error.
  EXPECT_EQ(start_install_item(t.studio, id).value(), true);
  EXPECT_EQ(start_install_item(t.studio, id).value(), false);
  Transfer queued = get_transfer(t.studio->store(), id).value().value();
  // The restart keeps 10 and 99, so progress does not jump back, and resets 7 to 0. Status and
  // message are those of a waiting item.
  EXPECT_EQ(queued, (Transfer{id, "m.safetensors", "queued", 10, 99, 0, "等待下载"}));
  EXPECT_TRUE(active_task_is_active(*t.studio, id));
  // All slots are still held, so the wait for idle returns only if pausing also ends a task that
  // waits for a slot.
  EXPECT_EQ(t.act("pause", {{"id", id}}), "ok: {}");
  t.wait_idle();
  EXPECT_FALSE(active_task_is_active(*t.studio, id));
  EXPECT_EQ(get_transfer(t.studio->store(), id).value()->status, "paused");
  // Pausing an item that is not running is no error, so a pause that comes just after the end does
  // no harm.
  EXPECT_EQ(t.act("pause", {{"id", "not-running"}}), "ok: {}");

  // The two ComfyUI items install one runtime: while one runs, the other
  // starts nothing, and pausing either reaches the running one.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(t.studio->active_tasks.lock);
    t.studio->active_tasks.tasks.emplace("comfy", flag);
  }
  // Nothing is started and no transfer is written, since a record for "comfy-install" would show
  // an install that does not exist.
  EXPECT_EQ(start_install_item(t.studio, "comfy-install").value(), false);
  EXPECT_FALSE(get_transfer(t.studio->store(), "comfy-install").value());
  EXPECT_TRUE(active_task_is_active(*t.studio, "comfy-install"));
  EXPECT_EQ(t.act("pause", {{"id", "comfy-install"}}), "ok: {}");
  // The pause was sent to "comfy-install", but the flag was planted under "comfy": both ids lead
  // to one entry.
  EXPECT_TRUE(flag->load());
  {
    std::lock_guard lock(t.studio->active_tasks.lock);
    t.studio->active_tasks.tasks.clear();
  }
  // A failing install leaves the table.
  EXPECT_EQ(start_install_item(t.studio, "comfy-install").value(), true);
  t.wait_idle();
  EXPECT_EQ(get_transfer(t.studio->store(), "comfy-install").value()->status, "failed");
}

// A stored model download whose file the hub serves (or not).
std::string stored_download(Studio_& t, const std::string& repo, const std::string& name) {
  const WorkflowDownload need{name, "loras", {*parse_model_url("https://huggingface.co/" + repo + "/resolve/main/" + name)}};
  const std::string id = workflow_download_id(need);
  EXPECT_TRUE(put_workflow_download(t.studio->store(), id, need).ok());
  return id;
}

// The studio killed while it fetches a workflow model: the next studio finds
// the item paused, and waiting for it starts it again to the end.
TEST(InstallWait, AKilledStudioLeavesItsItemPausedAndTheWaitFinishesIt) {
  auto child_program = testkit::built_program("download_child");
  ASSERT_FALSE(child_program.empty());
  Scratch scratch;
  FakeModelHub hf(FakeModelHub::Flavor::hugging_face);
  const std::string bytes = testkit::tiny_safetensors(3u << 20, 'k');
  hf.commit("Qwen/K", "main", {{"k.safetensors", {.bytes = bytes}}});
  // 3 MiB in pieces of 16 KiB makes 192 pieces; at 20 ms each that is close to 4 s, so the kill
  // comes well before the end.
  hf.set_pacing(20ms, 16 * 1024);
  const WorkflowDownload need{"k.safetensors", "loras", {*parse_model_url("https://huggingface.co/Qwen/K/resolve/main/k.safetensors")}};
  const std::string id = workflow_download_id(need);
  const fs::path dir = scratch / "studio";

  platform::ProcessOptions o;
  o.program = child_program;
  // The override of this process does not reach the child, so it is handed the hub's addresses,
  // the id and the record as arguments.
  o.args = {"install", dir.string(), hf.base_url(), hf.file_host_url(), id, json::write_text(need)};
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child.ok());
  // Up to 1000 rounds of 10 ms, about 10 s, for the child to start and send its first download
  // request; the assertion below tells a slow start from a real one.
  for (int i = 0; i < 1000 && hf.downloads() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(hf.downloads(), 0u);
  // Time for some of the file to arrive, so that the kill falls in the middle of it.
  std::this_thread::sleep_for(300ms);
  // The wait that follows makes sure the child has ended, so two processes do not use the folder
  // at once.
  ASSERT_TRUE(child->kill().ok());
  (void)child->wait();

  hf.set_pacing(0ms, 16 * 1024);
  DownloadEndpoints e;
  e.hugging_face_origin = hf.base_url();
  e.hugging_face_mirror = "http://127.0.0.1:1";
  e.extra_model_origins = {hf.base_url(), hf.file_host_url()};
  // Set before the host opens, so that the studio cannot take up work with the public endpoints.
  set_download_endpoints_override(e);
  testing::FakeMachine machine;
  machine.use_home(scratch / "home", std::getenv("PATH"));
  // The same folder as the child's, so this studio finds the record and whatever the child left on
  // disk.
  StudioHost host(dir, dir / "state/local-api.json", LocalApiSettings{}, std::nullopt, nullptr);
  auto studio = host.open();
  ASSERT_TRUE(studio.ok()) << studio.error().chain();
  // Read before the wait below, which would start the item and change its status.
  auto left = get_transfer((*studio)->store(), id).value();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->status, "paused");
  install_wait_poll() = 20ms;
  Lines lines;
  Status finished = wait_for_install_item(*studio, id, [] { return false; }, lines.sink());
  // Put back before the assertions: a failed ASSERT returns at once, and the short interval would
  // stay for later tests.
  install_wait_poll() = 400ms;
  ASSERT_TRUE(finished.ok()) << finished.error().chain();
  EXPECT_EQ(get_transfer((*studio)->store(), id).value()->status, "done");
  auto models = list_records<Model>((*studio)->store(), "model", read_model).value();
  ASSERT_EQ(models.size(), 1u);
  // The digest of the whole file shows that the interrupted and the later run together gave the
  // right bytes, with nothing lost or doubled. One model in the library means the first run left
  // no second one.
  EXPECT_EQ(models[0].sha, util::sha256_hex(bytes));
  // The tasks must stop before the override goes and the hub, a local of this test, is destroyed.
  host.shutdown();
  set_download_endpoints_override(std::nullopt);
}

// The wait either starts the item or joins a run that is already there, and the two differ in what
// a stop may do. The parts build on each other: `good` is finished first and then started again
// several times.
TEST(InstallWait, RelaysProgressRestartsAFailureOnceAndStopsOnlyItsOwnRun) {
  Studio_ t;
  install_wait_poll() = 20ms;
  Lines lines;
  const InstallProgressSink sink = lines.sink();
  auto never = [] { return false; };

  t.hf.commit("Qwen/M", "main", {{"m.safetensors", {.bytes = testkit::tiny_safetensors(200000, 'm')}}});
  const std::string good = stored_download(t, "Qwen/M", "m.safetensors");
  ASSERT_TRUE(wait_for_install_item(t.studio, good, never, sink).ok());
  // Each new message once, never an empty one.
  EXPECT_FALSE(lines.got.empty());
  // Only neighbours are compared: a message may come back later, but the wait must not send the
  // same one again at each poll.
  for (std::size_t i = 0; i < lines.got.size(); ++i) {
    EXPECT_FALSE(lines.got[i].empty());
    if (i > 0) {
      EXPECT_NE(lines.got[i], lines.got[i - 1]);
    }
  }

  // Not on the hub: fails, is started once more, and the second failure is
  // the answer.
  lines.got.clear();
  const std::string bad = stored_download(t, "Qwen/None", "n.safetensors");
  Status failed = wait_for_install_item(t.studio, bad, never, sink);
  ASSERT_FALSE(failed.ok());
  // The caller gets the message stored with the transfer, so both places tell the same reason.
  EXPECT_EQ(failed.error().text(), get_transfer(t.studio->store(), bad).value()->message);
  EXPECT_EQ(lines.count(kTextInstallRecovering), 1);
  // Two requests for the revision, one for each run: the failure led to exactly one restart.
  EXPECT_EQ(t.hf.http().requests_to("/api/models/Qwen/None/revision/main").size(), 2u);

  // Paused by its owner while waiting for a download slot: no restart.
  std::vector<DownloadSlot> held;
  // With all slots taken the run can only wait, so the pause is sure to come before the download
  // ends. They stay held for the next two parts as well.
  for (int i = 0; i < 3; ++i) held.push_back(*acquire_download_slot(t.studio->download_gate));
  lines.got.clear();
  // `good` is already done, so it becomes active only when the wait below starts it again. The
  // extra 50 ms let it reach the wait for a slot.
  std::thread pauser([&] {
    while (!active_task_is_active(*t.studio, good)) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    active_task_request_cancel(*t.studio, good);
  });
  // Runs on this thread until the pauser acts, so the pauser has to be started first.
  Status paused = wait_for_install_item(t.studio, good, never, sink);
  pauser.join();
  ASSERT_FALSE(paused.ok());
  // Another text than the one for the caller's own stop, so the two can be told apart. A pause is
  // the owner's will and must not be treated as a failure to recover from.
  EXPECT_EQ(paused.error().text(), kTextPaused);
  EXPECT_EQ(lines.count(kTextInstallRecovering), 0);

  // The caller's own stop pauses the run it started...
  std::atomic<bool> stop = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  Status stopped = wait_for_install_item(t.studio, good, [&] { return stop.load(); }, sink);
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), kTextInstallPaused);
  // The wait can return before the stopped run has written its status, so the record is read only
  // when idle.
  t.wait_idle();
  EXPECT_EQ(get_transfer(t.studio->store(), good).value()->status, "paused");

  // ...but leaves a run it only joined alone.
  ASSERT_TRUE(start_install_item(t.studio, good).value());
  // The stop is set from the beginning, so the wait ends at once. It did not start the run and
  // therefore must not cancel it.
  Status joined = wait_for_install_item(t.studio, good, [] { return true; }, sink);
  EXPECT_EQ(joined.error().text(), kTextInstallPaused);
  EXPECT_TRUE(active_task_is_active(*t.studio, good));
  // The joined run still waits for a slot, so the test ends it itself before waiting for idle.
  active_task_request_cancel(*t.studio, good);
  t.wait_idle();

  // A failing sink ends the wait with its error.
  held.clear();
  Status sink_failed = wait_for_install_item(t.studio, bad, never, [](std::string_view) -> Status {
    return Error("sink closed");
  });
  EXPECT_EQ(sink_failed.error().text(), "sink closed");
  t.wait_idle();
  install_wait_poll() = 400ms;
}

// A LoraLoader node with its link in `_meta`. The entry repeats the node's file name and folder,
// because an entry is matched to the input by both.
Value linked_lora(const std::string& name, const std::string& link) {
  return node("LoraLoader", {{"lora_name", name}},
              {{"models", {{{"name", name}, {"directory", "loras"}, {"url", link}}}}});
}

// Installing walks through the report's resources and binds each in `inputs`, so that the run uses
// exactly the files that were found or fetched.
TEST(WorkflowResources, LibraryDownloadsFromTrustedPublishersAndMedia) {
  Studio_ t;
  Lines lines;
  const InstallProgressSink sink = lines.sink();
  auto never = [] { return false; };
  Model a = t.library_model("a.safetensors", "checkpoints", 'a');
  t.hf.commit("Qwen/L", "main", {{"b.safetensors", {.bytes = testkit::tiny_safetensors(300000, 'b')}}});
  const std::string id = t.import_graph(
      {{"1", node("CheckpointLoaderSimple", {{"ckpt_name", "a.safetensors"}})},
       {"2", linked_lora("b.safetensors", "https://huggingface.co/Qwen/L/resolve/main/b.safetensors")},
       {"4", node("LoadImage", {{"image", "pic.png"}})},
       {"9", node("SaveImage", {{"images", {"4", 0}}})}});
  testkit::write_file(t.scratch / "wf" / "inputs" / "pic.png", "png");
  // The resources come in node order: 0 is the checkpoint, 1 the LoRA and 2 the image. The parts
  // below pick them by these places.
  auto report = analyze_workflow_dependencies(*t.studio, id, {}).value();
  RunInputs inputs;
  Status s = install_workflow_resources(t.studio, id, report.resources, inputs, never, sink);
  ASSERT_TRUE(s.ok()) << s.error().chain();
  // Keys are node id and input name. Models are bound by library id, and media by the path of the
  // file.
  EXPECT_EQ(inputs.overrides.at("1.ckpt_name"), a.id);
  const std::string lora_id = inputs.overrides.at("2.lora_name");
  EXPECT_TRUE(get_record<Model>(t.studio->store(), "model", lora_id, read_model).value());
  EXPECT_EQ(inputs.overrides.at("4.image"), (t.scratch / "wf" / "inputs" / "pic.png").string());
  // The first line tells that the publisher is checked before anything is fetched; the last is the
  // full progress of the only download.
  EXPECT_EQ(lines.got.front(), "正在核验发布来源并下载 b.safetensors");
  EXPECT_EQ(lines.got.back(), "b.safetensors 下载进度 100%");
  // The bindings are fed back into the report, which must accept them as choices.
  EXPECT_TRUE(dependencies_satisfied(analyze_workflow_dependencies(*t.studio, id, inputs).value()));

  // In an SDXS workflow the checkpoint binds `checkpoint`; a cancelled walk
  // binds nothing.
  RunInputs sdxs;
  ResourceRequirement ckpt = report.resources[0];
  // The workflow id alone selects the other way of binding: "sdxs-text" was not imported here, and
  // the one checkpoint goes to its own field instead of the overrides.
  ASSERT_TRUE(install_workflow_resources(t.studio, "sdxs-text", {ckpt}, sdxs, never, sink).ok());
  EXPECT_EQ(sdxs.checkpoint, a.id);
  EXPECT_TRUE(sdxs.overrides.empty());
  RunInputs stopped;
  // The stop is asked before the first resource is bound, so even the model already in the library
  // leaves no override.
  EXPECT_EQ(install_workflow_resources(t.studio, id, report.resources, stopped, [] { return true; }, sink).error().text(),
            kTextInstallPaused);
  EXPECT_TRUE(stopped.overrides.empty());

  // A missing input file.
  ResourceRequirement media = report.resources[2];
  // A copy of the image's requirement with a file name that does not exist in the workflow's
  // folder.
  media.name = "gone.png";
  EXPECT_EQ(install_workflow_resources(t.studio, id, {media}, stopped, never, sink).error().text(), kTextChooseInputMedia);
  // The same gap under "sdxs-image" asks for a reference image, as that is what the owner has to
  // choose there.
  EXPECT_EQ(install_workflow_resources(t.studio, "sdxs-image", {media}, stopped, never, sink).error().text(),
            kTextChooseReferenceImage);
}

// A model in the active runtime's own folders spares a download, but only if it passes the same
// limits on names and places.
TEST(RuntimeModels, TheActiveComfyUIsOwnFilesCountAndAreImported) {
  Studio_ t;
  const fs::path root = t.scratch / "ComfyUI";
  testkit::write_file(root / "main.py", "");
  // The folder is `clip`, while the need below says `text_encoders`: the lookup knows that both
  // hold the same sort of file.
  testkit::write_file(root / "models" / "clip" / "t5.safetensors", testkit::tiny_safetensors(4000, 't'));
  testkit::write_file(t.scratch / "outside.safetensors", testkit::tiny_safetensors(4000, 'o'));
  fs::create_directories(root / "models" / "loras");
  // The link lies in the right folder and has the right name, but leads out of the runtime's root.
  fs::create_symlink(t.scratch / "outside.safetensors", root / "models" / "loras" / "out.safetensors");
  testkit::write_file(root / "models" / "checkpoints" / "sdxs_512.safetensors", testkit::tiny_safetensors(4000, 's'));
  const RuntimeSpec spec{"c", root, root / "main.py", "0.3", false};
  // Makes this folder the active runtime; nothing is installed or started for it.
  ASSERT_TRUE(t.studio->store().put_text("runtime-active", "comfy", write_runtime_spec(spec).value()).ok());

  auto found = find_runtime_model_file(*t.studio, {"text_encoders", "t5.safetensors"}).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "t5.safetensors");
  // In order: a link that leads outside, a path that climbs although its target exists, a name
  // with no such file, and the built-in weights, which are present here but are left to their own
  // install item.
  for (const ModelNeed& none : std::vector<ModelNeed>{{"loras", "out.safetensors"},
                                                       {"text_encoders", "../clip/t5.safetensors"},
                                                       {"text_encoders", "t5.ckpt"},
                                                       {"checkpoints", "sdxs_512.safetensors"}})
    EXPECT_FALSE(find_runtime_model_file(*t.studio, none).value()) << none.name;

  // The report counts it; the install imports it into the library.
  const std::string id = t.import_graph({{"1", node("CLIPLoader", {{"clip_name", "t5.safetensors"}, {"type", "wan"}})},
                                         {"9", node("SaveImage", {{"images", {"1", 0}}})}});
  auto report = analyze_workflow_dependencies(*t.studio, id, {}).value();
  ASSERT_EQ(report.resources.size(), 1u);
  EXPECT_EQ(report.resources[0].status, "ready");
  Lines lines;
  RunInputs inputs;
  ASSERT_TRUE(install_workflow_resources(t.studio, id, report.resources, inputs, [] { return false; }, lines.sink()).ok());
  // One line only, about importing a local file: no publisher check and no download took place.
  EXPECT_EQ(lines.got, std::vector<std::string>{"正在导入本机已有文件 t5.safetensors"});
  auto model = get_record<Model>(t.studio->store(), "model", inputs.overrides.at("1.clip_name").get<std::string>(),
                                 read_model).value();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->name, "t5.safetensors");
  // The role comes from what the node needs, not from the folder name `clip` in which the file was
  // found.
  EXPECT_EQ(model->role, "text_encoders");
}

// Shows which downloads may start without the owner, and which failures are worth a second try.
TEST(WorkflowResources, UntrustedSourcesWaitForTheOwnerAndOnlyPassingTroubleIsRetried) {
  Studio_ t;
  Lines lines;
  const InstallProgressSink sink = lines.sink();
  auto never = [] { return false; };
  const std::string id = t.import_graph(
      {{"2", linked_lora("u.safetensors", "https://huggingface.co/someone/U/resolve/main/u.safetensors")},
       {"3", linked_lora("q.safetensors", "https://huggingface.co/Qwen/Q/resolve/main/q.safetensors")},
       {"9", node("SaveImage", {{"images", {"2", 0}}})}});
  auto report = analyze_workflow_dependencies(*t.studio, id, {}).value();
  ASSERT_EQ(report.resources.size(), 2u);
  RunInputs inputs;
  // Only the first requirement is passed on, so the answer concerns this publisher alone. The
  // owner is told to start the download on the workflow page.
  EXPECT_EQ(install_workflow_resources(t.studio, id, {report.resources[0]}, inputs, never, sink).error().text(),
            "请先在工作流页面点击下载 u.safetensors");
  // Not even a file listing was asked for: the refusal comes before any contact with the hub.
  EXPECT_EQ(t.hf.listings(), 0u);

  // Trouble at the hub is passing: one more try, then the failure.
  t.hf.set_listing_fault(503);
  Status busy = install_workflow_resources(t.studio, id, {report.resources[1]}, inputs, never, sink);
  ASSERT_FALSE(busy.ok());
  // The outer text names the file for the owner, while the hub's status stays readable further
  // down the error chain.
  EXPECT_EQ(busy.error().text(), "无法安装 q.safetensors");
  EXPECT_EQ(http_status_of(busy.error()), 503);
  EXPECT_EQ(lines.count("下载暂时中断，正在续传"), 1);
  // One listing for each try: two in all, so the retry does not go on while the hub is down.
  EXPECT_EQ(t.hf.listings(), 2u);
  // A file the hub does not have is not retried.
  t.hf.set_listing_fault(0);
  lines.got.clear();
  Status absent = install_workflow_resources(t.studio, id, {report.resources[1]}, inputs, never, sink);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(http_status_of(absent.error()), 404);
  EXPECT_EQ(lines.count("下载暂时中断，正在续传"), 0);
  ResourceRequirement bare = report.resources[1];
  // Without a pending download there is no publisher to check, which is another answer than the
  // one for a publisher that needs the owner's click.
  bare.pending.reset();
  EXPECT_EQ(install_workflow_resources(t.studio, id, {bare}, inputs, never, sink).error().text(),
            kTextNoVerifiablePublisher);
}

}  // namespace
}  // namespace tessarix::studio
