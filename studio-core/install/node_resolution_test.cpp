/*
 * Checks the way from workflow text to report entries, then the filter and merge used around a
 * lookup, without asking a registry. The NodeClasses and NodeLookupSet tests call the functions
 * directly on values built in place. The NodeReport tests add a studio with a runtime, because the
 * installed status depends on pack folders and stored records. Small helpers build the canvas
 * input and flatten entries to strings, so that a whole result can be compared at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "studio-core/install/dependency_report.h"
#include "studio-core/install/node_lookup.h"
#include "studio-core/install/node_resolution.h"
#include "studio-core/testing/comfy_studio.h"

namespace tessarix::studio {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::ComfyStudio;
using Value = json::Value;

// The expected info of a class with a recorded pack; leaving out `ver` expects that no version was
// kept.
NodeClassInfo origin(std::string id, std::optional<std::string> ver = std::nullopt) {
  return NodeClassInfo{std::move(id), std::move(ver)};
}

Value canvas(std::vector<Value> nodes) { return Value{{"nodes", nodes}}; }
// A null argument leaves the member out, so node("X") covers a node without properties or mode,
// not one where they are null.
Value node(const std::string& type, Value properties = Value(), Value mode = Value()) {
  Value n = {{"type", type}};
  if (!properties.is_null()) n["properties"] = properties;
  if (!mode.is_null()) n["mode"] = mode;
  return n;
}

TEST(NodeClasses, CanvasModesAndRegistryOrigins) {
  // The graph is empty, so the classes can come only from the canvas.
  const Workflow w;
  struct Case {
    const char* what;
    Value scan;
    NodeClassMap want;
  };
  // Parsed from text so that the numbers keep their JSON kinds: 4 is an integer, but 4.0 and 4.5
  // are floating point and "4" is text, so those three count as active. Of the modes here only 2,
  // 4 and 9 are skipped. The node whose type is 7 and the bare string "x" give no class name.
  const Value raw_modes = Value::parse(R"({"nodes":[
      {"type":"M0","mode":0},{"type":"M1","mode":1},{"type":"M2","mode":2},{"type":"M3","mode":3},
      {"type":"M4","mode":4},{"type":"M9","mode":9},{"type":"Neg","mode":-1},{"type":"Frac","mode":4.5},
      {"type":"Real","mode":4.0},{"type":"Text","mode":"4"},{"type":"None"},{"type":7},"x",{"type":""}]})");
  // {} as a value expects a class with neither id nor version. Class D ends up that way although
  // it records 1.0.0, because a version is kept only together with an id.
  const Case cases[] = {
      {"muted and bypassed nodes are skipped", raw_modes,
       {{"Frac", {}}, {"M0", {}}, {"M1", {}}, {"M3", {}}, {"Neg", {}}, {"None", {}}, {"Real", {}}, {"Text", {}}}},
      {"comfy-core in any case adds nothing; a plain node of the class still does",
       canvas({node("KSampler", {{"cnr_id", "Comfy-Core"}}), node("Save", {{"cnr_id", "comfy-core"}}),
               node("KSampler")}),
       {{"KSampler", {}}}},
      {"a later node without an id keeps the origin",
       canvas({node("X", {{"cnr_id", "A"}, {"ver", "1.2.3"}}), node("X")}), {{"X", origin("a", "1.2.3")}}},
      {"a later id replaces the origin and a non-numeric version is dropped",
       canvas({node("X", {{"cnr_id", "a"}, {"ver", "1.2.3"}}), node("X", {{"cnr_id", "b"}, {"ver", "2.0"}})}),
       {{"X", origin("b")}}},
      {"versions that are not three numbers are dropped",
       canvas({node("A", {{"cnr_id", "p"}, {"ver", "1.0.2-rc1"}}), node("B", {{"cnr_id", "p"}, {"ver", "1..2"}}),
               node("C", {{"cnr_id", "p"}, {"ver", 1}}), node("D", {{"ver", "1.0.0"}})}),
       {{"A", origin("p")}, {"B", origin("p")}, {"C", origin("p")}, {"D", {}}}},
      {"an empty id is an id", canvas({node("E", {{"cnr_id", ""}})}), {{"E", origin("")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_workflow_node_classes(w, c.scan), c.want) << c.what;
}

TEST(NodeClasses, ApiGraphTakesMetadataFromThePromptOrTheScanText) {
  Workflow w;
  w.graph["3"] = Node{"FooNode", {}};
  w.graph["4"] = Node{"BarNode", {}};
  // The same entry is passed below `prompt` and then at the top level. Its key "3" ties it to
  // FooNode, while node 4 has no metadata and still yields BarNode.
  const Value meta = {{"_meta", {{"cnr_id", "Foo-Pack"}, {"ver", "1.0.0"}}}};
  EXPECT_EQ(collect_workflow_node_classes(w, Value{{"prompt", {{"3", meta}}}}),
            (NodeClassMap{{"BarNode", {}}, {"FooNode", origin("foo-pack", "1.0.0")}}));
  EXPECT_EQ(collect_workflow_node_classes(w, Value{{"3", meta}}),
            (NodeClassMap{{"BarNode", {}}, {"FooNode", origin("foo-pack", "1.0.0")}}));
  // With no scan text at all, the graph alone supplies the classes.
  EXPECT_EQ(collect_workflow_node_classes(w, Value()), (NodeClassMap{{"BarNode", {}}, {"FooNode", {}}}));
  // A canvas is read instead of the graph.
  EXPECT_EQ(collect_workflow_node_classes(w, canvas({node("Only")})), (NodeClassMap{{"Only", {}}}));
}

TEST(NodeClasses, PinnedPacksByClassOrId) {
  // Turns the null result for an unmatched class into "none", so that each check is a plain string
  // comparison.
  auto name = [](const std::string& cls, std::optional<std::string> id) {
    const PinnedNodePack* p = pinned_pack_of_class(cls, id);
    return p ? p->name : std::string("none");
  };
  // A listed class matches although the node records another pack's id; the next check matches by
  // id although the class is not listed.
  EXPECT_EQ(name("ModelPreviewOverrideKJ", "other-pack"), "comfyui-kjnodes");
  EXPECT_EQ(name("SomethingElse", "comfyui-kjnodes"), "comfyui-kjnodes");
  EXPECT_EQ(name("VHS_VideoCombine", std::nullopt), "comfyui-videohelpersuite");
  EXPECT_EQ(name("TessarinVoxCPM2Speech", std::nullopt), "tessarin-tts");
  EXPECT_EQ(name("FooNode", std::nullopt), "none");
}

TEST(NodeClasses, ResolutionReadingRules) {
  const std::string pack = R"({"id":"p","name":"P","version":"1.0.0","url":"u","dependencies":[]})";
  // Members in another order, the unknown member x and a trailing space are all accepted.
  auto ok = parse_resolution(R"({"issues":{"B":"why"},"x":1,"classes":{"A":)" + pack + "}} ");
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  EXPECT_EQ(ok->classes.at("A").id, "p");
  EXPECT_THAT(ok->issues, ElementsAre(Pair("B", "why")));
  // Writing puts classes first and leaves x out, so a record that is read and written again may
  // change its text.
  EXPECT_EQ(serialize_resolution(*ok), R"({"classes":{"A":)" + pack + R"(},"issues":{"B":"why"}})");
  // An array of two empty objects reads as the empty resolution, while the empty array is refused
  // below.
  EXPECT_EQ(parse_resolution(R"([{}, {}])").value(), Resolution{});
  // Refused in turn: no issues member, issues given twice, text after the value, a pack without
  // its fields, and an empty array.
  for (const char* bad : {R"({"classes":{}})", R"({"classes":{},"issues":{},"issues":{}})",
                          R"({"classes":{},"issues":{}} x)", R"({"classes":{"A":{}},"issues":{}})", "[]"})
    EXPECT_FALSE(parse_resolution(bad).ok()) << bad;
}

// A studio with the fake ComfyUI runtime; workflows are built in memory.
struct NodeReport : ::testing::Test, ComfyStudio {
  RegistryPack foo{"comfyui-foo", "Foo", "1.0.0", "https://example.invalid/foo.zip", {}};

  // Sets up both things registry_pack_installed asks for: the pack's folder, and a record with its
  // version under the name for this runtime.
  void install_registry(const RegistryPack& p) {
    install_pack(registry_pack_folder(p), "X");
    ASSERT_TRUE(store().put_text(runtime_scoped_name(*studio, runtime), p.id, serialize_registry_pack(p)).ok());
  }
  // An empty Workflow is enough because the scans passed in are canvases, which are read instead
  // of the graph.
  std::vector<NodePackEntry> entries(const Value& scan, const Resolution& res, bool with_runtime = true) {
    return registry_node_resolution(*studio, with_runtime ? &runtime : nullptr, Workflow{}, scan, res);
  }
  static std::vector<std::string> summary(const std::vector<NodePackEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) {
      std::string s = e.id + "@" + e.version.value_or("-") + " " + e.status + " [";
      for (const auto& c : e.classes) s += c + ",";
      out.push_back(s + "]");
    }
    return out;
  }
};

TEST_F(NodeReport, EntriesGroupByPackVersionAndCarryTheirStatus) {
  Resolution res;
  res.classes["FooA"] = foo;
  res.classes["FooB"] = foo;
  RegistryPack foo2 = foo;
  foo2.version = "2.0.0";
  res.classes["FooC"] = foo2;
  res.classes["Both"] = foo;
  // Both is placed and has an issue. Placement is tried first, so it joins the 1.0.0 group and
  // this text does not show up.
  res.issues["Both"] = "ignored";
  res.issues["Odd"] = "Registry 暂无这个版本的节点类名索引";
  // "1.2" is not a three-part version, so Loose is expected without one. KSampler has no id and no
  // stored outcome, so it gets no entry.
  const Value scan = canvas({node("FooA"), node("FooB"), node("FooC"), node("Both"), node("Odd", {{"cnr_id", "odd"}}),
                             node("Loose", {{"cnr_id", "loose"}, {"ver", "1.2"}}), node("KSampler"),
                             node("VHS_LoadVideo"), node("TessarinVoxCPM2Speech")});
  EXPECT_THAT(summary(entries(scan, res)),
              ElementsAre("comfyui-foo@1.0.0 missing [Both,FooA,FooB,]", "comfyui-foo@2.0.0 missing [FooC,]",
                          "comfyui-videohelpersuite@- missing [VHS_LoadVideo,]", "loose@- unresolved [Loose,]",
                          "odd@- unsupported [Odd,]", "tessarin-tts@- missing [TessarinVoxCPM2Speech,]"));
  // The indexes below follow the order just checked: 0 and 1 are the two Foo versions, 2 the
  // pinned video pack, 4 Odd and 5 the speech pack.
  auto es = entries(scan, res);
  EXPECT_EQ(es[0].repository, "https://registry.comfy.org/nodes/comfyui-foo");
  EXPECT_EQ(es[0].name, "Foo");
  EXPECT_EQ(es[2].repository, "https://github.com/" + *pinned_pack_of_class("VHS_LoadVideo", {})->repository);
  EXPECT_EQ(es[4].detail, "Registry 暂无这个版本的节点类名索引");
  // This pinned pack has no repository, so the entry has none either.
  EXPECT_EQ(es[5].repository, std::nullopt);

  // Installed for this runtime: the pinned pack by its folder, the registry
  // pack only at the same version; without a runtime everything is missing.
  const PinnedNodePack& speech = *pinned_pack_of_class("TessarinVoxCPM2Speech", {});
  install_pack(pinned_pack_folder(speech), "TessarinVoxCPM2Speech");
  // Only 2.0.0 is recorded as installed, so the 1.0.0 entry of the same pack stays missing.
  install_registry(foo2);
  EXPECT_THAT(summary(entries(scan, res)),
              ElementsAre("comfyui-foo@1.0.0 missing [Both,FooA,FooB,]", "comfyui-foo@2.0.0 installed [FooC,]",
                          "comfyui-videohelpersuite@- missing [VHS_LoadVideo,]", "loose@- unresolved [Loose,]",
                          "odd@- unsupported [Odd,]", "tessarin-tts@- installed [TessarinVoxCPM2Speech,]"));
  // The packs are still installed here; passing no runtime is what keeps every status away from
  // "installed".
  for (const auto& e : entries(scan, res, false)) EXPECT_NE(e.status, "installed") << e.id;
  // A stored record that does not parse counts as missing.
  ASSERT_TRUE(store().put_text(runtime_scoped_name(*studio, runtime), foo2.id, "{").ok());
  // Entry 1 is the 2.0.0 pack. Its folder is still in place, so the broken record alone makes it
  // missing.
  EXPECT_EQ(entries(scan, res)[1].status, "missing");
}

TEST_F(NodeReport, EmptyIdIsUnresolvedUntilALookupRecordsAnIssue) {
  const Value scan = canvas({node("E", {{"cnr_id", ""}})});
  EXPECT_THAT(summary(entries(scan, {})), ElementsAre("@- unresolved [E,]"));
  // The class is the same but now has an issue, and issues are tried before the bare id, so the
  // status moves from unresolved to unsupported.
  Resolution res;
  res.issues["E"] = "why";
  EXPECT_THAT(summary(entries(scan, res)), ElementsAre("@- unsupported [E,]"));
}

TEST(NodeLookupSet, SkipsPinnedPlacedBuiltInAndAnnotationClasses) {
  Resolution stored;
  stored.classes["Placed"] = RegistryPack{"p", "P", "1.0.0", "u", {}};
  stored.issues["Failed"] = "why";
  // KSampler and Reroute name a pack here, so their names do not rule them out. Failed has only a
  // stored issue, which does not exclude a class, so it is asked about again.
  const NodeClassMap classes = {{"CheckpointLoaderSimple", {}},
                                {"KSampler", origin("some-pack")},
                                {"SaveImage", {}},
                                {"Note", {}},
                                {"Reroute", origin("rr")},
                                {"VHS_VideoCombine", {}},
                                {"Placed", origin("p")},
                                {"Failed", {}},
                                {"Unknown", {}}};
  EXPECT_EQ(node_lookup_set(classes, stored),
            (NodeClassMap{{"Failed", {}}, {"KSampler", origin("some-pack")}, {"Reroute", origin("rr")}, {"Unknown", {}}}));
}

TEST(NodeLookupSet, MergeKeepsPlacedClassesUnlessTheyFailNow) {
  const RegistryPack a{"a", "A", "1.0.0", "u", {}}, b{"b", "B", "1.0.0", "u", {}};
  Resolution stored;
  // Three cases: a stored pack the answer says nothing about, one whose class now has an issue,
  // and one the answer places in another pack.
  stored.classes = {{"Kept", a}, {"NowFails", a}, {"Replaced", a}};
  stored.issues = {{"Old", "x"}};
  NodeMapLookup answer;
  answer.resolved = {{"Replaced", b}, {"New", b}};
  answer.issues = {{"NowFails", "why"}};
  const Resolution merged = merge_resolution(stored, answer);
  // Replaced moves from a to b because the answer's packs go in first. NowFails loses its stored
  // pack to the new issue.
  EXPECT_EQ(merged.classes, (std::map<std::string, RegistryPack>{{"Kept", a}, {"New", b}, {"Replaced", b}}));
  // Old is gone because stored issues are not carried over.
  EXPECT_THAT(merged.issues, ElementsAre(Pair("NowFails", "why")));
}

}  // namespace
}  // namespace tessarix::studio
