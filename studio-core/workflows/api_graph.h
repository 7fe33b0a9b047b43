// The ComfyUI API graph of a workflow: its JSON forms, the result-node
// table and the one gate every imported or converted graph passes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// Node identifier -> node, ordered by the bytes of the identifiers.
using ApiGraph = std::map<std::string, Node>;

// Most nodes an imported graph may have.
inline constexpr std::size_t kMaxGraphNodes = 2048;

// "images", "video" or "audio" for the classes that save a result; exact
// and case-sensitive.
std::optional<std::string_view> output_kind_of_class(std::string_view class_type);

// node id -> {class_type, inputs}: the form posted to /prompt.
json::Value serialize_api_graph(const ApiGraph& graph);
// These fail only for values nested deeper than a record may be written.
Result<json::Value> serialize_tela_spec(const TelaSpec& spec);
Result<json::Value> serialize_fields(const std::vector<Field>& fields);
// The reader's own errors (missing field, invalid type); `_meta` and other
// node keys are dropped.
Result<ApiGraph> deserialize_api_graph(const json::Value& value);
Result<Node> deserialize_api_node(const json::Value& value);

// Shape only: not a canvas, readable, 1 to 2048 nodes, sound identifiers and
// classes, at least one result node. Input values are not looked at.
Result<ApiGraph> validate_api_graph(const json::Value& value);
// The checks after reading: node count, identifiers, classes, a result node.
Status check_graph_shape(const ApiGraph& graph);

// Identifiers of the result nodes, in node order.
std::vector<std::string> result_node_ids(const ApiGraph& graph);

// Pretty form of the files people read: two spaces, no final newline.
std::string write_pretty(const json::Value& value);

// A link value: [source node id, output index].
json::Value link_value(std::string_view node, std::uint64_t output);

}  // namespace tessarix::studio

namespace tessarix::studio {

// Readers of the members of a Tela engine record, by the record rules: the
// JSON reader's errors on a wrong shape.
Result<std::map<std::string, std::string>> read_tela_quant(const json::Value& value);
Result<std::optional<std::uint32_t>> read_tela_frames(const json::Value& value);
Result<std::vector<Field>> read_field_list(const json::Value& value);

}  // namespace tessarix::studio
