// A converted canvas run on the fake ComfyUI: every class and required input
// that its /object_info lists is there, and its /prompt takes the graph.
#include <gtest/gtest.h>

#include "studio-core/engines/comfy_launch.h"
#include "studio-core/testing/bundle_zip.h"
#include "studio-core/testing/comfy_studio.h"
#include "studio-core/workflows/canvas.h"
#include "studio-core/workflows/run_graph.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;
using json::Value;

Result<http::Response> post_prompt(testing::ComfyStudio& t, const Value& graph) {
  http::Request r;
  r.method = "POST";
  r.url = t.running()->base_url + "/prompt";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json::write(Value{{"prompt", graph}, {"client_id", "workflow-test"}});
  return t.client.send(r);
}

TEST(ConvertedGraphOnComfyUI, TheServerTakesIt) {
  testing::ComfyStudio t;
  ASSERT_TRUE(start_comfyui(*t.studio, false).ok());
  Value canvas = Value::parse(R"({"nodes": [
    {"id": 4, "type": "LoadImage", "widgets_values": ["in/ref.png", "image"]},
    {"id": 9, "type": "SaveImage", "widgets_values": ["ComfyUI"],
     "inputs": [{"name": "images", "type": "IMAGE", "link": 1}]},
    {"id": 10, "type": "Note", "widgets_values": ["left out"]}],
    "links": [[1, 4, 0, 9, 0, "IMAGE"]]})");
  auto graph = canvas_to_api(canvas, nullptr);
  ASSERT_TRUE(graph.ok()) << graph.error().chain();
  Workflow w{"local-1", "W", "r", WorkflowEngine::comfyui, *graph, std::nullopt, std::nullopt};
  auto run = build_run_graph(w, RunInputs{}, "studio/job1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(run.ok()) << run.error().text();

  Value info = t.get("/object_info");
  for (const auto& [id, node] : run->items()) {
    std::string cls = node["class_type"];
    ASSERT_TRUE(info.contains(cls)) << cls;
    for (const auto& [input, spec] : info[cls]["input"]["required"].items()) {
      EXPECT_TRUE(node["inputs"].contains(input)) << id << "." << input;
    }
  }
  auto accepted = post_prompt(t, *run);
  ASSERT_TRUE(accepted.ok()) << accepted.error().chain();
  EXPECT_EQ(accepted->status, 200) << accepted->body;
  EXPECT_TRUE(Value::parse(accepted->body).contains("prompt_id")) << accepted->body;

  // The same graph with a class the server lacks is refused there.
  Value unknown = *run;
  unknown["4"]["class_type"] = "NoSuchLoader";
  auto refused = post_prompt(t, unknown);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 400) << refused->body;
}

// A bundle's graph carries model links and pack names in its nodes' `_meta`;
// the stored graph runs on the server as it is.
TEST(ConvertedGraphOnComfyUI, AnImportedBundleRuns) {
  testing::ComfyStudio t;
  Value graph = Value::parse(R"({
    "1": {"class_type": "LoadImage", "inputs": {"image": "in.png"},
          "_meta": {"title": "in", "models": [{"name": "x"}], "cnr_id": "p"}},
    "2": {"class_type": "SaveImage", "inputs": {"images": ["1", 0], "filename_prefix": "b"}}})");
  Value manifest{{"format", "rur-evize-comfy-workflow-v1"}, {"name", "b"}, {"models", Value::array()},
                 {"nodes", Value::object()}, {"verification", {{"ran", true}}}};
  fs::path zip = t.scratch / "b.zip";
  std::string png = "\x89PNG\r\n";
  testing::write_zip(zip, {{"bundle.json", json::write(manifest)}, {"workflow.api.json", json::write(graph)},
                           {"inputs/in.png", png}});
  auto w = import_workflow_file(*t.studio, zip);
  ASSERT_TRUE(w.ok()) << w.error().chain();

  ASSERT_TRUE(start_comfyui(*t.studio, false).ok());
  // The job's input staging puts the trial input where the server reads it.
  fs::path input = t.running()->base_dir / "input";
  fs::create_directories(input);
  testing::write_file(input / "in.png", png);
  auto run = build_run_graph(*w, RunInputs{}, "studio/job2", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_FALSE((*run)["1"].contains("_meta"));
  auto accepted = post_prompt(t, *run);
  ASSERT_TRUE(accepted.ok()) << accepted.error().chain();
  EXPECT_EQ(accepted->status, 200) << accepted->body;
}

}  // namespace
}  // namespace tessarix::studio
