// The canvas form of a ComfyUI workflow (what its editor saves): reading
// its identifiers, modes and widget values, summarising it, and converting
// the part that feeds its result nodes into the API form.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "studio-core/workflows/api_graph.h"

namespace tessarix::studio {

inline constexpr std::size_t kMaxCanvasLinks = 16384;

// A non-negative integer as its decimal text, a string as itself, else none.
std::optional<std::string> canvas_id_text(const json::Value& value);

// Muted (mode 2) or bypassed (mode 4 and above).
bool canvas_node_inactive(const json::Value& node);

// Widget input names of a known class in widget order; "" marks a widget
// without an input of its own (a seed control, an upload button).
const std::vector<std::string>* core_widget_names(std::string_view class_type);

// Positional values named by the table, then object-form widgets_values,
// then widgets_values_named; later layers win.
ValueMap named_widget_values(const json::Value& node);

// Classes of the pinned node packs.
bool is_pinned_pack_class(std::string_view class_type);

// Walks canvas nodes and hands out the output kind ("image", "video",
// "audio") of each active result node in turn.
class CanvasOutputKinds {
 public:
  explicit CanvasOutputKinds(std::span<const json::Value> nodes) : nodes_(nodes) {}
  std::optional<std::string> next();

 private:
  std::span<const json::Value> nodes_;
  std::size_t at_ = 0;
};
std::optional<std::string> next_canvas_output_kind(CanvasOutputKinds& kinds);
// All kinds of a `nodes` array, in walk order.
std::vector<std::string> canvas_result_media(const json::Value& nodes);

// Only the part that the active result nodes reach. `object_info` is the
// reply of ComfyUI's /object_info, or null.
Result<ApiGraph> canvas_to_api(const json::Value& canvas, const json::Value& object_info);

// None when the document is not a canvas; else its summary or an error.
Result<std::optional<Canvas>> canvas_registry_refs(const json::Value& document);

// The model files an active canvas node names in its widgets.
std::vector<Field> canvas_model_fields(const json::Value& canvas);

// The nine model folder kinds.
bool comfy_model_folders(std::string_view kind);

}  // namespace tessarix::studio
