/*
 * Reads the JSON of a saved ComfyUI canvas and either turns it into an API graph, sums it up, or
 * lists the model files its widgets name. The conversion first indexes nodes and links by
 * identifier text, then walks backwards from the active result nodes along their incoming links.
 * For each node reached, widget values become inputs first and links then overwrite inputs of the
 * same name. The node table holds pointers into the caller's document, so that document must stay
 * alive and unchanged while a conversion runs. The summary and the model list scan the node array
 * directly and do not follow links.
 */
#include "studio-core/workflows/canvas.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "core/json/members.h"
#include "studio-core/workflows/run_fields.h"

namespace tessarix::studio {

namespace {

// Widget inputs of the node classes the studio converts without a running
// ComfyUI; "" is a widget without an input (seed control, upload button).
const std::unordered_map<std::string_view, std::vector<std::string>>& widget_table() {
  // The position of a name in its list is the position of its value in widgets_values, so the ""
  // entries must stay. Without the one in KSampler, [42, "randomize", 20] would put "randomize"
  // into steps. Built once on first use; the string_view keys point at literals and so never
  // dangle.
  static const std::unordered_map<std::string_view, std::vector<std::string>> table{
    {"BasicGuider", {}},
    {"BetaSamplingScheduler", {"steps", "alpha", "beta"}},
    {"BlockSparseAttention", {"selection", "selection.tau", "start_percent", "end_percent", "dense_blocks", "min_tokens", "extra_tokens", "sink_conditioning", "verbose"}},
    {"CLIPLoader", {"clip_name", "type", "device"}},
    {"CLIPTextEncode", {"text"}},
    {"CLIPVisionLoader", {"clip_name"}},
    {"CheckpointLoaderSimple", {"ckpt_name"}},
    {"ComfyMathExpression", {"expression"}},
    {"ConditioningZeroOut", {}},
    {"ControlNetApply", {"strength"}},
    {"ControlNetLoader", {"control_net_name"}},
    {"DualCLIPLoader", {"clip_name1", "clip_name2", "type", "device"}},
    {"EmptyAceStep1.5LatentAudio", {"seconds", "batch_size"}},
    {"EmptyLatentImage", {"width", "height", "batch_size"}},
    {"EmptyYuE2LatentAudio", {"seconds", "batch_size"}},
    {"ImageUpscaleWithModel", {}},
    {"KSampler", {"seed", "", "steps", "cfg", "sampler_name", "scheduler", "denoise"}},
    {"KSamplerAdvanced", {"add_noise", "noise_seed", "", "steps", "cfg", "sampler_name", "scheduler", "start_at_step", "end_at_step", "return_with_leftover_noise"}},
    {"KSamplerSelect", {"sampler_name"}},
    {"LoadAudio", {"audio", ""}},
    {"LoadImage", {"image", ""}},
    {"LoadImageMask", {"image", "channel", ""}},
    {"LoadVideo", {"file", ""}},
    {"LoraLoader", {"lora_name", "strength_model", "strength_clip"}},
    {"LoraLoaderModelOnly", {"lora_name", "strength_model"}},
    {"ManualSigmas", {"sigmas"}},
    {"MiniMaxH3ReferenceToVideo", {"prompt", "width", "height", "length", "ref_image_size"}},
    {"MiniMaxH3SigmaShift", {"shift_video", "shift_audio"}},
    {"ModelAttentionBackend", {"attention"}},
    {"ModelPreviewOverrideKJ", {"max_resolution", "jpeg_quality", "suppress_default_preview", "preview_frames", "preview_fps", "tiny_vae"}},
    {"ModelSamplingAuraFlow", {"shift", "sampling"}},
    {"PreviewAny", {}},
    {"PrimitiveFloat", {"value"}},
    {"PrimitiveInt", {"value", ""}},
    {"PrimitiveStringMultiline", {"value"}},
    {"QuadrupleCLIPLoader", {"clip_name1", "clip_name2", "clip_name3", "clip_name4"}},
    {"RandomNoise", {"noise_seed", ""}},
    {"ResolutionSelector", {"aspect_ratio", "megapixels", "multiple"}},
    {"SamplerCustomAdvanced", {}},
    {"SaveAudio", {"filename_prefix"}},
    {"SaveImage", {"filename_prefix"}},
    {"TessarinOmniVoiceSpeech", {"checkpoint", "audio_codec", "text", "prompt", "seed", "steps", "language", "speed", "duration", "reference_audio", "reference_text"}},
    {"TessarinVoxCPM2Speech", {"checkpoint", "audio_codec", "text", "prompt", "seed", "steps", "cfg", "speakers", "reference_audio", "reference_text"}},
    {"TextEncodeAceStepAudio1.5", {"tags", "lyrics", "seed", "", "bpm", "duration", "timesignature", "language", "keyscale", "generate_audio_codes", "cfg_scale", "temperature", "top_p", "top_k", "min_p"}},
    {"TripleCLIPLoader", {"clip_name1", "clip_name2", "clip_name3"}},
    {"UNETLoader", {"unet_name", "weight_dtype"}},
    {"UpscaleModelLoader", {"model_name"}},
    {"VAEDecode", {}},
    {"VAEDecodeAudio", {}},
    {"VAEEncode", {}},
    {"VAEEncodeForInpaint", {"grow_mask_by"}},
    {"VAELoader", {"vae_name"}},
    {"VHS_LoadVideo", {"video", "force_rate", "custom_width", "custom_height", "frame_load_cap", "skip_first_frames", "select_every_nth", "start_time", "format"}},
    {"VHS_LoadVideoFFmpeg", {"video", "force_rate", "custom_width", "custom_height", "frame_load_cap", "skip_first_frames", "select_every_nth", "start_time", "format"}},
    {"VHS_VideoCombine", {"frame_rate", "loop_count", "filename_prefix", "format", "pingpong", "save_output", "no_preview", "pix_fmt", "crf", "save_metadata", "trim_to_audio"}},
    {"YuE2GenerateABC", {"style", "lyrics", "seed", "", "mode", "max_abc_tokens", "temperature", "top_p", "top_k", "repetition_penalty", "penalty_window"}},
    {"YuE2GenerateMusic", {"style", "lyrics", "abc", "seed", "", "mode", "max_duration", "temperature", "top_p", "top_k", "repetition_penalty", "cfg_scale"}},
  };
  return table;
}

using json::member;
using json::text_member;

bool is_true(const json::Value* v) { return v && v->is_boolean() && v->get<bool>(); }

std::string node_class(const json::Value& node) { return json::text_or_empty(node, "type"); }

// A registry pack other than the core one, or nothing.
const std::string* registry_pack(const json::Value& node) {
  const json::Value* props = member(node, "properties");
  if (!props) return nullptr;
  const std::string* id = text_member(*props, "cnr_id");
  // The core pack and an empty identifier both count as no pack.
  if (!id || id->empty() || *id == "comfy-core") return nullptr;
  return id;
}

// Negative, fractional and non-number values give none, so callers treat them like a missing
// member.
std::optional<std::uint64_t> unsigned_of(const json::Value* v) {
  if (!v || !is_unsigned_integer(*v)) return std::nullopt;
  return v->get<std::uint64_t>();
}

// Both ends are kept as identifier text, so a node numbered 9 and a link naming "9" still meet.
// The slots are positions in the origin's outputs and in the target's inputs array.
struct Link {
  std::string origin;
  std::uint64_t origin_slot = 0;
  std::string target;
  std::uint64_t target_slot = 0;
};

using NodeTable = std::map<std::string, const json::Value*>;
using LinkTable = std::unordered_map<std::string, Link>;

// The ordered map makes later walks go by the bytes of the identifier: "10" comes before "9".
Result<NodeTable> read_nodes(const json::Value& canvas) {
  const json::Value* nodes = member(canvas, "nodes");
  if (!nodes || !nodes->is_array()) return Error("找不到画布节点");
  NodeTable table;
  for (const auto& node : *nodes) {
    std::optional<std::string> id;
    // A non-object element leaves id unset and a node without an id is read as null; both end in
    // the missing identifier error below. The contains test comes first because subscripting a
    // const object needs the key to exist.
    if (node.is_object()) id = canvas_id_text(node.contains("id") ? node["id"] : json::Value());
    if (!id) return Error("画布节点缺少编号");
    // Numbers and strings share one key space, so nodes 9 and "9" are duplicates.
    if (!table.emplace(std::move(*id), &node).second) return Error("画布节点编号重复");
  }
  return table;
}

// Each link in the document is checked here, also those no result node reaches, so one malformed
// link fails the whole conversion.
Result<LinkTable> read_links(const json::Value& canvas) {
  const json::Value* links = member(canvas, "links");
  if (!links || !links->is_array()) return Error("找不到画布连线");
  LinkTable table;
  table.reserve(links->size());
  static const char* const kKeys[5] = {"id", "origin_id", "origin_slot", "target_id",
                                       "target_slot"};
  for (const auto& link : *links) {
    // A null pointer stands for a missing part. A short array leaves its last parts null, an
    // element that is neither array nor object leaves all five null, and array entries after the
    // fifth are not read.
    const json::Value* part[5] = {};
    for (std::size_t i = 0; i < 5; ++i) {
      if (link.is_array() && i < link.size()) part[i] = &link[i];
      if (link.is_object()) part[i] = member(link, kKeys[i]);
    }
    auto text = [&](std::size_t i) { return part[i] ? canvas_id_text(*part[i]) : std::nullopt; };
    // Identifier, origin and target are checked before the two slots, which decides the message:
    // [20, 1] lacks both target and slots and is reported as lacking its target.
    std::optional<std::string> id = text(0);
    if (!id) return Error("画布连线缺少编号");
    std::optional<std::string> origin = text(1);
    if (!origin) return Error("画布连线缺少来源");
    std::optional<std::string> target = text(3);
    if (!target) return Error("画布连线缺少目标");
    std::optional<std::uint64_t> origin_slot = unsigned_of(part[2]);
    if (!origin_slot) return Error("画布连线缺少输出位置");
    std::optional<std::uint64_t> target_slot = unsigned_of(part[4]);
    if (!target_slot) return Error("画布连线缺少输入位置");
    Link l{std::move(*origin), *origin_slot, std::move(*target), *target_slot};
    if (!table.emplace(std::move(*id), std::move(l)).second) return Error("画布连线编号重复");
  }
  return table;
}

bool knows_class(const json::Value* info, const std::string& class_type) {
  return info && info->contains(class_type);
}

Error cannot_convert(const std::string& class_type) {
  return Error("当前安装器无法转换画布组件 " + class_type);
}

// Widget names in the order ComfyUI's node information gives them.
std::vector<std::string> info_widget_order(const json::Value& definition) {
  // Follows input_order, required before optional, because widgets_values is matched to this list
  // by position alone. Inputs that have no widget must be left out, or the later names would shift
  // onto the wrong values.
  std::vector<std::string> order;
  const json::Value* input_order = member(definition, "input_order");
  const json::Value* input = member(definition, "input");
  for (const char* section : {"required", "optional"}) {
    const json::Value* names = input_order ? member(*input_order, section) : nullptr;
    if (!names || !names->is_array()) continue;
    const json::Value* specs = input ? member(*input, section) : nullptr;
    for (const auto& name : *names) {
      if (!name.is_string()) continue;
      const std::string& n = name.get_ref<const std::string&>();
      const json::Value* spec = specs ? member(*specs, n.c_str()) : nullptr;
      // A usable spec is an array with the type first and, if present, the options second.
      if (!spec || !spec->is_array() || spec->empty()) continue;
      const json::Value* options = spec->size() >= 2 ? &(*spec)[1] : nullptr;
      // Inputs forced to be sockets take no place in widgets_values.
      if (options && (is_true(member(*options, "forceInput")) ||
                      is_true(member(*options, "defaultInput")))) {
        continue;
      }
      const json::Value& type = (*spec)[0];
      // A type given as an array is a list of choices, which is a widget too; other types such as
      // MODEL are sockets.
      bool widget = type.is_array();
      if (type.is_string()) {
        const std::string& t = type.get_ref<const std::string&>();
        widget = t == "INT" || t == "FLOAT" || t == "COMBO" || t == "STRING" || t == "BOOLEAN";
      }
      if (!widget) continue;
      order.push_back(n);
      // The control that follows a seed stores a value of its own, so it needs an empty place
      // here, as in the static table.
      if (options && is_true(member(*options, "control_after_generate"))) order.emplace_back();
    }
  }
  return order;
}

// Classes in the static table convert without node information; other classes need it to learn
// their widget order. Sockets are not looked at here, since canvas_to_api lays the links over this
// result.
Result<ValueMap> widget_inputs(const json::Value& node, const std::string& class_type,
                               const json::Value* info) {
  ValueMap named = named_widget_values(node);
  if (const auto* names = core_widget_names(class_type)) {
    ValueMap kept;
    for (auto& [name, value] : named) {
      // Object-form and named values can carry extra entries, and only names from the table pass.
      // The empty test is needed because "" is itself an entry in some lists.
      if (!name.empty() && std::find(names->begin(), names->end(), name) != names->end()) {
        kept.emplace(name, std::move(value));
      }
    }
    return kept;
  }
  if (!knows_class(info, class_type)) return cannot_convert(class_type);
  const json::Value* values = member(node, "widgets_values");
  // Without positional values there is no order to work out, so whatever was given by name is the
  // result, even if that is nothing.
  if (!values || !values->is_array() || values->empty()) return named;
  std::vector<std::string> order = info_widget_order((*info)[class_type]);
  // Positions are used only if the counts agree exactly, because one extra or missing value would
  // shift those after it.
  if (order.size() == values->size()) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      // emplace leaves an existing entry alone, so a value given by name wins over its positional
      // one.
      if (!order[i].empty()) named.emplace(order[i], (*values)[i]);
    }
  } else if (named.empty()) {
    // Reached only when the counts differ and no named value exists. With at least one named value
    // the positional ones are dropped and the conversion goes on.
    return Error("画布节点 " + class_type)
        .because("无法确定扩展节点参数的顺序，请在 ComfyUI 导出 API JSON");
  }
  return named;
}

}  // namespace

std::optional<std::string> canvas_id_text(const json::Value& value) {
  if (is_unsigned_integer(value)) return std::to_string(value.get<std::uint64_t>());
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

bool canvas_node_inactive(const json::Value& node) {
  std::optional<std::uint64_t> mode = unsigned_of(member(node, "mode"));
  // Mode 3 stays active, and so does a node whose mode is missing, negative or not an integer.
  return mode && (*mode == 2 || *mode >= 4);
}

// Null means an unknown class, while an empty list means a known class without widgets, such as
// VAEDecode; callers must keep the two apart. The lookup is case-sensitive, and the pointer stays
// valid because the table is static.
const std::vector<std::string>* core_widget_names(std::string_view class_type) {
  const auto& table = widget_table();
  auto it = table.find(class_type);
  return it == table.end() ? nullptr : &it->second;
}

ValueMap named_widget_values(const json::Value& node) {
  ValueMap out;
  if (!node.is_object()) return out;
  const json::Value* values = member(node, "widgets_values");
  if (values && values->is_array()) {
    if (const std::string* type = text_member(node, "type")) {
      if (const auto* names = core_widget_names(*type)) {
        // Surplus values and surplus names are both ignored: KSampler with [7, "fixed", 30] gives
        // seed 7 and steps 30 and leaves out cfg and the rest.
        std::size_t n = std::min(values->size(), names->size());
        for (std::size_t i = 0; i < n; ++i) {
          if (!(*names)[i].empty()) out[(*names)[i]] = (*values)[i];
        }
      }
    }
  }
  if (values && values->is_object()) {
    // These names are taken unfiltered; for classes of the static table widget_inputs drops the
    // foreign ones later.
    for (const auto& [name, value] : values->items()) out[name] = value;
  }
  const json::Value* named = member(node, "widgets_values_named");
  if (named && named->is_object()) {
    for (const auto& [name, value] : named->items()) out[name] = value;
  }
  return out;
}

// This only lets a class past the registry check in canvas_to_api. The classes here also stand in
// the widget table, which is what lets them convert without node information.
bool is_pinned_pack_class(std::string_view c) {
  return c == "VHS_LoadVideo" || c == "VHS_VideoCombine" || c == "VHS_LoadVideoFFmpeg" ||
         c == "ModelPreviewOverrideKJ" || c == "TessarinVoxCPM2Speech" ||
         c == "TessarinOmniVoiceSpeech";
}

std::optional<std::string> CanvasOutputKinds::next() {
  while (at_ < nodes_.size()) {
    // The position moves on before the tests below, so a skipped node is not seen again and calls
    // after the end keep returning none.
    const json::Value& node = nodes_[at_++];
    if (canvas_node_inactive(node)) continue;
    const std::string* type = text_member(node, "type");
    if (!type) continue;
    std::optional<std::string_view> kind = output_kind_of_class(*type);
    if (!kind) continue;
    // The kind "images" is handed out in the singular; other kinds pass unchanged.
    return *kind == "images" ? std::string("image") : std::string(*kind);
  }
  return std::nullopt;
}

std::optional<std::string> next_canvas_output_kind(CanvasOutputKinds& kinds) { return kinds.next(); }

std::vector<std::string> canvas_result_media(const json::Value& nodes) {
  std::vector<std::string> out;
  if (!nodes.is_array()) return out;
  // The walker keeps a view of this array, so it is taken by reference rather than copied.
  const auto& array = nodes.get_ref<const json::Value::array_t&>();
  CanvasOutputKinds kinds(array);
  while (auto kind = kinds.next()) out.push_back(std::move(*kind));
  return out;
}

Result<ApiGraph> canvas_to_api(const json::Value& canvas, const json::Value& object_info) {
  // An empty or non-object reply counts as no node information, so later code tests one pointer.
  const json::Value* info = object_info.is_object() && !object_info.empty() ? &object_info : nullptr;
  TX_ASSIGN_OR_RETURN(NodeTable nodes, read_nodes(canvas));
  TX_ASSIGN_OR_RETURN(LinkTable links, read_links(canvas));

  std::vector<std::string> work;
  // A set names each class once and in byte order in the message.
  std::set<std::string> unsupported;
  for (const auto& [id, node] : nodes) {
    std::string class_type = node_class(*node);
    bool inactive = canvas_node_inactive(*node);
    if (!inactive && output_kind_of_class(class_type)) work.push_back(id);
    // This check covers active nodes whether connected or not. An unknown class that carries no
    // pack identifier passes here and fails later only if the walk reaches it.
    if (inactive || is_pinned_pack_class(class_type) || knows_class(info, class_type)) continue;
    if (registry_pack(*node)) unsupported.insert(class_type);
  }
  if (!unsupported.empty()) {
    std::string list;
    for (const auto& c : unsupported) list += (list.empty() ? "" : "、") + c;
    return Error("这个画布使用了当前安装器无法运行的扩展组件：" + list);
  }
  if (work.empty()) return Error("画布当前分支没有可保存的生成结果");

  ApiGraph graph;
  while (!work.empty()) {
    std::string id = std::move(work.back());
    work.pop_back();
    // A node feeding several others is put on the stack once per link but built once. This test
    // also ends cycles, since a node enters the graph before its origins are taken off the stack.
    if (graph.contains(id)) continue;
    auto found = nodes.find(id);
    if (found == nodes.end()) return Error("画布引用了找不到的组件");
    const json::Value& node = *found->second;
    const std::string* type = text_member(node, "type");
    if (!type) return Error("画布组件没有类型");
    const std::string& class_type = *type;
    // The starting nodes are active, so an inactive node here was reached through an input that
    // may not be left out.
    if (canvas_node_inactive(node)) return cannot_convert(class_type);
    TX_ASSIGN_OR_RETURN(ValueMap inputs, widget_inputs(node, class_type, info));

    const json::Value* sockets = member(node, "inputs");
    if (sockets && sockets->is_array()) {
      // The index must count skipped sockets too, because a link's target slot refers to the
      // position in this array.
      for (std::size_t position = 0; position < sockets->size(); ++position) {
        const json::Value& socket = (*sockets)[position];
        const json::Value* link_ref = member(socket, "link");
        // An unconnected socket leaves a widget value of the same name in place.
        if (!link_ref || link_ref->is_null()) continue;
        const std::string* name = text_member(socket, "name");
        if (!name) return Error("画布连接缺少参数名");
        std::optional<std::string> link_id = canvas_id_text(*link_ref);
        if (!link_id) return Error("画布连接编号无效");
        auto link = links.find(*link_id);
        if (link == links.end()) return Error("画布连接已损坏");
        const Link& l = link->second;
        // Socket and link describe the same connection from both ends and must agree on node and
        // position.
        if (l.target != id || l.target_slot != position) return Error("画布连接目标不一致");
        auto origin = nodes.find(l.origin);
        if (origin == nodes.end()) return Error("画布引用了找不到的组件");
        std::optional<std::uint64_t> shape = unsigned_of(member(socket, "shape"));
        // Shape 7 marks an optional input. Without it the link is kept, the inactive origin goes
        // on the stack and the walk ends in an error there.
        if (canvas_node_inactive(*origin->second) && shape == 7u) {
          // An optional input fed by a switched-off node is left out.
          inputs.erase(*name);
          continue;
        }
        // Assignment is needed here rather than emplace, so that the link replaces a widget value
        // of the same name.
        inputs[*name] = link_value(l.origin, l.origin_slot);
        work.push_back(l.origin);
      }
    }
    // This has to follow the socket loop: "images" is no widget of this class, so only a link can
    // supply it.
    if (class_type == "VHS_VideoCombine" && !inputs.contains("images")) {
      return Error("视频合成节点 VHS_VideoCombine 缺少画面连线");
    }
    graph.emplace(id, Node{class_type, std::move(inputs)});
  }
  // The graph's JSON form reads back as itself, so only the shape checks of
  // the gate remain to run.
  TX_TRY(check_graph_shape(graph));
  return graph;
}

Result<std::optional<Canvas>> canvas_registry_refs(const json::Value& document) {
  const json::Value* nodes = member(document, "nodes");
  // Without a nodes array the document is no canvas, which is a success with nothing in it. From
  // here on, faults in the document are errors.
  if (!nodes || !nodes->is_array()) return std::optional<Canvas>();
  const json::Value* links = member(document, "links");
  if (!links || !links->is_array()) return Error("画布工作流缺少链接列表");
  if (nodes->empty() || nodes->size() > kMaxGraphNodes || links->size() > kMaxCanvasLinks) {
    return Error("画布工作流的节点或链接数量无效");
  }
  std::set<std::string> packages;
  for (const auto& node : *nodes) {
    // Packs are gathered from inactive nodes as well, whereas the media below come from active
    // ones only.
    if (const std::string* pack = registry_pack(node)) packages.insert(*pack);
  }
  Canvas c;
  c.nodes = nodes->size();
  c.links = links->size();
  c.packages.assign(packages.begin(), packages.end());
  std::vector<std::string> media = canvas_result_media(*nodes);
  // Left unset, not set to an empty set, when no active result node exists.
  if (!media.empty()) c.media = std::set<std::string>(media.begin(), media.end());
  return std::optional<Canvas>(std::move(c));
}

std::vector<Field> canvas_model_fields(const json::Value& canvas) {
  std::vector<Field> out;
  const json::Value* nodes = member(canvas, "nodes");
  if (!nodes || !nodes->is_array()) return out;
  for (const auto& node : *nodes) {
    if (!node.is_object() || canvas_node_inactive(node)) continue;
    std::string class_type = node_class(node);
    std::string id = canvas_id_text(node.contains("id") ? node["id"] : json::Value()).value_or("");
    ValueMap named = named_widget_values(node);
    if (const json::Value* sockets = member(node, "inputs"); sockets && sockets->is_array()) {
      for (const auto& socket : *sockets) {
        const json::Value* link = member(socket, "link");
        const std::string* name = text_member(socket, "name");
        // A connected socket overrides the widget, so its stored file name is not in use. Only the
        // socket's own link entry is read; the links array is not consulted.
        if (name && link && !link->is_null()) named.erase(*name);
      }
    }
    for (const auto& [input, value] : named) {
      if (!value.is_string()) continue;
      const std::string& text = value.get_ref<const std::string&>();
      // Only this input is filtered by file ending, so "tae.pth" is passed over and
      // "taeh3.safetensors" goes on.
      if (input == "tiny_vae" && !(text.size() >= 12 && text.ends_with(".safetensors"))) continue;
      std::optional<std::string> kind;
      // The kind known for class and input comes first; the node's own models list is asked only
      // when there is none.
      if (auto k = input_resource_kind(class_type, input)) {
        kind = std::string(*k);
      } else if (const json::Value* props = member(node, "properties")) {
        const json::Value* models = member(*props, "models");
        if (models && models->is_array()) {
          for (const auto& m : *models) {
            const std::string* name = text_member(m, "name");
            if (!name || *name != text) continue;
            const std::string* dir = text_member(m, "directory");
            // The directory comes from the document, so it counts only if it is one of the known
            // model folders.
            if (dir && comfy_model_folders(*dir)) kind = *dir;
            // The first entry with this file name decides, even when its directory is not
            // accepted.
            break;
          }
        }
      }
      if (!kind) continue;
      out.push_back(Field{id + "." + input, id, input, std::move(*kind), value});
    }
  }
  return out;
}

bool comfy_model_folders(std::string_view k) {
  return k == "checkpoints" || k == "loras" || k == "vae" || k == "vae_approx" ||
         k == "text_encoders" || k == "diffusion_models" || k == "clip_vision" ||
         k == "controlnet" || k == "upscale_models";
}

}  // namespace tessarix::studio
