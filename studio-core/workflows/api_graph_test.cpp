// The API graph gate, the graph's JSON forms and the Tela member readers.
#include "studio-core/workflows/api_graph.h"

#include <gtest/gtest.h>

namespace tessarix::studio {
namespace {

using json::Value;

// Builds nodes with the ids "0" to nodes-1; node 0 takes result_class and the others are
// VAEDecode. Each node is well formed, so a refusal can only come from the node count or from the
// class chosen for node 0.
Value graph_of(int nodes, const std::string& result_class = "SaveImage") {
  Value g = Value::object();
  for (int i = 0; i < nodes; ++i) {
    g[std::to_string(i)] = {{"class_type", i == 0 ? result_class : "VAEDecode"}, {"inputs", Value::object()}};
  }
  return g;
}

TEST(ValidateApiGraph, RefusesWhatIsNoRunnableGraph) {
  struct Case {
    std::string name;
    Value doc;
    std::string error;  // empty: passes
  };
  // Node "0" alone would pass. The array under "nodes" marks the document as a canvas export, and
  // that finding has to win over the valid API node beside it.
  Value canvas_mixed = graph_of(1);
  canvas_mixed["nodes"] = Value::array();
  // The same key holding an object is judged as a node whose id happens to be "nodes", so the
  // canvas test must look at the member's type and not just its name.
  Value nodes_object = graph_of(1);
  nodes_object["nodes"] = {{"class_type", "VAEDecode"}, {"inputs", Value::object()}};
  // Node "0" stays a valid result node, which leaves the added id as the one thing that can be
  // refused.
  auto with_id = [](const std::string& id) {
    Value g = graph_of(1);
    g[id] = {{"class_type", "VAEDecode"}, {"inputs", Value::object()}};
    return g;
  };
  // 2048 and 2049 sit on either side of the node limit. The empty class case also carries a valid
  // SaveImage node, so a missing result node cannot be what refuses it.
  std::vector<Case> cases{
      {"2048 nodes", graph_of(2048), ""},
      {"2049 nodes", graph_of(2049), "工作流节点数量无效"},
      {"empty object", Value::object(), "工作流节点数量无效"},
      {"canvas, even with API members", canvas_mixed, "请在 ComfyUI 选择导出 API 格式，然后重新导入"},
      {"a nodes member that is no array is a node", nodes_object, ""},
      {"not an object", Value::array(), "工作流需要 ComfyUI API 格式"},
      {"node without class_type", Value::parse(R"({"1":{"inputs":{}},"2":{"class_type":"SaveImage","inputs":{}}})"),
       "工作流需要 ComfyUI API 格式"},
      {"node without inputs", Value::parse(R"({"1":{"class_type":"SaveImage"}})"), "工作流需要 ComfyUI API 格式"},
      {"inputs of a wrong type", Value::parse(R"({"1":{"class_type":"SaveImage","inputs":[]}})"),
       "工作流需要 ComfyUI API 格式"},
      {"empty class", Value::parse(R"({"1":{"class_type":"","inputs":{}},"2":{"class_type":"SaveImage","inputs":{}}})"),
       "工作流节点声明不完整"},
      {"ids 3, 12:5 and a_b-1", [&] {
         // Colon, underscore and hyphen are accepted in ids, in contrast to the blank, dot and
         // slash of the cases below.
         Value g = with_id("12:5");
         g["a_b-1"] = g["12:5"];
         return g;
       }(), ""},
      {"id with a blank", with_id("1 2"), "工作流节点声明不完整"},
      {"id with a dot", with_id("1.2"), "工作流节点声明不完整"},
      {"id with a slash", with_id("1/2"), "工作流节点声明不完整"},
      {"id not ASCII", with_id("节点"), "工作流节点声明不完整"},
      {"empty id", with_id(""), "工作流节点声明不完整"},
      {"only a preview", graph_of(2, "PreviewAny"), "工作流需要受支持的结果节点，例如 SaveImage 或 SaveVideo"},
      {"result class in other case", graph_of(2, "saveimage"), "工作流需要受支持的结果节点，例如 SaveImage 或 SaveVideo"},
      {"opus audio", graph_of(2, "SaveAudioOpus"), ""},
      {"values not examined", Value::parse(R"({"1":{"class_type":"KSampler","inputs":{"seed":-5}},
          "2":{"class_type":"SaveAnimatedPNG","inputs":{}}})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validate_api_graph(c.doc);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(got.ok()) << got.error().chain();
    } else {
      // Has to be an ASSERT: the next line calls error(), which needs a failed result.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // The reader's own text is kept as the cause.
  auto bad = validate_api_graph(Value::parse(R"({"1":{"inputs":{}}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().causes(), std::vector<std::string>{"missing field `class_type`"});
}

TEST(ApiGraphForms, SortedAndStrippedOfEditorState) {
  // The ids are given as 9, 2, 10 and come out as 10, 2, 9, because they are ordered as text and
  // not as numbers. Input names are sorted too, and "_meta" is dropped.
  auto g = validate_api_graph(Value::parse(R"({
      "9": {"class_type": "SaveImage", "inputs": {"images": ["10", 0], "filename_prefix": "x"}, "_meta": {"title": "Save"}},
      "2": {"class_type": "VAEDecode", "inputs": {}}, "10": {"class_type": "VAEDecode", "inputs": {}}})"));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(json::write(serialize_api_graph(*g)),
            R"({"10":{"class_type":"VAEDecode","inputs":{}},"2":{"class_type":"VAEDecode","inputs":{}},)"
            R"("9":{"class_type":"SaveImage","inputs":{"filename_prefix":"x","images":["10",0]}}})");
  // The double 1.0 keeps its ".0", so it does not turn into an integer when the text is read back.
  EXPECT_EQ(write_pretty(serialize_api_graph({{"1", Node{"SaveImage", {{"a", 1.0}}}}})),
            "{\n  \"1\": {\n    \"class_type\": \"SaveImage\",\n    \"inputs\": {\n      \"a\": 1.0\n    }\n  }\n}");
  EXPECT_EQ(result_node_ids(*g), std::vector<std::string>{"9"});

  Workflow w{"w", "W", "1", WorkflowEngine::comfyui, *g, std::nullopt, std::nullopt};
  // The first 48 bytes end inside the engine's value. They pin the member order id, name,
  // revision, engine, which is not alphabetical, unlike the graph's own members.
  EXPECT_EQ(write_workflow(w)->substr(0, 48), R"({"id":"w","name":"W","revision":"1","engine":"co)");
  EXPECT_EQ(write_workflow(w)->find("tela"), std::string::npos);

  // An empty object is accepted, so each member of the spec has a default.
  auto spec = json::read_json<TelaSpec>(Value::object());
  ASSERT_TRUE(spec.ok());
  // JSON has no number for infinity; it is written as null, just like the unset frames.
  spec->cfg = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::write(*serialize_tela_spec(*spec)),
            R"({"audio":"","cfg":null,"checkpoint":"","fields":[],"frames":null,"knots":"","lora":"",)"
            R"("quant":{},"sampler":"","shift":"","spark":false,"step_cache":"","task":"","vram_budget":""})");
  EXPECT_EQ(json::write(*serialize_fields({Field{"5.seed", "5", "seed", "seed", "7"}})),
            R"([{"input":"seed","key":"5.seed","kind":"seed","node":"5","value":"7"}])");
}

TEST(ApiGraphForms, ResultNodeTable) {
  for (const char* c : {"SaveImage"}) EXPECT_EQ(output_kind_of_class(c), "images");
  for (const char* c : {"SaveVideo", "SaveAnimatedPNG", "SaveAnimatedWEBP", "VHS_VideoCombine"}) {
    EXPECT_EQ(output_kind_of_class(c), "video") << c;
  }
  for (const char* c : {"SaveAudio", "SaveAudioMP3", "SaveAudioOpus"}) EXPECT_EQ(output_kind_of_class(c), "audio");
  // The lookup is exact in letter case, and a preview class is no result node.
  for (const char* c : {"saveImage", "VAEDecode", "PreviewImage", ""}) EXPECT_FALSE(output_kind_of_class(c)) << c;
}

TEST(TelaReaders, MembersOfAnEngineRecord) {
  EXPECT_TRUE(read_tela_quant(Value::object())->empty());
  // "b" is given first, yet "a" leads: the members are held in key order.
  EXPECT_EQ(read_tela_quant(Value{{"b", "2"}, {"a", "1"}})->begin()->first, "a");
  EXPECT_FALSE(read_tela_quant(Value{{"a", 1}}).ok());
  EXPECT_FALSE(read_tela_quant(Value::array()).ok());

  EXPECT_EQ(*read_tela_frames(4294967295ULL), 4294967295u);
  // null is a successful read of "no frame count", while the out-of-range integers below are
  // errors.
  EXPECT_EQ(*read_tela_frames(nullptr), std::nullopt);
  EXPECT_EQ(read_tela_frames(4294967296ULL).error().text(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_tela_frames(-1).error().text(), "invalid value: integer `-1`, expected u32");
  // A fraction is reported as a wrong type and not as a value out of range.
  EXPECT_TRUE(read_tela_frames(2.5).error().text().starts_with("invalid type"));

  // A field may be an array, read by position as key, node, input, kind, value, or an object,
  // where unknown members such as "extra" are ignored. A null value is accepted in the array.
  auto fields = read_field_list(Value::parse(R"([["k","n","i","text",null],
      {"key":"a","node":"1","input":"x","kind":"seed","value":7,"extra":true}])"));
  ASSERT_TRUE(fields.ok()) << fields.error().text();
  EXPECT_EQ((*fields)[0].kind, "text");
  EXPECT_EQ((*fields)[1].value, 7);
  // Leaving the value out is an error in both forms, although an explicit null passes.
  EXPECT_TRUE(read_field_list(Value::parse(R"([["k","n","i","text"]])")).error().text().starts_with("invalid length 4"));
  EXPECT_EQ(read_field_list(Value::parse(R"([{"key":"a","node":"1","input":"x","kind":"seed"}])")).error().text(),
            "missing field `value`");
  EXPECT_TRUE(read_field_list(Value::object()).error().text().starts_with("invalid type"));
}

}  // namespace
}  // namespace tessarix::studio
