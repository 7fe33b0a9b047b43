// The workflow as the front end sees it, for every engine and shape, and
// the one-time mend of older canvas records.
#include "studio-core/workflows/workflow_view.h"

#include <gtest/gtest.h>

#include <map>

#include "studio-core/store/studio_records.h"
#include "studio-core/testing/test_support.h"
#include "studio-core/workflows/bundle_archive.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;
using json::Value;

// A node without inputs: enough for the media and the count, and it yields no run field.
Node node(const std::string& cls) { return Node{cls, {}}; }

TEST(WorkflowView, OrdinaryShapes) {
  testing::StudioFixture t;
  Workflow w{"local-1", "W", "r", WorkflowEngine::comfyui, {}, std::nullopt, std::nullopt};
  // Two video nodes must give a single "video", since the media form a set.
  w.graph = {{"1", node("SaveImage")}, {"2", node("SaveVideo")}, {"3", node("SaveVideo")}};
  w.graph["4"] = Node{"CheckpointLoaderSimple", {{"ckpt_name", "m.safetensors"}}};
  auto v = workflow_view(*t.studio, w);
  ASSERT_TRUE(v.ok()) << v.error().chain();
  EXPECT_EQ((*v)["media"], Value::array({"image", "video"}));
  EXPECT_EQ((*v)["nodes"], 4);
  EXPECT_EQ((*v)["runnable"], true);
  EXPECT_EQ((*v)["canvas"], nullptr);
  EXPECT_EQ((*v)["tela"], nullptr);
  EXPECT_EQ((*v)["engine"], "comfyui");
  // A field's key is the node id and the input name. The save nodes have no inputs, so the
  // checkpoint name is the first field.
  EXPECT_EQ((*v)["fields"][0]["key"], "4.ckpt_name");
  // Pins the number of keys, so one added to or lost from the view shows up here.
  EXPECT_EQ(v->size(), 10u);

  w.graph.clear();
  v = workflow_view(*t.studio, w);
  EXPECT_EQ((*v)["nodes"], 0);
  EXPECT_EQ((*v)["runnable"], false);
  EXPECT_EQ((*v)["media"], Value::array());

  // A canvas gives the count and adds its media; a missing canvas file is
  // no failure.
  w.canvas = Canvas{7, 3, {"pack"}, std::set<std::string>{"audio"}};
  // The count now comes from the canvas (7) and not from the empty graph (0), and "audio" appears
  // although no node makes it.
  v = workflow_view(*t.studio, w);
  EXPECT_EQ((*v)["nodes"], 7);
  EXPECT_EQ((*v)["media"], Value::array({"audio"}));
  EXPECT_EQ((*v)["canvas"], (Value{{"nodes", 7}, {"links", 3}, {"packages", {"pack"}}, {"media", {"audio"}}}));
  // Without media the view tries to mend the record. This workflow was never stored, so no canvas
  // file can be found, and the view must still succeed.
  w.canvas->media.reset();
  EXPECT_TRUE(workflow_view(*t.studio, w).ok());
  EXPECT_FALSE(serialize_canvas(*w.canvas).contains("media"));

  // A Tela workflow without settings can be shown but not run. It counts as one node and falls
  // back to video.
  Workflow tela{"local-2", "T", "r", WorkflowEngine::tela, {}, std::nullopt, std::nullopt};
  v = workflow_view(*t.studio, tela);
  EXPECT_EQ((*v)["media"], Value::array({"video"}));
  EXPECT_EQ((*v)["runnable"], false);
  EXPECT_EQ((*v)["nodes"], 1);
  EXPECT_EQ((*v)["fields"], Value::array());
  // Covers both image tasks, an upper-case spelling, and "t2ix", which only begins like an image
  // task and must stay video.
  for (const auto& [task, media] : std::vector<std::pair<std::string, std::string>>{
           {"i2i", "image"}, {"I2I", "image"}, {"t2i", "image"}, {"t2v", "video"}, {"i2v", "video"}, {"t2ix", "video"}}) {
    tela.tela = TelaSpec{};
    tela.tela->task = task;
    v = workflow_view(*t.studio, tela);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)["media"], Value::array({media})) << task;
    EXPECT_EQ((*v)["runnable"], true);
    EXPECT_TRUE((*v)["tela"].is_object());
  }
}

// Each field names its node's class; a text that feeds a sampler says
// whether it is the prompt or the negative one.
TEST(WorkflowView, FieldsCarryClassAndPromptRole) {
  testing::StudioFixture t;
  Workflow w{"local-3", "W", "r", WorkflowEngine::comfyui, {}, std::nullopt, std::nullopt};
  // The `clip` link points to a node that is not in the graph. That does no harm here, since only
  // `positive` and `negative` links are followed for the roles.
  w.graph["2"] = Node{"CLIPTextEncode", {{"text", "a cat"}, {"clip", Value::array({"1", 1})}}};
  w.graph["3"] = Node{"CLIPTextEncode", {{"text", ""}, {"clip", Value::array({"1", 1})}}};
  // Linked to no sampler, so its text must carry a class but no role.
  w.graph["4"] = Node{"CLIPTextEncode", {{"text", "loose"}}};
  w.graph["5"] = Node{"KSampler", {{"seed", 1}, {"positive", Value::array({"2", 0})}, {"negative", Value::array({"3", 0})}}};
  auto v = workflow_view(*t.studio, w);
  ASSERT_TRUE(v.ok()) << v.error().chain();
  std::map<std::string, Value> by_key;
  // Looked up by key, so the test does not depend on the order of the fields.
  for (const auto& f : (*v)["fields"]) by_key[f["key"].get<std::string>()] = f;
  EXPECT_EQ(by_key["2.text"]["role"], "positive");
  EXPECT_EQ(by_key["3.text"]["role"], "negative");
  EXPECT_FALSE(by_key["4.text"].contains("role"));
  // The sampler is the node that receives the links, not one that feeds them, so its own fields
  // get no role.
  EXPECT_FALSE(by_key["5.seed"].contains("role"));
  EXPECT_EQ(by_key["2.text"]["class"], "CLIPTextEncode");
  EXPECT_EQ(by_key["5.seed"]["class"], "KSampler");
}

TEST(WorkflowView, LipsyncIdsGoToThePipeline) {
  testing::StudioFixture t;
  Workflow w{"lipsync-x", "Lipsync", "", WorkflowEngine::comfyui, {}, std::nullopt, std::nullopt};
  w.graph = {{"1", node("SaveImage")}};
  // A lambda without captures converts to the plain function pointer that the setter takes. Its
  // unusual keys show that the builder's answer is passed on as it is, and `probes` shows which
  // mode arrived.
  set_lipsync_view_builder([](Studio&, const Workflow& w, EnvironmentProbes p) -> Result<Value> {
    return Value{{"shape", w.id}, {"probes", p == EnvironmentProbes::run}};
  });
  // Called without the third argument, which stands for `EnvironmentProbes::run`.
  EXPECT_EQ(workflow_view(*t.studio, w).value()["shape"], "lipsync-x");
  EXPECT_EQ(workflow_view(*t.studio, w, EnvironmentProbes::last_known).value()["probes"], false);
  // The id without the dash is an ordinary workflow.
  w.id = "lipsync";
  auto v = workflow_view(*t.studio, w);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["engine"], "comfyui");
  // The pointer is shared by the whole process, so it is cleared again to keep this builder out of
  // other tests.
  set_lipsync_view_builder(nullptr);
}

TEST(WorkflowView, MendsAnOlderCanvasRecordOnce) {
  testing::StudioFixture t;
  testing::write_file(t.scratch / "c.json", R"({"nodes": [
    {"id": 1, "type": "LoadImage", "widgets_values": ["a.png", "image"]},
    {"id": 2, "type": "SaveImage", "widgets_values": ["x"], "inputs": [{"name": "images", "type": "IMAGE", "link": 1}]}],
    "links": [[1, 1, 0, 2, 0, "IMAGE"]]})");
  // A real import is needed, because the mend reads the canvas file through the stored record and
  // its revision folder.
  auto w = import_workflow_file(*t.studio, t.scratch / "c.json");
  ASSERT_TRUE(w.ok()) << w.error().chain();
  ASSERT_TRUE(w->canvas);
  // A copy without its media stands in for an older record; the id is the same, so the mend finds
  // the file of the imported workflow.
  Workflow old = *w;
  old.canvas->media.reset();
  auto v = workflow_view(*t.studio, old);
  ASSERT_TRUE(v.ok()) << v.error().chain();
  // The mend runs before the view is built, so this very call already shows the media found in the
  // canvas.
  EXPECT_EQ((*v)["canvas"]["media"], Value::array({"image"}));
  auto stored = get_record<Workflow>(t.store(), "workflow", w->id, read_workflow);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->canvas->media, std::set<std::string>{"image"});
}

}  // namespace
}  // namespace tessarix::studio
