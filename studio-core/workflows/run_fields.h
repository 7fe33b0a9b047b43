// The run fields of a ComfyUI graph: the node inputs a job may set, derived
// from the graph itself so that every caller agrees on them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "studio-core/workflows/api_graph.h"

namespace tessarix::studio {

// The media or model kind of a loader input, or none.
std::optional<std::string_view> input_resource_kind(std::string_view class_type,
                                                    std::string_view input);

// Fields in node order, then input order. Never fails.
std::vector<Field> workflow_fields(const ApiGraph& graph);

// A JSON integer that is zero or more.
bool is_unsigned_integer(const json::Value& value);

}  // namespace tessarix::studio
