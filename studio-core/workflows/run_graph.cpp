/*
 * Builds the JSON graph for a job on a copy of the workflow's graph, so an error part way leaves
 * the workflow as it was. For the two built-in templates the request's values go in first, at
 * fixed node ids. The overrides follow and win over them, then the requested size for other
 * workflows, and last the output prefix on each result node. Values bound through a field pass
 * validate_field_value before they are written, and the first error ends the build.
 */
#include "studio-core/workflows/run_graph.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "studio-core/files/paths.h"
#include "studio-core/workflows/run_fields.h"

namespace tessarix::studio {

namespace {

constexpr const char* kSeedError = "种子必须是非负整数";
constexpr const char* kTextError = "提示词须为长度不超过 32 KB 的文本";
constexpr const char* kSizeError = "尺寸须为 64–4096 之间的 8 的倍数";
constexpr const char* kTemplateError = "模板绑定失效";
constexpr std::size_t kMaxText = 32768;

std::string bound_text(double v) {
  // Bounds are whole numbers; they print without a fraction.
  return std::to_string(static_cast<long long>(v));
}

Error range_error(std::string_view input, double lo, double hi) {
  return Error(std::string(input) + " 需在 " + bound_text(lo) + "–" + bound_text(hi) + " 范围内");
}

// Takes one leading plus and then digits only: "+42" gives 42, while "", "+", "-1" and "4 2" give
// none.
std::optional<std::uint64_t> seed_digits(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a number above 18446744073709551615 as out of range, so a long seed is
  // refused instead of wrapping round.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::pair<double, double> number_range(std::string_view input) {
  if (input == "cfg") return {0, 100};
  if (input == "duration") return {0, 120};
  if (input == "denoise") return {0, 1};
  // Covers every other number input, such as strength_model, strength_clip and speed.
  return {-20, 20};
}

std::pair<std::uint64_t, std::uint64_t> integer_range(std::string_view input) {
  if (input == "value") return {0, 4096};
  if (input == "bpm") return {1, 300};
  if (input == "steps") return {1, 150};
  if (input == "batch_size") return {1, 8};
  // Covers width, height and length. The request's own width and height go through the stricter
  // size_ok instead.
  return {1, 4096};
}

// 520 passes; 516 fails because 516 % 8 is 4.
bool size_ok(std::uint32_t v) { return v >= 64 && v <= 4096 && v % 8 == 0; }

bool is_size_class(std::string_view c) {
  return c == "EmptyLatentImage" || c == "EmptySD3LatentImage" || c == "EmptyFlux2LatentImage" ||
         c == "Ideogram4Scheduler";
}

// The pointer refers into `fields` and is good only while that vector lives unchanged.
const Field* find_field(const std::vector<Field>& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// Validates `value` for the field and writes it into the field's input.
Status bind_field(ApiGraph& graph, const Field& field, const json::Value& value) {
  TX_ASSIGN_OR_RETURN(json::Value v, validate_field_value(field.kind, field.input, value));
  // operator[] would add a node for an unknown id, so the fields must come from this same graph.
  graph[field.node].inputs[field.input] = std::move(v);
  return {};
}

// The node must exist, but the input need not: it is added when missing. Nothing is checked here,
// so callers test ranges first.
Status set_input(ApiGraph& graph, const char* node, const char* input, json::Value value) {
  auto it = graph.find(node);
  if (it == graph.end()) return Error(kTemplateError);
  it->second.inputs[input] = std::move(value);
  return {};
}

Status bind_template(ApiGraph& graph, const std::vector<Field>& fields, bool image_template,
                     const RunInputs& request, const std::optional<std::string>& checkpoint,
                     const std::optional<std::string>& lora,
                     const std::optional<std::string>& image) {
  // All four fields must be present, even when the request then leaves one of them alone; a
  // template graph without them is refused.
  for (const char* key : {"2.text", "3.text", "5.seed", "5.steps"}) {
    const Field* f = find_field(fields, key);
    if (!f) return Error(kTemplateError);
    std::string_view k(key);
    if (k == "2.text") {
      TX_TRY(bind_field(graph, *f, request.prompt));
    } else if (k == "3.text") {
      TX_TRY(bind_field(graph, *f, request.negative));
    } else if (k == "5.seed") {
      // An empty seed keeps the one already in the graph.
      if (!request.seed.empty()) TX_TRY(bind_field(graph, *f, request.seed));
    } else {
      // Zero is raised to 1, the lowest value integer_range takes; 151 is still refused.
      TX_TRY(bind_field(graph, *f, std::max<std::uint32_t>(request.steps, 1)));
    }
  }
  // If either side is zero the template keeps its own size, with no error.
  if (request.width != 0 && request.height != 0) {
    if (!size_ok(request.width) || !size_ok(request.height)) return Error(kSizeError);
    const char* size_node = image_template ? "9" : "4";
    TX_TRY(set_input(graph, size_node, "width", request.width));
    TX_TRY(set_input(graph, size_node, "height", request.height));
  }
  if (checkpoint) TX_TRY(set_input(graph, "1", "ckpt_name", *checkpoint));
  if (image_template) {
    if (!image) return Error("请选择参考图");
    TX_TRY(set_input(graph, "8", "image", *image));
    if (request.denoise) {
      TX_ASSIGN_OR_RETURN(json::Value d, validate_field_value("number", "denoise", *request.denoise));
      TX_TRY(set_input(graph, "5", "denoise", std::move(d)));
    }
  }
  // Puts a LoRA loader between node 1 and its users. The loader takes model and clip from node 1;
  // nodes 2 and 3 then take their clip, and node 5 its model, from the new node 11.
  if (lora) {
    TX_ASSIGN_OR_RETURN(json::Value model,
                        validate_field_value("number", "strength_model", request.strength.value_or(0.8)));
    // Without a clip strength the model strength serves for both: 0.6 gives 0.6 and 0.6, and with
    // neither given both are 0.8.
    json::Value clip = model;
    if (request.clip_strength) {
      TX_ASSIGN_OR_RETURN(clip, validate_field_value("number", "strength_clip", *request.clip_strength));
    }
    if (!graph.contains("2") || !graph.contains("3") || !graph.contains("5")) {
      return Error(kTemplateError);
    }
    Node loader{"LoraLoader",
                {{"clip", link_value("1", 1)},
                 {"lora_name", *lora},
                 {"model", link_value("1", 0)},
                 {"strength_clip", std::move(clip)},
                 {"strength_model", std::move(model)}}};
    // This replaces whatever sits under "11", so a template must keep that id free.
    graph["11"] = std::move(loader);
    TX_TRY(set_input(graph, "2", "clip", link_value("11", 1)));
    TX_TRY(set_input(graph, "3", "clip", link_value("11", 1)));
    TX_TRY(set_input(graph, "5", "model", link_value("11", 0)));
  }
  return {};
}

// Looks at the keys only, so one override such as "4.width" is enough to set the request's whole
// size aside.
bool overrides_size(const ValueMap& overrides) {
  for (const auto& [key, value] : overrides) {
    if (key == "req_width.value" || key == "req_height.value" || key.ends_with(".width") ||
        key.ends_with(".height")) {
      return true;
    }
  }
  return false;
}

void apply_size(ApiGraph& graph, std::uint32_t width, std::uint32_t height) {
  // Both nodes must exist for this route, and then no other node is touched. With only one of
  // them, the size goes to every node of a size class instead.
  auto w = graph.find("req_width");
  auto h = graph.find("req_height");
  if (w != graph.end() && h != graph.end()) {
    w->second.inputs["value"] = width;
    h->second.inputs["value"] = height;
    return;
  }
  for (auto& [id, node] : graph) {
    if (!is_size_class(node.class_type)) continue;
    node.inputs["width"] = width;
    node.inputs["height"] = height;
  }
}

}  // namespace

// The value comes back unchanged except for a seed, which becomes an unsigned number, so the text
// "+42" and the number 42 end up the same. A kind not named here is treated as a file name and
// must be a safe relative path.
Result<json::Value> validate_field_value(std::string_view kind, std::string_view input,
                                         const json::Value& value) {
  if (kind == "seed") {
    if (is_unsigned_integer(value)) return json::Value(value.get<std::uint64_t>());
    if (value.is_string()) {
      if (auto v = seed_digits(value.get_ref<const std::string&>())) return json::Value(*v);
    }
    return Error(kSeedError);
  }
  if (kind == "text") {
    // size() counts bytes, not characters: text in three-byte UTF-8 characters fits up to 10922 of
    // them.
    if (value.is_string() && value.get_ref<const std::string&>().size() <= kMaxText) return value;
    return Error(kTextError);
  }
  if (kind == "number" || kind == "duration") {
    bool duration = kind == "duration";
    if (!value.is_number()) return Error(duration ? "时长必须是数字" : "此参数必须是数字");
    auto [lo, hi] = duration ? std::pair<double, double>{1, 1000} : number_range(input);
    double v = value.get<double>();
    // Written as a negated test so that NaN, which fails every comparison, is refused too.
    if (!(v >= lo && v <= hi)) {
      if (duration) return Error("时长须为 1 至 1000 秒");
      return range_error(input, lo, hi);
    }
    return value;
  }
  if (kind == "integer") {
    if (!is_unsigned_integer(value)) return Error("此参数必须是非负整数");
    auto [lo, hi] = integer_range(input);
    std::uint64_t v = value.get<std::uint64_t>();
    if (v < lo || v > hi) return range_error(input, static_cast<double>(lo), static_cast<double>(hi));
    return value;
  }
  if (value.is_string() && is_safe_relative_path(value.get_ref<const std::string&>())) return value;
  return Error("资源名称无效");
}

// Nested node ids ("12:3") hold characters no file name may; ComfyUI's
// counter keeps two nodes that map alike apart.
std::string file_name_part(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    // Plain char may be signed; without the cast, bytes of UTF-8 text could compare below 0x20 and
    // be replaced. "12:3" becomes "12_3".
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

Result<json::Value> build_run_graph(const Workflow& workflow, const RunInputs& request,
                                    std::string_view prefix,
                                    const std::optional<std::string>& checkpoint,
                                    const std::optional<std::string>& lora,
                                    const std::optional<std::string>& image) {
  return build_run_graph(workflow, workflow_fields(workflow.graph), request, prefix, checkpoint, lora, image);
}

Result<json::Value> build_run_graph(const Workflow& workflow, const std::vector<Field>& fields,
                                    const RunInputs& request, std::string_view prefix,
                                    const std::optional<std::string>& checkpoint,
                                    const std::optional<std::string>& lora,
                                    const std::optional<std::string>& image) {
  ApiGraph graph = workflow.graph;
  bool image_template = workflow.id == kSdxsImage;
  bool is_template = image_template || workflow.id == kSdxsText;

  if (is_template) {
    TX_TRY(bind_template(graph, fields, image_template, request, checkpoint, lora, image));
  }
  // An override must name an existing field, so a job cannot set linked or unlisted inputs.
  for (const auto& [key, value] : request.overrides) {
    const Field* f = find_field(fields, key);
    if (!f) return Error("未知参数 " + key);
    TX_TRY(bind_field(graph, *f, value));
  }
  // Templates have had their size set already. For the rest, a size given through the overrides
  // wins over the request's.
  if (!is_template && request.width != 0 && request.height != 0 &&
      !overrides_size(request.overrides)) {
    if (!size_ok(request.width) || !size_ok(request.height)) return Error(kSizeError);
    apply_size(graph, request.width, request.height);
  }
  if (!is_safe_relative_path(prefix)) return Error("输出前缀无效");
  for (auto& [id, node] : graph) {
    if (!output_kind_of_class(node.class_type)) continue;
    // With the prefix "studio/job", node 7 of a template writes "studio/job", while node "12:3"
    // elsewhere writes "studio/job-12_3". The id keeps the files of several result nodes apart.
    if (is_template && id == "7") {
      node.inputs["filename_prefix"] = std::string(prefix);
    } else {
      node.inputs["filename_prefix"] = std::string(prefix) + "-" + file_name_part(id);
    }
    // With this off the node writes to ComfyUI's temporary folder instead of the output folder.
    if (node.class_type == "VHS_VideoCombine") node.inputs["save_output"] = true;
  }
  return serialize_api_graph(graph);
}

}  // namespace tessarix::studio
