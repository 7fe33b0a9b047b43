/*
 * Runs the lookup through the dispatcher or directly and checks both the requests made and the
 * record left in the store. The fixture offers one pack with two classes and a node map that lists
 * only one of them, so both ways of finding a pack are used. The first test looks up the same
 * workflow three times, each run building on the record of the run before; the second covers
 * lookups that must leave the record alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "studio-core/install/dependency_report.h"
#include "studio-core/install/node_lookup.h"
#include "studio-core/testing/node_pack_testing.h"
#include "studio-core/testing/studio_host_fixture.h"
#include "studio-core/workflows/workflow_store.h"
#include "tests/fakes/fake_registry.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using Value = json::Value;
using testing::api_node;
namespace fs = std::filesystem;

// The lookup through the `studio` command's dispatcher, against the fake
// registry and node map.
struct LookupAction : ::testing::Test, testing::StudioHostFixture {
  fakes::FakeRegistry reg;

  LookupAction() {
    testing::use_fake_registry(reg);
    auto& foo = reg.add_pack("comfyui-foo", "Foo", "https://github.com/Owner/ComfyUI-Foo");
    fakes::FakeRegistryVersion v;
    v.version = "1.0.0";
    v.node_classes = {"FooNode", "FooMapped"};
    v.archive = fakes::fake_pack_zip("Foo", v.node_classes);
    foo.versions.push_back(v);
    // The map lists FooMapped but not FooNode, so FooNode can be placed only through the pack id
    // its node records.
    reg.set_node_map(R"({"https://github.com/Owner/ComfyUI-Foo": [["FooMapped"], {}]})");
  }
  // Clears the endpoint override so that it does not outlast this fixture's fake registry.
  ~LookupAction() { set_registry_endpoints_override(std::nullopt); }

  std::string import(const Value& graph) { return testing::import_api_graph(*studio, scratch / "wf", graph); }
  std::optional<std::string> stored(const std::string& id) { return studio->store().get(kResolutionKind, id).value(); }
};

TEST_F(LookupAction, PlacesClassesAndMergesIntoTheStoredResolution) {
  EXPECT_THAT(act("workflow_node_lookup", Value::object()), ::testing::HasSubstr("id"));
  EXPECT_THAT(act("workflow_node_lookup", {{"id", ""}}), ::testing::HasSubstr("id"));
  EXPECT_EQ(act("workflow_node_lookup", {{"id", "local-none"}}), kTextNoWorkflow);
  // Requests turned down for their id, or because no such workflow is stored, end before the
  // registry is contacted.
  EXPECT_EQ(reg.http().request_count(), 0u);

  // FooNode records its pack id in mixed case, which is lowered to comfyui-foo; FooMapped records
  // none; Gone names a pack the registry does not have yet. Note and VHS_VideoCombine are filtered
  // out, as an annotation and a pinned class, and so appear in neither map below.
  const std::string id = import({{"1", api_node("FooNode", {{"cnr_id", "ComfyUI-Foo"}, {"ver", "1.0.0"}})},
                                 {"2", api_node("FooMapped")},
                                 {"3", api_node("Gone", {{"cnr_id", "gone-pack"}})},
                                 {"4", api_node("Note")},
                                 {"5", api_node("VHS_VideoCombine")}});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(act("workflow_node_lookup", {{"id", id}}), "ok: {}");
  auto res = parse_resolution(stored(id).value()).value();
  EXPECT_THAT(res.classes, ElementsAre(Pair("FooMapped", ::testing::Field(&RegistryPack::version, "1.0.0")),
                                       Pair("FooNode", ::testing::Field(&RegistryPack::id, "comfyui-foo"))));
  EXPECT_THAT(res.issues, ElementsAre(Pair("Gone", ::testing::HasSubstr("gone-pack"))));

  // The report lists what the lookup found.
  auto report = call("workflow_dependencies", {{"id", id}, {"inputs", Value::object()}});
  ASSERT_TRUE(report.ok()) << report.error().chain();
  std::vector<std::string> packs;
  for (const auto& p : (*report)["node_packs"]) packs.push_back(p["id"].get<std::string>() + " " + p["status"].get<std::string>());
  // gone-pack is unsupported because its class has an issue, comfyui-videohelpersuite is listed
  // through the pinned packs alone, and Note has no entry because nothing names a pack for it.
  EXPECT_THAT(packs, ElementsAre("comfyui-foo missing", "comfyui-videohelpersuite missing", "gone-pack unsupported"));

  // Placed classes are not asked again; the failed one is, and now lands.
  auto& gone = reg.add_pack("gone-pack", "Gone", "https://github.com/Owner/Gone");
  fakes::FakeRegistryVersion v;
  v.version = "3.0.0";
  v.node_classes = {"Gone"};
  v.archive = fakes::fake_pack_zip("Gone", v.node_classes);
  gone.versions.push_back(v);
  // Forgets the first run's requests, so the loop below sees only those of the second.
  reg.http().clear_requests();
  EXPECT_EQ(act("workflow_node_lookup", {{"id", id}}), "ok: {}");
  res = parse_resolution(stored(id).value()).value();
  // The second answer covers Gone alone; the two Foo classes are carried over from the stored
  // record by the merge.
  EXPECT_THAT(res.classes, ElementsAre(Pair("FooMapped", ::testing::_), Pair("FooNode", ::testing::_),
                                       Pair("Gone", ::testing::Field(&RegistryPack::id, "gone-pack"))));
  EXPECT_THAT(res.issues, IsEmpty());
  for (const auto& r : reg.http().requests()) EXPECT_EQ(r.target.find("comfyui-foo"), std::string::npos) << r.target;

  // Now every class is placed or pinned: no request, record unchanged.
  const std::string before = stored(id).value();
  reg.http().clear_requests();
  EXPECT_EQ(act("workflow_node_lookup", {{"id", id}}), "ok: {}");
  EXPECT_EQ(reg.http().request_count(), 0u);
  EXPECT_EQ(stored(id), before);
}

TEST_F(LookupAction, StoppedOrBrokenLookupsWriteNothing) {
  const std::string id = import({{"1", api_node("FooNode", {{"cnr_id", "comfyui-foo"}})}});
  ASSERT_FALSE(id.empty());
  // The probe asks to stop from the start, so the lookup fails before there is an answer to merge
  // or write.
  EXPECT_EQ(lookup_workflow_nodes(*studio, id, [] { return true; }).error().text(), kTextNodeLookupStopped);
  EXPECT_FALSE(stored(id));
  // Built-in classes only: success without a request or a record.
  const std::string plain = import({{"1", api_node("KSampler")}, {"2", api_node("SaveImage")}});
  EXPECT_EQ(act("workflow_node_lookup", {{"id", plain}}), "ok: {}");
  EXPECT_EQ(reg.http().request_count(), 0u);
  EXPECT_FALSE(stored(plain));
  // A record that does not parse stops the lookup and stays.
  ASSERT_TRUE(studio->store().put_text(kResolutionKind, id, R"({"classes":{}})").ok());
  // The required issues member is absent, so load_resolution fails ahead of the lookup and the
  // text in the store is not replaced.
  EXPECT_THAT(act("workflow_node_lookup", {{"id", id}}), ::testing::HasSubstr("issues"));
  EXPECT_EQ(stored(id), R"({"classes":{}})");
}

}  // namespace
}  // namespace tessarix::studio
