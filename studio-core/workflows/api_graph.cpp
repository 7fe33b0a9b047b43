/*
 * Converts workflow graphs between JSON and typed nodes and decides which graphs are acceptable.
 * validate_api_graph turns away canvas exports, reads the value and passes the result to
 * check_graph_shape, which also works alone on a graph already in memory. The shape check and
 * result_node_ids both rely on output_kind_of_class, so a class added there counts as a result
 * node in both.
 */
#include "studio-core/workflows/api_graph.h"

namespace tessarix::studio {

std::optional<std::string_view> output_kind_of_class(std::string_view c) {
  if (c == "SaveImage") return "images";
  if (c == "SaveVideo" || c == "SaveAnimatedPNG" || c == "SaveAnimatedWEBP" ||
      c == "VHS_VideoCombine") {
    return "video";
  }
  if (c == "SaveAudio" || c == "SaveAudioMP3" || c == "SaveAudioOpus") return "audio";
  return std::nullopt;
}

json::Value serialize_api_graph(const ApiGraph& graph) {
  json::Value out = json::Value::object();
  for (const auto& [id, node] : graph) {
    json::Value inputs = json::Value::object();
    for (const auto& [name, value] : node.inputs) inputs[name] = value;
    out[id] = json::Value{{"class_type", node.class_type}, {"inputs", std::move(inputs)}};
  }
  return out;
}

Result<json::Value> serialize_tela_spec(const TelaSpec& spec) { return json::to_value(spec); }

Result<json::Value> serialize_fields(const std::vector<Field>& fields) { return json::to_value(fields); }

Result<ApiGraph> deserialize_api_graph(const json::Value& value) {
  return json::read_json<ApiGraph>(value);
}

Result<Node> deserialize_api_node(const json::Value& value) { return json::read_json<Node>(value); }

namespace {

// Accepts ASCII letters, digits, '-', ':' and '_': "12:3" passes, while "a.b" and an empty
// identifier fail.
bool sound_node_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<ApiGraph> validate_api_graph(const json::Value& value) {
  if (value.is_object()) {
    // A canvas export keeps its nodes in a top-level array. An API graph with a node called
    // "nodes" holds an object there, so it gets past this test.
    auto nodes = value.find("nodes");
    if (nodes != value.end() && nodes->is_array()) {
      return Error("请在 ComfyUI 选择导出 API 格式，然后重新导入");
    }
  }
  auto graph = deserialize_api_graph(value);
  // The reader's error stays attached as the cause, so the detail is still there beneath the
  // general message.
  if (!graph.ok()) return Error("工作流需要 ComfyUI API 格式").because(graph.error());
  TX_TRY(check_graph_shape(*graph));
  return std::move(graph).value();
}

Status check_graph_shape(const ApiGraph& graph) {
  // The limit itself is allowed: 2048 nodes pass, 2049 do not.
  if (graph.empty() || graph.size() > kMaxGraphNodes) return Error("工作流节点数量无效");
  for (const auto& [id, node] : graph) {
    if (!sound_node_id(id) || node.class_type.empty()) return Error("工作流节点声明不完整");
  }
  // One saving node is enough. This runs after the identifier loop, so a malformed node is
  // reported even when a result node exists.
  for (const auto& [id, node] : graph) {
    if (output_kind_of_class(node.class_type)) return {};
  }
  return Error("工作流需要受支持的结果节点，例如 SaveImage 或 SaveVideo");
}

std::vector<std::string> result_node_ids(const ApiGraph& graph) {
  std::vector<std::string> out;
  for (const auto& [id, node] : graph) {
    if (output_kind_of_class(node.class_type)) out.push_back(id);
  }
  return out;
}

std::string write_pretty(const json::Value& value) { return json::write_indented(value, 2); }

json::Value link_value(std::string_view node, std::uint64_t output) {
  // For node "4" and output 0 this gives ["4", 0].
  return json::Value::array({std::string(node), output});
}

}  // namespace tessarix::studio

namespace tessarix::studio {

Result<std::map<std::string, std::string>> read_tela_quant(const json::Value& value) {
  return json::read_json<std::map<std::string, std::string>>(value);
}

Result<std::optional<std::uint32_t>> read_tela_frames(const json::Value& value) {
  return json::read_json<std::optional<std::uint32_t>>(value);
}

Result<std::vector<Field>> read_field_list(const json::Value& value) {
  return json::read_json<std::vector<Field>>(value);
}

}  // namespace tessarix::studio
