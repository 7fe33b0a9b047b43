// A converted canvas run on the fake ComfyUI: every class and required input
// that its /object_info lists is there, and its /prompt takes the graph.
#include <gtest/gtest.h>

#include "studio-core/engines/comfy_launch.h"
#include "studio-core/testing/comfy_studio.h"
#include "studio-core/workflows/canvas.h"
#include "studio-core/workflows/run_graph.h"

namespace tessarix::studio {
namespace {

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

}  // namespace
}  // namespace tessarix::studio
