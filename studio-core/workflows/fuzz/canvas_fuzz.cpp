// Feeds arbitrary documents to the canvas reader, the conversion, the graph
// gate and the run fields, and checks what must always hold: nothing
// crashes, a converted graph passes the gate unchanged, the gate's graph
// writes back to itself, and every run field names an input that exists.
// A document's "object_info" member, when present, is handed to the
// conversion as ComfyUI's node information.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "studio-core/workflows/canvas.h"
#include "studio-core/workflows/run_fields.h"
#include "studio-core/workflows/run_graph.h"

namespace json = tessarix::json;
using namespace tessarix::studio;

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "invariant broken: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

void check_fields(const ApiGraph& graph, std::string_view text) {
  for (const auto& f : workflow_fields(graph)) {
    auto node = graph.find(f.node);
    if (node == graph.end() || !node->second.inputs.contains(f.input)) fail("field names no input", text);
    if (f.key != f.node + "." + f.input) fail("field key is not node.input", text);
  }
}

void check_run_graph(const ApiGraph& graph, std::string_view text) {
  Workflow w{"sdxs-text", "W", "1", WorkflowEngine::comfyui, graph, std::nullopt, std::nullopt};
  RunInputs r;
  r.prompt = "p";
  r.seed = "5";
  r.width = 512;
  r.height = 512;
  (void)build_run_graph(w, r, "studio/job", "c.safetensors", "l.safetensors", "i.png");
  w.id = "local-x";
  auto run = build_run_graph(w, r, "studio/job", std::nullopt, std::nullopt, std::nullopt);
  if (run.ok() && !run->is_object()) fail("run graph is no object", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text, json::Duplicates::keep_last);
  if (!doc.ok()) return 0;
  const json::Value& value = *doc;

  json::Value info;
  if (value.is_object() && value.contains("object_info")) info = value["object_info"];
  auto converted = canvas_to_api(value, info);
  if (converted.ok()) {
    auto gated = validate_api_graph(serialize_api_graph(*converted));
    if (!gated.ok()) fail("a converted graph does not pass the gate", text);
    if (*gated != *converted) fail("the gate changes a converted graph", text);
    check_fields(*converted, text);
    check_run_graph(*converted, text);
  }

  auto summary = canvas_registry_refs(value);
  if (summary.ok() && *summary) {
    if ((*summary)->nodes == 0 || (*summary)->nodes > kMaxGraphNodes) fail("summary of a bad size", text);
  }
  (void)canvas_model_fields(value);

  auto graph = validate_api_graph(value);
  if (graph.ok()) {
    auto again = validate_api_graph(serialize_api_graph(*graph));
    if (!again.ok() || *again != *graph) fail("a gated graph does not write back to itself", text);
    check_fields(*graph, text);
    check_run_graph(*graph, text);
  }
  return 0;
}
