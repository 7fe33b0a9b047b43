// Canvas documents against the API graphs they must become, and the canvas
// summary of an import.
#include "studio-core/workflows/canvas.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <sstream>

namespace tessarix::studio {
namespace {

using json::Value;

// The shape is written only when given, so sockets are not optional unless a case passes 7.
Value link_input(const std::string& name, Value link, std::optional<int> shape = std::nullopt) {
  Value in{{"name", name}, {"type", "ANY"}, {"link", std::move(link)}};
  if (shape) in["shape"] = *shape;
  return in;
}

// Mode 0 makes the node active. Empty lists are written as Value::array() because an empty pair of
// braces would make null instead of an array.
Value node(Value id, const std::string& type, Value widgets = Value::array(),
           Value inputs = Value::array()) {
  return Value{{"id", std::move(id)}, {"type", type},   {"mode", 0},
               {"pos", {10, 20}},     {"size", {300, 80}}, {"widgets_values", std::move(widgets)},
               {"inputs", std::move(inputs)}};
}

// The order is the one read_links expects in array form: identifier, origin, output slot, target,
// input slot. The trailing type name is not read by the conversion.
Value link(Value id, Value origin, Value origin_slot, Value target, Value target_slot) {
  return Value::array({std::move(id), std::move(origin), std::move(origin_slot), std::move(target),
                       std::move(target_slot), "CLIP"});
}

// A text-to-image canvas with a note and an unconnected image loader beside
// the branch that feeds its SaveImage.
Value txt2img() {
  // SaveImage 7 pulls in decoder 6, which pulls in sampler 5 and checkpoint 1; the sampler pulls
  // in 1, 2, 3 and 4. Nodes 8 and 9 have no links. The order of the sockets in each node matters,
  // because links refer to them by position.
  Value nodes = Value::array({
      node(1, "CheckpointLoaderSimple", {"sdxs_512.safetensors"}),
      node(2, "CLIPTextEncode", {"a cat"}, {link_input("clip", 1)}),
      node(3, "CLIPTextEncode", {""}, {link_input("clip", 2)}),
      node(4, "EmptyLatentImage", {512, 512, 1}),
      node(5, "KSampler", {42, "randomize", 20, 7.5, "euler", "normal", 1.0},
           {link_input("model", 3), link_input("positive", 4), link_input("negative", 5),
            link_input("latent_image", 6)}),
      node(6, "VAEDecode", Value::array(), {link_input("samples", 7), link_input("vae", 8)}),
      node(7, "SaveImage", {"ComfyUI"}, {link_input("images", 9)}),
      node(8, "Note", {"remember the seed"}),
      node(9, "LoadImage", {"unused.png", "image"}),
  });
  // link(8, 1, 2, 6, 1) says that link 8 runs from output 2 of node 1 to socket 1 of node 6, which
  // is the decoder's vae. Cases that move a socket must keep that last number in step.
  Value links = Value::array({
      link(1, 1, 1, 2, 0), link(2, 1, 1, 3, 0), link(3, 1, 0, 5, 0), link(4, 2, 0, 5, 1),
      link(5, 3, 0, 5, 2), link(6, 4, 0, 5, 3), link(7, 5, 0, 6, 0), link(8, 1, 2, 6, 1),
      link(9, 6, 0, 7, 0),
  });
  return Value{{"last_node_id", 9}, {"nodes", nodes}, {"links", links}, {"groups", Value::array()},
               {"version", 0.4}};
}

// The graph for the unchanged canvas. "randomize" is absent because it sits at the place of the
// seed control, and a link becomes a pair of the origin's identifier as text and its output slot
// as a number. Most cases state their expectation as an edit of this graph.
Value txt2img_api() {
  return Value::parse(R"({
    "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "sdxs_512.safetensors"}},
    "2": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["1", 1], "text": "a cat"}},
    "3": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["1", 1], "text": ""}},
    "4": {"class_type": "EmptyLatentImage", "inputs": {"batch_size": 1, "height": 512, "width": 512}},
    "5": {"class_type": "KSampler", "inputs": {"cfg": 7.5, "denoise": 1.0, "latent_image": ["4", 0],
          "model": ["1", 0], "negative": ["3", 0], "positive": ["2", 0], "sampler_name": "euler",
          "scheduler": "normal", "seed": 42, "steps": 20}},
    "6": {"class_type": "VAEDecode", "inputs": {"samples": ["5", 0], "vae": ["1", 2]}},
    "7": {"class_type": "SaveImage", "inputs": {"filename_prefix": "ComfyUI", "images": ["6", 0]}}
  })");
}

// Returns a reference so that a case can edit the node in place. It must not be kept over a
// push_back to the nodes, which may move them. It compares with a number, so it finds nothing once
// identifiers have been turned into text.
Value& node_of(Value& canvas, int id) {
  for (auto& n : canvas["nodes"]) {
    if (n["id"] == id) return n;
  }
  ADD_FAILURE() << "no node " << id;
  // A reference has to be returned after the failure is recorded, so the canvas itself stands in
  // for the node.
  return canvas;
}

// Works on links in array form only, since it takes the identifier from the first element.
Value& link_of(Value& canvas, int id) {
  for (auto& l : canvas["links"]) {
    if (l[0] == id) return l;
  }
  ADD_FAILURE() << "no link " << id;
  return canvas;
}

// A custom sampler as ComfyUI's /object_info describes it.
Value custom_info() {
  // For CustomSampler the widget order comes out as seed, "", steps, mode, which is four places.
  // The model has a socket type, latent and hint are forced to be sockets, seed adds an empty
  // place for its control, and mode is a widget because its type is a list of choices.
  // PrimitiveNode and Reroute are known classes with no widgets.
  return Value::parse(R"({
    "CustomSampler": {
      "input": {
        "required": {
          "model": ["MODEL"],
          "seed": ["INT", {"default": 0, "control_after_generate": true}],
          "steps": ["INT", {"default": 20}],
          "latent": ["LATENT", {"forceInput": true}]
        },
        "optional": {"mode": [["fast", "slow"]], "hint": ["STRING", {"defaultInput": true}]}
      },
      "input_order": {"required": ["model", "seed", "steps", "latent"], "optional": ["mode", "hint"]}
    },
    "PrimitiveNode": {"input": {}, "input_order": {}},
    "Reroute": {"input": {}, "input_order": {}}
  })");
}

// Puts a CustomSampler between the checkpoint and the decoder.
Value with_custom_sampler(Value widgets) {
  // Node 5 keeps its number, so link 7 to the decoder still holds. It keeps the model socket
  // alone, at position 0 as link 3 says.
  Value c = txt2img();
  Value& k = node_of(c, 5);
  k["type"] = "CustomSampler";
  k["widgets_values"] = std::move(widgets);
  k["inputs"] = Value::array({link_input("model", 3)});
  // With links 4 to 6 gone, nodes 2, 3 and 4 are no longer reached, which is why the expected
  // graphs with a custom sampler hold only nodes 1, 5, 6 and 7.
  for (int id : {4, 5, 6}) {
    std::erase_if(c["links"].get_ref<Value::array_t&>(), [&](const Value& l) { return l[0] == id; });
  }
  return c;
}

// Two unconnected nodes from two registry packs.
void add_registry_nodes(Value& c) {
  // Zeta is added before Alpha and has the lower identifier, so a message that lists Alpha first
  // shows that the names are sorted and not taken in node order.
  for (auto [id, type, pack] : {std::tuple{20, "Zeta", "pack-z"}, std::tuple{21, "Alpha", "pack-a"}}) {
    Value n = node(id, type);
    n["properties"] = {{"cnr_id", pack}};
    c["nodes"].push_back(n);
  }
}

// One row of the conversion table. An empty error means that the conversion must succeed and give
// graph; otherwise graph is not looked at and the message must match exactly.
struct Case {
  std::string name;
  std::function<void(Value&)> change;
  Value info;            // null: no node information
  Value graph;           // expected graph (null when an error is expected)
  std::string error;     // expected message
  std::string cause{};   // expected first cause, when set
};

// The base is taken by value, so the shared expected graph and the sample canvas are not altered
// by a case.
Value changed(const std::function<void(Value&)>& f, Value base) {
  f(base);
  return base;
}

TEST(CanvasToApi, ConvertsWhatTheResultNodesReach) {
  const Value api = txt2img_api();
  auto api_with = [&](const std::function<void(Value&)>& f) { return changed(f, api); };
  auto none = [](Value&) {};
  std::vector<Case> cases{
      {"reached branch only; note and loose loader left out", none, nullptr, api, ""},
      {"links in object form",
       [](Value& c) {
         // The new object is complete before it is assigned, so reading the old array elements
         // while building it is fine.
         for (auto& l : c["links"]) {
           l = Value{{"id", l[0]}, {"origin_id", l[1]}, {"origin_slot", l[2]},
                     {"target_id", l[3]}, {"target_slot", l[4]}, {"type", "X"}};
         }
       },
       nullptr, api, ""},
      {"identifiers given as strings",
       [](Value& c) {
         // Link identifiers stay numbers while node identifiers and link ends become text. The
         // result must not differ, because the conversion compares all of them as text.
         for (auto& n : c["nodes"]) n["id"] = std::to_string(n["id"].get<int>());
         for (auto& l : c["links"]) {
           l[1] = std::to_string(l[1].get<int>());
           l[3] = std::to_string(l[3].get<int>());
         }
       },
       nullptr, api, ""},
      {"KSampler with three widget values keeps seed and steps",
       [](Value& c) { node_of(c, 5)["widgets_values"] = {7, "fixed", 30}; }, nullptr,
       api_with([](Value& g) {
         // The third value goes to steps and not to cfg, because "fixed" uses up the place of the
         // seed control. The inputs past the third value are absent.
         g["5"]["inputs"] = Value::parse(R"({"latent_image":["4",0],"model":["1",0],
             "negative":["3",0],"positive":["2",0],"seed":7,"steps":30})");
       }),
       ""},
      {"named values override positional ones; extras of a core class are dropped",
       [](Value& c) {
         // The named width 768 must beat the positional 512, while height and batch size keep
         // their positions. "upload" and "extra" are no widgets of their classes and must vanish.
         // Node 7 also covers widgets_values given as an object.
         node_of(c, 4)["widgets_values_named"] = {{"width", 768}, {"upload", "image"}};
         node_of(c, 7)["widgets_values"] = {{"filename_prefix", "named"}, {"extra", 1}};
       },
       nullptr,
       api_with([](Value& g) {
         g["4"]["inputs"]["width"] = 768;
         g["7"]["inputs"]["filename_prefix"] = "named";
       }),
       ""},
      {"missing widget values leave the inputs out",
       [](Value& c) {
         // A single value covers only the seed. A node with no widget values at all still belongs
         // in the graph, with empty inputs.
         node_of(c, 5)["widgets_values"] = {1};
         node_of(c, 4).erase("widgets_values");
       },
       nullptr,
       api_with([](Value& g) {
         g["4"]["inputs"] = Value::object();
         for (const char* k : {"cfg", "denoise", "sampler_name", "scheduler", "steps"}) {
           g["5"]["inputs"].erase(k);
         }
         g["5"]["inputs"]["seed"] = 1;
       }),
       ""},
      {"widget values of any type are copied as they stand",
       [](Value& c) { node_of(c, 2)["widgets_values"] = {Value{{"not", "text"}}}; }, nullptr,
       api_with([](Value& g) { g["2"]["inputs"]["text"] = Value{{"not", "text"}}; }), ""},
      {"a link replaces the widget value of the same name",
       [](Value& c) {
         // The node is added before node_of is called, as adding may move the nodes. The new
         // socket lands at position 1, the target slot given to link 10.
         c["nodes"].push_back(node(10, "PrimitiveStringMultiline", {"from a primitive"}));
         node_of(c, 2)["inputs"].push_back(link_input("text", 10));
         c["links"].push_back(link(10, 10, 0, 2, 1));
       },
       nullptr,
       api_with([](Value& g) {
         // The primitive node joins the graph as well, because the walk follows the link that
         // replaced the text.
         g["2"]["inputs"]["text"] = Value::array({"10", 0});
         g["10"] = Value::parse(R"({"class_type":"PrimitiveStringMultiline","inputs":{"value":"from a primitive"}})");
       }),
       ""},
      {"a switched-off node behind an optional input is left out",
       [](Value& c) {
         // The sampler has a stored denoise of 1.0 and now also an optional socket of that name
         // fed by a bypassed node. Both must go: the input is absent rather than falling back to
         // 1.0. Node 10 itself is not walked.
         c["nodes"].push_back(node(10, "LoraLoader", {"l.safetensors", 1, 1}));
         node_of(c, 10)["mode"] = 4;
         node_of(c, 5)["inputs"].push_back(link_input("denoise", 10, 7));
         c["links"].push_back(link(10, 10, 0, 5, 4));
       },
       nullptr, api_with([](Value& g) { g["5"]["inputs"].erase("denoise"); }), ""},
      {"a muted result node is no result node, an active one still converts",
       [](Value& c) {
         // The muted SaveImage shares its decoder with the active one. It must neither start a
         // walk nor appear in the graph, which therefore equals the plain one.
         Value extra = node(11, "SaveImage", {"muted"}, {link_input("images", 11)});
         extra["mode"] = 2;
         c["nodes"].push_back(extra);
         c["links"].push_back(link(11, 6, 0, 11, 0));
       },
       nullptr, api, ""},
      {"modes 1, 3, negative and text stay active",
       [](Value& c) {
         // Only non-negative integers count as a mode, and of these only 2 and anything from 4 up
         // switch a node off. The number -2 and the text "never" therefore leave the nodes active.
         node_of(c, 1)["mode"] = 1;
         node_of(c, 2)["mode"] = 3;
         node_of(c, 3)["mode"] = -2;
         node_of(c, 4)["mode"] = "never";
       },
       nullptr, api, ""},
      {"a cycle of links does not loop",
       [](Value& c) {
         // Node 5 needs node 1, which now needs node 5. The walk must stop at the second visit to
         // node 5 and still record the link. "loop" survives although it is no widget name,
         // because the table filters widget values and not sockets.
         node_of(c, 1)["inputs"] = {link_input("loop", 10)};
         c["links"].push_back(link(10, 5, 0, 1, 0));
       },
       nullptr, api_with([](Value& g) { g["1"]["inputs"]["loop"] = Value::array({"5", 0}); }), ""},
      {"identifiers 10 and 9 come out in byte order",
       [](Value& c) {
         // The link's target has to follow the new identifier, or the conversion would report that
         // socket and link disagree.
         node_of(c, 7)["id"] = 10;
         link_of(c, 9)[3] = 10;
       },
       nullptr,
       api_with([](Value& g) {
         g["10"] = g["7"];
         g.erase("7");
       }),
       ""},
      {"unconnected sockets and non-object sockets are skipped",
       [](Value& c) {
         // The number 7 is not a socket but takes up position 0, so vae is at position 1, as link
         // 8 says. The "spare" socket has a null link and counts as unconnected.
         node_of(c, 6)["inputs"] = {7, link_input("vae", 8), link_input("spare", nullptr)};
         link_of(c, 7)[4] = 5;  // the decoder's samples link no longer matches
         link_of(c, 8)[4] = 1;
       },
       nullptr,
       api_with([](Value& g) {
         // Nodes 2 to 5 were reached only through the samples socket, so they go with it; the
         // checkpoint stays through vae.
         for (const char* id : {"2", "3", "4", "5"}) g.erase(id);
         g["6"]["inputs"].erase("samples");
       }),
       ""},
      {"custom class by node information: seed, its control, steps, choices",
       [](Value& c) { c = with_custom_sampler({11, "fixed", 25, "slow"}); }, custom_info(),
       Value::parse(R"({
         "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "sdxs_512.safetensors"}},
         "5": {"class_type": "CustomSampler", "inputs": {"mode": "slow", "model": ["1", 0], "seed": 11, "steps": 25}},
         "6": {"class_type": "VAEDecode", "inputs": {"samples": ["5", 0], "vae": ["1", 2]}},
         "7": {"class_type": "SaveImage", "inputs": {"filename_prefix": "ComfyUI", "images": ["6", 0]}}
       })"),
       ""},
      {"custom class: named values win, mismatched positions are ignored",
       [](Value& c) {
         // Two values cannot be matched to four places, so 11 and 25 are both dropped and seed is
         // missing. The named steps value is what keeps this from being an error.
         c = with_custom_sampler({11, 25});
         node_of(c, 5)["widgets_values_named"] = {{"steps", 9}};
       },
       custom_info(),
       Value::parse(R"({
         "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "sdxs_512.safetensors"}},
         "5": {"class_type": "CustomSampler", "inputs": {"model": ["1", 0], "steps": 9}},
         "6": {"class_type": "VAEDecode", "inputs": {"samples": ["5", 0], "vae": ["1", 2]}},
         "7": {"class_type": "SaveImage", "inputs": {"filename_prefix": "ComfyUI", "images": ["6", 0]}}
       })"),
       ""},
      {"a reroute known to the node information converts",
       [](Value& c) {
         // Link 9 now starts at the reroute, which itself takes the decoder's image through link
         // 10. The reroute is kept as a node of its own; the conversion does not join the two
         // links into one.
         c["nodes"].push_back(node(10, "Reroute", Value::array(), {link_input("", 10)}));
         link_of(c, 9)[1] = 10;
         c["links"].push_back(link(10, 6, 0, 10, 0));
       },
       custom_info(),
       api_with([](Value& g) {
         g["7"]["inputs"]["images"] = Value::array({"10", 0});
         g["10"] = Value::parse(R"({"class_type":"Reroute","inputs":{"":["6",0]}})");
       }),
       ""},
      {"registry packs known to the node information pass the check",
       add_registry_nodes,
       Value{{"Zeta", Value::object()}, {"Alpha", Value::object()}}, api, ""},
      {"registry check skips muted nodes, pinned classes and the core pack",
       [](Value& c) {
         // Each of the four nodes passes the check for a different reason: muted, a pinned class,
         // the core pack, and an empty pack identifier. Nodes 20 and 21 are unconnected and so do
         // not show in the graph.
         Value a = node(20, "Zeta");
         a["properties"] = {{"cnr_id", "pack-z"}};
         a["mode"] = 2;
         Value b = node(21, "VHS_LoadVideo");
         b["properties"] = {{"cnr_id", "comfyui-videohelpersuite"}};
         node_of(c, 1)["properties"] = {{"cnr_id", "comfy-core"}};
         node_of(c, 2)["properties"] = {{"cnr_id", ""}};
         c["nodes"].push_back(a);
         c["nodes"].push_back(b);
       },
       nullptr, api, ""},

      // Errors, in the order the conversion finds them.
      {"not an object", [](Value& c) { c = Value::array(); }, nullptr, nullptr, "找不到画布节点"},
      {"nodes not an array", [](Value& c) { c["nodes"] = Value::object(); }, nullptr, nullptr,
       "找不到画布节点"},
      {"node without identifier", [](Value& c) { node_of(c, 8)["id"] = -1; }, nullptr, nullptr,
       "画布节点缺少编号"},
      {"fractional identifier", [](Value& c) { node_of(c, 8)["id"] = 8.5; }, nullptr, nullptr,
       "画布节点缺少编号"},
      {"non-object node", [](Value& c) { c["nodes"].push_back(7); }, nullptr, nullptr,
       "画布节点缺少编号"},
      {"duplicate node identifier", [](Value& c) { node_of(c, 8)["id"] = "9"; }, nullptr, nullptr,
       "画布节点编号重复"},
      {"links missing", [](Value& c) { c.erase("links"); }, nullptr, nullptr, "找不到画布连线"},
      {"link without identifier", [](Value& c) { link_of(c, 9)[0] = nullptr; }, nullptr, nullptr,
       "画布连线缺少编号"},
      {"link cut short", [](Value& c) { c["links"].push_back(Value::array({20, 1})); }, nullptr,
       nullptr, "画布连线缺少目标"},
      {"link without origin", [](Value& c) { link_of(c, 9)[1] = true; }, nullptr, nullptr,
       "画布连线缺少来源"},
      {"link without target", [](Value& c) { link_of(c, 9)[3] = Value::array(); }, nullptr,
       nullptr, "画布连线缺少目标"},
      {"link with negative output", [](Value& c) { link_of(c, 9)[2] = -1; }, nullptr, nullptr,
       "画布连线缺少输出位置"},
      {"link with fractional input", [](Value& c) { link_of(c, 9)[4] = 0.5; }, nullptr, nullptr,
       "画布连线缺少输入位置"},
      {"non-array link element", [](Value& c) { c["links"].push_back("x"); }, nullptr, nullptr,
       "画布连线缺少编号"},
      {"duplicate link identifier", [](Value& c) { link_of(c, 8)[0] = 9; }, nullptr, nullptr,
       "画布连线编号重复"},
      {"unsupported packs listed in byte order, connected or not",
       add_registry_nodes,
       nullptr, nullptr, "这个画布使用了当前安装器无法运行的扩展组件：Alpha、Zeta"},
      {"only result node muted", [](Value& c) { node_of(c, 7)["mode"] = 2; }, nullptr, nullptr,
       "画布当前分支没有可保存的生成结果"},
      {"only result node bypassed", [](Value& c) { node_of(c, 7)["mode"] = 4; }, nullptr, nullptr,
       "画布当前分支没有可保存的生成结果"},
      {"no result node at all",
       [](Value& c) { node_of(c, 7)["type"] = "PreviewImage"; }, nullptr, nullptr,
       "画布当前分支没有可保存的生成结果"},
      {"node reached through a required input from a muted node",
       [](Value& c) { node_of(c, 4)["mode"] = 2; }, nullptr, nullptr,
       "当前安装器无法转换画布组件 EmptyLatentImage"},
      {"bypassed node behind a non-optional input",
       [](Value& c) {
         // The images socket of SaveImage has no shape, so it is not optional. The bypassed
         // decoder is therefore walked and named in the error.
         node_of(c, 6)["mode"] = 4;
       },
       nullptr, nullptr, "当前安装器无法转换画布组件 VAEDecode"},
      {"reachable primitive node unknown without node information",
       [](Value& c) {
         // The link itself is sound and its socket is at position 4. What fails is the class,
         // which is in neither the widget table nor any node information.
         c["nodes"].push_back(node(10, "PrimitiveNode", {3}));
         node_of(c, 5)["inputs"].push_back(link_input("steps", 10));
         c["links"].push_back(link(10, 10, 0, 5, 4));
       },
       nullptr, nullptr, "当前安装器无法转换画布组件 PrimitiveNode"},
      {"reachable reroute unknown without node information",
       [](Value& c) {
         // The same wiring as in the converting reroute case above; only the node information is
         // absent.
         c["nodes"].push_back(node(10, "Reroute", Value::array(), {link_input("", 10)}));
         link_of(c, 9)[1] = 10;
         c["links"].push_back(link(10, 6, 0, 10, 0));
       },
       nullptr, nullptr, "当前安装器无法转换画布组件 Reroute"},
      {"walked node without type",
       [](Value& c) { node_of(c, 6)["type"] = 6; }, nullptr, nullptr, "画布组件没有类型"},
      {"link from a node that is not there",
       [](Value& c) { link_of(c, 9)[1] = 99; }, nullptr, nullptr, "画布引用了找不到的组件"},
      {"connected input without name",
       [](Value& c) { node_of(c, 7)["inputs"][0].erase("name"); }, nullptr, nullptr,
       "画布连接缺少参数名"},
      {"connected input with a bad link identifier",
       [](Value& c) { node_of(c, 7)["inputs"][0]["link"] = -9; }, nullptr, nullptr,
       "画布连接编号无效"},
      {"connected input whose link is gone",
       [](Value& c) { node_of(c, 7)["inputs"][0]["link"] = 77; }, nullptr, nullptr,
       "画布连接已损坏"},
      {"link target slot differs from the socket position",
       [](Value& c) { link_of(c, 9)[4] = 1; }, nullptr, nullptr, "画布连接目标不一致"},
      {"link target node differs",
       [](Value& c) { link_of(c, 9)[3] = 6; }, nullptr, nullptr, "画布连接目标不一致"},
      {"custom class unknown without node information",
       [](Value& c) { c = with_custom_sampler({11, "fixed", 25}); }, nullptr, nullptr,
       "当前安装器无法转换画布组件 CustomSampler"},
      {"custom class whose widget order does not match",
       [](Value& c) { c = with_custom_sampler({11, 25}); }, custom_info(), nullptr,
       "画布节点 CustomSampler", "无法确定扩展节点参数的顺序，请在 ComfyUI 导出 API JSON"},
      {"video combine without images",
       [](Value& c) { node_of(c, 7)["type"] = "VHS_VideoCombine"; node_of(c, 7)["inputs"][0]["name"] = "frames"; },
       nullptr, nullptr, "视频合成节点 VHS_VideoCombine 缺少画面连线"},
      {"converted graph fails validation",
       [](Value& c) {
         // Nodes and links are renamed together so that the walk itself succeeds. The message then
         // has to come from check_graph_shape, which runs on the finished graph.
         for (auto& n : c["nodes"]) n["id"] = "n." + std::to_string(n["id"].get<int>());
         for (auto& l : c["links"]) {
           l[1] = "n." + std::to_string(l[1].get<int>());
           l[3] = "n." + std::to_string(l[3].get<int>());
         }
       },
       nullptr, nullptr, "工作流节点声明不完整"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh sample canvas, so the order of the cases does not matter.
    Value canvas = changed(c.change, txt2img());
    auto got = canvas_to_api(canvas, c.info);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run; a failed EXPECT
      // lets the loop go on. The trace above names the case in either message.
      ASSERT_TRUE(got.ok()) << got.error().chain();
      EXPECT_EQ(serialize_api_graph(*got), c.graph) << serialize_api_graph(*got).dump();
    } else {
      ASSERT_FALSE(got.ok()) << serialize_api_graph(*got).dump();
      EXPECT_EQ(got.error().text(), c.error);
      // Most error rows give no cause, and for them only the main message is compared.
      if (!c.cause.empty()) {
        ASSERT_FALSE(got.error().causes().empty());
        EXPECT_EQ(got.error().causes()[0], c.cause);
      }
    }
  }
}

// Every class of the widget table, its positional values named in order;
// "-" marks a position without an input.
TEST(CanvasToApi, NamesTheWidgetsOfEveryKnownClass) {
  // Written out separately from the table in canvas.cpp so that a change of order or name there
  // shows up here. A new class needs its own line here and a higher count at the end of the test.
  const char* const kTable = R"(BasicGuider:
BetaSamplingScheduler: steps alpha beta
BlockSparseAttention: selection selection.tau start_percent end_percent dense_blocks min_tokens extra_tokens sink_conditioning verbose
CLIPLoader: clip_name type device
CLIPTextEncode: text
CLIPVisionLoader: clip_name
CheckpointLoaderSimple: ckpt_name
ComfyMathExpression: expression
ConditioningZeroOut:
ControlNetApply: strength
ControlNetLoader: control_net_name
DualCLIPLoader: clip_name1 clip_name2 type device
EmptyAceStep1.5LatentAudio: seconds batch_size
EmptyLatentImage: width height batch_size
EmptyYuE2LatentAudio: seconds batch_size
ImageUpscaleWithModel:
KSampler: seed - steps cfg sampler_name scheduler denoise
KSamplerAdvanced: add_noise noise_seed - steps cfg sampler_name scheduler start_at_step end_at_step return_with_leftover_noise
KSamplerSelect: sampler_name
LoadAudio: audio -
LoadImage: image -
LoadImageMask: image channel -
LoadVideo: file -
LoraLoader: lora_name strength_model strength_clip
LoraLoaderModelOnly: lora_name strength_model
ManualSigmas: sigmas
MiniMaxH3ReferenceToVideo: prompt width height length ref_image_size
MiniMaxH3SigmaShift: shift_video shift_audio
ModelAttentionBackend: attention
ModelPreviewOverrideKJ: max_resolution jpeg_quality suppress_default_preview preview_frames preview_fps tiny_vae
ModelSamplingAuraFlow: shift sampling
PreviewAny:
PrimitiveFloat: value
PrimitiveInt: value -
PrimitiveStringMultiline: value
QuadrupleCLIPLoader: clip_name1 clip_name2 clip_name3 clip_name4
RandomNoise: noise_seed -
ResolutionSelector: aspect_ratio megapixels multiple
SamplerCustomAdvanced:
SaveAudio: filename_prefix
SaveImage: filename_prefix
TessarinOmniVoiceSpeech: checkpoint audio_codec text prompt seed steps language speed duration reference_audio reference_text
TessarinVoxCPM2Speech: checkpoint audio_codec text prompt seed steps cfg speakers reference_audio reference_text
TextEncodeAceStepAudio1.5: tags lyrics seed - bpm duration timesignature language keyscale generate_audio_codes cfg_scale temperature top_p top_k min_p
TripleCLIPLoader: clip_name1 clip_name2 clip_name3
UNETLoader: unet_name weight_dtype
UpscaleModelLoader: model_name
VAEDecode:
VAEDecodeAudio:
VAEEncode:
VAEEncodeForInpaint: grow_mask_by
VAELoader: vae_name
VHS_LoadVideo: video force_rate custom_width custom_height frame_load_cap skip_first_frames select_every_nth start_time format
VHS_LoadVideoFFmpeg: video force_rate custom_width custom_height frame_load_cap skip_first_frames select_every_nth start_time format
VHS_VideoCombine: frame_rate loop_count filename_prefix format pingpong save_output no_preview pix_fmt crf save_metadata trim_to_audio
YuE2GenerateABC: style lyrics seed - mode max_abc_tokens temperature top_p top_k repetition_penalty penalty_window
YuE2GenerateMusic: style lyrics abc seed - mode max_duration temperature top_p top_k repetition_penalty cfg_scale)";
  std::istringstream lines(kTable);
  std::string line;
  int classes = 0;
  while (std::getline(lines, line)) {
    ++classes;
    std::string cls = line.substr(0, line.find(':'));
    // For a class without widgets nothing follows the colon, and the list of names stays empty.
    std::istringstream words(line.substr(line.find(':') + 1));
    std::vector<std::string> names;
    for (std::string w; words >> w;) names.push_back(w);
    SCOPED_TRACE(cls);

    // Node 1 of the class feeds a SaveImage; one more value than the class
    // has widgets is given and must be ignored.
    Value widgets = Value::array();
    Value expected = Value::object();
    // The loop runs one step past the last name to add the surplus value. CLIPTextEncode gets
    // ["w0", "w1"] and must give text "w0". For KSampler "w1" falls on the dash and is dropped, so
    // steps must be "w2".
    for (std::size_t i = 0; i <= names.size(); ++i) {
      widgets.push_back("w" + std::to_string(i));
      if (i < names.size() && names[i] != "-") expected[names[i]] = "w" + std::to_string(i);
    }
    // Without the SaveImage most classes here would not be reached, since the walk begins at
    // result nodes.
    Value canvas{{"nodes", Value::array({node(1, cls, widgets),
                                         node(2, "SaveImage", {"out"}, {link_input("images", 1)})})},
                 {"links", Value::array({link(1, 1, 0, 2, 0)})}};
    // This class is refused without a linked images input, so a third node supplies one. The link
    // then shows up in the inputs beside the widget values.
    if (cls == "VHS_VideoCombine") {
      canvas["nodes"][0]["inputs"] = {link_input("images", 2)};
      canvas["nodes"].push_back(node(3, "LoadImage", {"a.png"}));
      canvas["links"].push_back(link(2, 3, 0, 1, 0));
      expected["images"] = Value::array({"3", 0});
    }
    auto got = canvas_to_api(canvas, nullptr);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(Value(got->at("1").inputs), expected);
    ASSERT_NE(core_widget_names(cls), nullptr);
    // The inputs alone cannot show a missing "" at the end of a list, as in LoadImage: the value
    // there is dropped either way. Comparing the lengths does.
    EXPECT_EQ(core_widget_names(cls)->size(), names.size());
  }
  // Guards against lines lost from the text above, which would otherwise just mean fewer checks.
  EXPECT_EQ(classes, 57);
  // Names must match in case, and a class absent from the table gives null, not an empty list.
  EXPECT_EQ(core_widget_names("ksampler"), nullptr);
  EXPECT_EQ(core_widget_names("PrimitiveNode"), nullptr);
}

TEST(CanvasIds, IdentifierTextAndModes) {
  EXPECT_EQ(canvas_id_text(12), "12");
  EXPECT_EQ(canvas_id_text(""), "");
  EXPECT_EQ(canvas_id_text("a:1"), "a:1");
  // None of these may be turned into text, as that could make two different nodes look like one.
  for (const Value& v : {Value(-1), Value(1.5), Value(nullptr), Value(true), Value::array(), Value::object()}) {
    EXPECT_FALSE(canvas_id_text(v)) << v.dump();
  }
  // The 9 shows that there is no upper bound: any integer from 4 up is inactive.
  for (const Value& mode : {Value(2), Value(4), Value(9)}) {
    EXPECT_TRUE(canvas_node_inactive(Value{{"mode", mode}})) << mode.dump();
  }
  // A fraction or a number written as text is not read as a mode, so "2" does not mute a node.
  for (const Value& mode : {Value(0), Value(1), Value(3), Value(-2), Value(2.5), Value("2")}) {
    EXPECT_FALSE(canvas_node_inactive(Value{{"mode", mode}})) << mode.dump();
  }
  EXPECT_FALSE(canvas_node_inactive(Value::object()));
}

TEST(CanvasSummary, CountsPacksAndMedia) {
  auto summary = [](Value doc) { return canvas_registry_refs(doc); };
  // The star opens the result, which must be a success, and the check then looks at the optional
  // inside it. An empty one means that the document is no canvas. The next line tries an API
  // graph, which has node identifiers as its top-level keys.
  EXPECT_FALSE(*summary(Value{{"nodes", Value::object()}, {"links", Value::array()}}));
  EXPECT_FALSE(*summary(Value{{"1", {{"class_type", "SaveImage"}}}}));
  EXPECT_FALSE(*summary(Value::array()));

  Value c = txt2img();
  node_of(c, 1)["properties"] = {{"cnr_id", "comfy-core"}};
  // pack-b appears on two nodes and must be listed once. pack-a sits on a muted node and is still
  // listed, whereas the core pack and the empty identifier are not.
  node_of(c, 2)["properties"] = {{"cnr_id", "pack-b"}};
  node_of(c, 3)["properties"] = {{"cnr_id", "pack-b"}};
  node_of(c, 4)["properties"] = {{"cnr_id", ""}};
  node_of(c, 8)["properties"] = {{"cnr_id", "pack-a"}};
  node_of(c, 8)["mode"] = 2;
  // The bypassed video node raises the node count to 10 but must not add "video" to the media.
  c["nodes"].push_back(node(20, "VHS_VideoCombine"));
  c["nodes"].back()["mode"] = 4;
  auto got = summary(c);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(json::write_text(**got), R"({"nodes":10,"links":9,"packages":["pack-a","pack-b"],"media":["image"]})");

  // With the last active result node muted, the media member disappears from the text instead of
  // becoming an empty list.
  node_of(c, 7)["mode"] = 2;
  EXPECT_EQ(json::write_text(**summary(c)), R"({"nodes":10,"links":9,"packages":["pack-a","pack-b"]})");

  // Both arrays exist here, so it is the empty node list that is refused. In the next check the
  // links are missing, and that is reported before any count is.
  EXPECT_EQ(summary(Value{{"nodes", Value::array()}, {"links", Value::array()}}).error().text(),
            "画布工作流的节点或链接数量无效");
  EXPECT_EQ(summary(Value{{"nodes", Value::array({node(1, "SaveImage")})}}).error().text(),
            "画布工作流缺少链接列表");

  Value big{{"nodes", Value::array()}, {"links", Value::array()}};
  // Exactly 2048 nodes and 16384 links are still accepted. The links can be bare numbers because
  // the summary counts them without reading them.
  for (int i = 0; i < 2048; ++i) big["nodes"].push_back(Value{{"id", i}});
  for (int i = 0; i < 16384; ++i) big["links"].push_back(i);
  EXPECT_TRUE(summary(big).ok());
  big["links"].push_back(0);
  EXPECT_EQ(summary(big).error().text(), "画布工作流的节点或链接数量无效");
  // Brings the links back to their limit so that the next error can only come from the extra node.
  big["links"].erase(big["links"].size() - 1);
  big["nodes"].push_back(Value{{"id", 9999}});
  EXPECT_EQ(summary(big).error().text(), "画布工作流的节点或链接数量无效");
}

TEST(CanvasSummary, OutputKindsOneAtATime) {
  // The bypassed SaveImage, the note, the node with a numeric type, the bare 7 and the lower-case
  // name yield nothing. SaveAudio has mode 3, which is active. What remains is video, audio,
  // video, and video once more for SaveAnimatedWEBP.
  Value nodes = Value::parse(R"([
    {"type": "SaveVideo"}, {"type": "SaveImage", "mode": 4}, {"type": "Note"},
    {"type": 5}, 7, {"type": "SaveAudio", "mode": 3}, {"type": "SaveVideo"},
    {"type": "SaveAnimatedWEBP"}, {"type": "saveimage"}])");
  const auto& array = nodes.get_ref<const Value::array_t&>();
  // The walker only views the array, so nodes has to outlive it.
  CanvasOutputKinds kinds(array);
  EXPECT_EQ(next_canvas_output_kind(kinds), "video");
  EXPECT_EQ(next_canvas_output_kind(kinds), "audio");
  EXPECT_EQ(next_canvas_output_kind(kinds), "video");
  EXPECT_EQ(next_canvas_output_kind(kinds), "video");
  EXPECT_EQ(next_canvas_output_kind(kinds), std::nullopt);
  // Asking again after the end must keep giving none.
  EXPECT_EQ(next_canvas_output_kind(kinds), std::nullopt);
  EXPECT_EQ(canvas_result_media(Value::parse(R"([{"type":"SaveImage","mode":3}])")),
            std::vector<std::string>{"image"});
  EXPECT_TRUE(is_pinned_pack_class("VHS_LoadVideo"));
  EXPECT_FALSE(is_pinned_pack_class("vhs_loadvideo"));
}

TEST(CanvasModelFields, WidgetsThatNameModelFiles) {
  Value c = txt2img();
  // The sixth value is tiny_vae. This one lacks the .safetensors ending and must not be listed;
  // the one in node 11 has it.
  c["nodes"].push_back(node(10, "ModelPreviewOverrideKJ", {512, 80, true, 1, 8, "tae.pth"}));
  c["nodes"].push_back(node(11, "ModelPreviewOverrideKJ", {512, 80, true, 1, 8, "taeh3.safetensors"}));
  Value custom = node(12, "CustomLoader", Value::array());
  // The class is not in the widget table, so its names come from the object form and its kinds
  // from the models list of the node. "y.bin" is in that list too, but its directory is no known
  // model folder, so it is left out.
  custom["widgets_values"] = {{"model", "x.safetensors"}, {"other", "y.bin"}};
  custom["properties"] = {{"models", {{{"name", "x.safetensors"}, {"directory", "loras"}},
                                      {{"name", "y.bin"}, {"directory", "not-a-folder"}}}}};
  c["nodes"].push_back(custom);
  Value muted = node(13, "LoraLoader", {"muted.safetensors", 1, 1});
  muted["mode"] = 2;
  c["nodes"].push_back(muted);
  // No link 99 exists in the canvas. The socket's non-null link alone is enough to hide the stored
  // file name.
  Value linked = node(14, "CheckpointLoaderSimple", {"linked.safetensors"}, {link_input("ckpt_name", 99)});
  c["nodes"].push_back(linked);

  std::vector<std::string> got;
  for (const auto& f : canvas_model_fields(c)) got.push_back(f.key + "=" + f.kind + ":" + f.value.dump());
  // The fields follow the order of the nodes array. Node 9 is listed although no result node
  // reaches it, since only muted and bypassed nodes are passed over. Its kind is "image", so the
  // list is not confined to the model folders.
  EXPECT_EQ(got, (std::vector<std::string>{"1.ckpt_name=checkpoints:\"sdxs_512.safetensors\"",
                                           "9.image=image:\"unused.png\"",
                                           "11.tiny_vae=vae_approx:\"taeh3.safetensors\"",
                                           "12.model=loras:\"x.safetensors\""}));
}

}  // namespace
}  // namespace tessarix::studio
