/*
 * Runs registry lookups and node-map lookups over HTTP against fake servers, checking both the
 * results and the requests that were sent. The base fixture points the process-wide endpoints at
 * its own fake and restores them at the end. Tests then change the fake's packs in place and look
 * them up again, so the order of statements within a test matters. The node-map fixture builds on
 * the same registry and adds the Manager's map, the sharing of lookups between classes, the budget
 * and cancellation.
 */
#include "studio-core/registry/registry_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "studio-core/registry/node_map_lookup.h"
#include "studio-core/registry/registry_api.h"
#include "tests/fakes/fake_registry.h"

namespace tessarix::studio {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using fakes::FakeRegistry;
using fakes::FakeRegistryVersion;

// A fake registry with one active pack "comfyui-foo" of two versions; the
// node-pack code is pointed at it.
struct RegistryLookupTest : ::testing::Test {
  // Declared before the client so that it is destroyed after it.
  FakeRegistry reg;
  http::Client client{registry_client_options()};

  // One server plays four origins. github_host keeps its default, so the packs' github.com
  // addresses still yield repository keys.
  RegistryLookupTest() {
    RegistryEndpoints e;
    e.api_origin = reg.base_url();
    e.download_origin = reg.base_url();
    e.github_raw_origin = reg.base_url();
    e.github_archive_origin = reg.base_url();
    set_registry_endpoints_override(e);
    auto& foo = reg.add_pack("comfyui-foo", "Foo", "https://github.com/Owner/ComfyUI-Foo");
    // 2.0.0 is pushed first and is the default choice; tests that change versions[1] therefore
    // mean 1.0.0 and ask for it by number.
    foo.versions.push_back(version("2.0.0", {"FooNode", "FooOther"}));
    foo.versions.push_back(version("1.0.0", {"FooNode"}));
  }
  // The override outlives the fixture unless cleared, and later tests would then talk to a server
  // that is gone.
  ~RegistryLookupTest() override { set_registry_endpoints_override(std::nullopt); }

  static FakeRegistryVersion version(std::string v, std::vector<std::string> classes) {
    FakeRegistryVersion out;
    out.version = std::move(v);
    // Builds the archive before the next line moves classes away.
    out.archive = fakes::fake_pack_zip("Foo", classes);
    out.node_classes = std::move(classes);
    return out;
  }
  Result<RegistryLookup> lookup(const std::string& pack, std::optional<std::string> version = std::nullopt,
                                std::optional<std::string> repo = std::nullopt) {
    return registry_lookup(client, pack, version, repo);
  }
  // Returns "ok" for a success, so an unexpected one shows up as a plain text mismatch and error()
  // is not called on a good result.
  static std::string failure(const Result<RegistryLookup>& r) { return r.ok() ? "ok" : r.error().text(); }
};

// Without a version the lookup takes four requests in a fixed order: pack, version list, install
// data, class index. The list holds exactly these, so an extra request fails the test.
TEST_F(RegistryLookupTest, FindsAndConfirmsAVersion) {
  auto found = lookup("comfyui-foo");
  ASSERT_TRUE(found.ok()) << found.error().chain();
  EXPECT_EQ(found->pack.id, "comfyui-foo");
  EXPECT_EQ(found->pack.name, "Foo");
  EXPECT_EQ(found->pack.version, "2.0.0");
  EXPECT_EQ(found->pack.url, reg.archive_url("comfyui-foo", "2.0.0"));
  EXPECT_THAT(found->classes, ElementsAre("FooNode", "FooOther"));
  EXPECT_THAT(reg.paths(), ElementsAre("GET /nodes/comfyui-foo", "GET /nodes/comfyui-foo/versions",
                                       "GET /nodes/comfyui-foo/install?version=2.0.0",
                                       "GET /nodes/comfyui-foo/versions/2.0.0/comfy-nodes"));
  // A caller's version skips the listing.
  reg.http().clear_requests();
  auto pinned = lookup("comfyui-foo", "1.0.0");
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned->pack.version, "1.0.0");
  // Counts the bare listing path; the class index request for 1.0.0 lies below that path and isn't
  // counted.
  EXPECT_EQ(reg.http().requests_to("/nodes/comfyui-foo/versions").size(), 0u);
}

// 2.0.0-beta isn't a numeric version and 1.9.0 is deprecated, so 1.8.0 wins; 1.7.0 is just as
// usable but comes later. An empty list then gives the "no version" text.
TEST_F(RegistryLookupTest, ChoosesTheFirstUsableVersionInRegistryOrder) {
  auto& p = reg.add_pack("bar", "Bar", "https://github.com/o/bar");
  p.versions = {version("2.0.0-beta", {"B"}), version("1.9.0", {"B"}), version("1.8.0", {"B"}),
                version("1.7.0", {"B"})};
  p.versions[1].deprecated = true;
  EXPECT_EQ(lookup("bar")->pack.version, "1.8.0");
  p.versions = {};
  EXPECT_EQ(failure(lookup("bar")), kTextRegistryNoVersion);
}

TEST_F(RegistryLookupTest, RegistryIdsAndTheSearchFallback) {
  // 100 bytes is the longest id, 101 is one too many. "_a" and "-a" fail because both signs are
  // allowed only after the first character.
  EXPECT_TRUE(is_registry_id(std::string(100, 'a')));
  for (std::string bad : {std::string(101, 'a'), std::string(), std::string("-a"), std::string("_a"),
                          std::string("Ab"), std::string("a.b")})
    EXPECT_FALSE(is_registry_id(bad)) << bad;

  // Not an id and no repository: refused without a request.
  EXPECT_EQ(failure(lookup("ComfyUI-Foo")), kTextRegistryPackNotFound);
  EXPECT_EQ(reg.http().request_count(), 0u);
  // With a repository the text is searched as given.
  auto searched = lookup("ComfyUI-Foo", std::nullopt, "owner/comfyui-foo");
  ASSERT_TRUE(searched.ok()) << searched.error().chain();
  EXPECT_EQ(searched->pack.id, "comfyui-foo");
  // The capitals make the text no valid id, so the very first request is the search, with the text
  // sent unchanged.
  EXPECT_EQ(reg.http().requests()[0].target, "/nodes/search?search=ComfyUI-Foo&limit=25");

  // An id whose pack lives elsewhere falls back to the search.
  auto& fork = reg.add_pack("comfyui-foo-fork", "Fork", "https://gitlab.com/owner/comfyui-foo");
  // The fork has a usable version of its own, so it is the gitlab.com address alone that rules it
  // out when a GitHub repository is given.
  fork.versions.push_back(version("1.0.0", {"X"}));
  EXPECT_EQ(lookup("comfyui-foo-fork", std::nullopt, "owner/comfyui-foo")->pack.id, "comfyui-foo");
  // Without a repository a 404 ends the lookup; with one the search runs and reports that nothing
  // matched.
  EXPECT_EQ(failure(lookup("nothing-here")), kTextRegistryPackNotFound);
  EXPECT_EQ(failure(lookup("nothing-here", std::nullopt, "owner/none")), kTextRegistryNoRepoMatch);
  // This pack has no versions and needs none: two packs with the same key stop the lookup before
  // versions are asked for.
  reg.add_pack("comfyui-foo-2", "Foo again", "https://github.com/owner/comfyui-foo.git");
  EXPECT_EQ(failure(lookup("ComfyUI-Foo", std::nullopt, "owner/comfyui-foo")), kTextRegistryManyRepoMatches);
}

// Breaks one condition at a time and puts it back before the next, so each expected text belongs
// to a single cause.
TEST_F(RegistryLookupTest, RefusesInactivePacksVersionsAndForeignAddresses) {
  auto& p = reg.pack("comfyui-foo");
  // The trailing space shows that the status is compared exactly and not trimmed.
  p.publisher_status = "PublisherStatusActive ";
  EXPECT_EQ(failure(lookup("comfyui-foo")), kTextRegistryStatusUnknown);
  p.publisher_status = "PublisherStatusActive";
  p.status = "NodeStatusBanned";
  EXPECT_EQ(failure(lookup("comfyui-foo")), kTextRegistryStatusUnknown);
  // An empty pack status passes, while the altered publisher status above did not.
  p.status = "";
  EXPECT_TRUE(lookup("comfyui-foo").ok());

  // The pack exists but the install request gets a 404, which is reported as a missing version and
  // not as a missing pack.
  EXPECT_EQ(failure(lookup("comfyui-foo", "9.9.9")), kTextRegistryVersionMissing);
  // The registry's own status text ends up in the message.
  p.versions[1].status = "NodeVersionStatusFlagged";
  EXPECT_EQ(failure(lookup("comfyui-foo", "1.0.0")), registry_version_not_installable("NodeVersionStatusFlagged"));
  p.versions[1].status = "NodeVersionStatusActive";

  p.versions[1].no_archive = true;
  EXPECT_EQ(failure(lookup("comfyui-foo", "1.0.0")), kTextRegistryNoDownloadUrl);
  p.versions[1].no_archive = false;
  const std::string good = reg.archive_url("comfyui-foo", "1.0.0");
  // In order: another version's archive, a query, a bare "#", a bare "?", and another host. The
  // first lies on the right origin and fails on its path alone.
  for (std::string url : {reg.archive_url("comfyui-foo", "2.0.0"), good + "?x=1", good + "#", good + "?",
                          std::string("https://evil.example/pub/comfyui-foo/1.0.0/node.zip")}) {
    p.versions[1].download_url = url;
    EXPECT_EQ(failure(lookup("comfyui-foo", "1.0.0")), kTextRegistryDownloadUrlMismatch) << url;
  }
  // Clears the replacement address so that the dependency checks below get past the address check.
  p.versions[1].download_url.reset();

  // The last line has a version marker, which needs the ";", the spaces and the quotes among the
  // permitted characters.
  p.versions[1].dependencies = {"torch>=2.1", "opencv-python-headless", "numpy<2; python_version<'3.13'"};
  EXPECT_TRUE(lookup("comfyui-foo", "1.0.0").ok());
  // These fail on "@", a leading "-", a leading "." and an empty line.
  for (std::string bad : {"pkg @ https://x/y.whl", "--index-url=http://evil", "./local", ""}) {
    p.versions[1].dependencies = {bad};
    EXPECT_EQ(failure(lookup("comfyui-foo", "1.0.0")), kTextRegistryManualDependencies) << bad;
  }
  // One more than the 128 lines allowed; each line on its own would pass.
  p.versions[1].dependencies = std::vector<std::string>(129, "numpy");
  EXPECT_EQ(failure(lookup("comfyui-foo", "1.0.0")), kTextRegistryManualDependencies);
  p.versions[1].dependencies = {};

  p.versions[1].no_class_index = true;
  EXPECT_EQ(failure(lookup("comfyui-foo", "1.0.0")), kTextRegistryNoClassIndex);
}

TEST_F(RegistryLookupTest, AVersionIsEscapedInEveryPath) {
  // Unescaped, this text would add path segments and a second query.
  auto r = lookup("comfyui-foo", "1.0.0/../../evil?x=1");
  EXPECT_EQ(failure(r), kTextRegistryVersionMissing);
  // The install request is the last one because its 404 ends the lookup. The slashes, "?" and "="
  // are encoded, so the whole text stays one query value.
  EXPECT_EQ(reg.http().requests().back().target, "/nodes/comfyui-foo/install?version=1.0.0%2F..%2F..%2Fevil%3Fx%3D1");
}

TEST_F(RegistryLookupTest, ClassIndexKeepsActiveNamesOnce) {
  auto& v = reg.pack("comfyui-foo").versions[1];
  // Emptied so that the names and policies set below make up the index.
  v.node_classes = {};
  // "A" appears twice and comes out once, and the banned "B" is dropped.
  v.classes = {{"A", "ComfyNodePolicyActive"}, {"B", "ComfyNodePolicyBanned"}, {"A", "ComfyNodePolicyActive"}};
  EXPECT_THAT(lookup("comfyui-foo", "1.0.0")->classes, ElementsAre("A"));
  // An index without active classes is still a successful lookup, with an empty set.
  v.classes = {{"B", "ComfyNodePolicyBanned"}};
  auto none = lookup("comfyui-foo", "1.0.0");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(none->classes, IsEmpty());
}

TEST_F(RegistryLookupTest, StatusErrorsSizeCapsAndBadReplies) {
  testkit::FakeHttpServer raw;
  // Copies the fixture's endpoints and moves only the API to the raw server; the download origin
  // stays on reg, which is why the archive address below is built from reg.base_url().
  RegistryEndpoints e = registry_endpoints();
  e.api_origin = raw.base_url();
  set_registry_endpoints_override(e);
  raw.route("GET", "/nodes/a", testkit::Reply::json(500, "{}"));
  EXPECT_THAT(lookup("a", std::nullopt, "o/a").error().text(), HasSubstr("HTTP 500"));
  // A repository was given, so a search would have been possible; the 500 must end the lookup
  // instead of counting as "not found".
  EXPECT_EQ(raw.requests_to("/nodes/search").size(), 0u);

  raw.route("GET", "/nodes/b", testkit::Reply::json(200, R"({"id":"b"})"));
  EXPECT_THAT(lookup("b").error().text(), HasSubstr("missing field"));

  // The repository "r" is no address, which is fine here because no repository is asked for.
  const std::string node =
      R"({"id":"c","name":"C","repository":"r","publisher":{"id":"p","status":"PublisherStatusActive"}})";
  raw.route("GET", "/nodes/c", testkit::Reply::json(200, node));
  raw.route("GET", "/nodes/c/install", testkit::Reply::json(200, R"({"version":"1.0.0","status":"NodeVersionStatusActive",)"
                                                                 R"("node_id":"c","downloadUrl":")" +
                                                                     reg.base_url() + R"(/p/c/1.0.0/node.zip"})"));
  // Pads the JSON with trailing spaces, which keeps it valid at any length. size must not be below
  // the length of the body, or the unsigned subtraction wraps round.
  auto index = [](std::size_t size) {
    std::string body = R"({"comfy_nodes":[{"comfy_node_name":"A","policy":"ComfyNodePolicyActive"}]})";
    return body + std::string(size - body.size(), ' ');
  };
  // 8 * 1024 * 1024 = 8388608 bytes is exactly the cap and passes; one byte more is refused below.
  raw.route("GET", "/nodes/c/versions/1.0.0/comfy-nodes", testkit::Reply::json(200, index(8388608)));
  EXPECT_TRUE(lookup("c", "1.0.0").ok());
  raw.route("GET", "/nodes/c/versions/1.0.0/comfy-nodes", testkit::Reply::json(200, index(8388609)));
  EXPECT_EQ(failure(lookup("c", "1.0.0")), kTextRegistryReplyTooLarge);
}

// The node map, one registry lookup per pack and the call's budget.
struct NodeMapTest : RegistryLookupTest {
  // Gives all the names the same pack id and version, which is how classes come to share one
  // lookup.
  std::map<std::string, NodeClassInfo> by_id(std::vector<std::string> names, std::string id,
                                             std::optional<std::string> ver = std::nullopt) {
    std::map<std::string, NodeClassInfo> out;
    for (auto& n : names) out[n] = NodeClassInfo{id, ver};
    return out;
  }
  Result<NodeMapLookup> run(std::map<std::string, NodeClassInfo> classes, NodeMapLookupLimits limits = {},
                            CancelProbe cancel = nullptr) {
    return manager_node_map_lookup(std::move(classes), cancel, limits);
  }
  // Counts fetches of the Manager's map, so a test can tell whether it was needed.
  std::size_t map_requests() {
    return reg.http().requests_to("/Comfy-Org/ComfyUI-Manager/main/extension-node-map.json").size();
  }
};

// Classes that carry a pack id go straight to the registry, and an empty input sends nothing at
// all.
TEST_F(NodeMapTest, ClassesWithPackIdsNeedNoMap) {
  auto empty = run({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->resolved.empty() && empty->issues.empty());
  EXPECT_EQ(reg.http().request_count(), 0u);

  // Version 1.0.0 registers FooNode alone, so one shared lookup resolves one class and leaves an
  // issue for the other.
  auto r = run(by_id({"FooNode", "FooOther"}, "comfyui-foo", "1.0.0"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(map_requests(), 0u);
  EXPECT_EQ(reg.http().requests_to("/nodes/comfyui-foo/install").size(), 1u);  // one lookup, shared
  EXPECT_EQ(r->resolved.at("FooNode").version, "1.0.0");
  EXPECT_THAT(r->issues, ElementsAre(Pair("FooOther", "comfyui-foo 的这个版本没有登记此节点")));

  auto unknown = run(by_id({"X"}, "foo-unknown"));
  EXPECT_THAT(unknown->issues, ElementsAre(Pair("X", std::string("foo-unknown：") + kTextRegistryPackNotFound)));
}

TEST_F(NodeMapTest, ClassesWithoutIdsGoThroughTheManagerMap) {
  // FooNode is listed under two spellings of one repository, which count as one. Shared belongs to
  // two different repositories and is ambiguous.
  reg.set_node_map(R"({
    "https://github.com/Owner/ComfyUI-Foo": [["FooNode", "Shared"], {"title": "foo"}],
    "https://github.com/owner/comfyui-foo.git": [["FooNode"], {}],
    "https://github.com/else/other": [["Shared"], {}],
    "https://gitlab.com/x/y": [["OnlyElsewhere"], {}]
  })");
  std::map<std::string, NodeClassInfo> classes = {
      {"FooNode", {}}, {"Shared", {}}, {"OnlyElsewhere", {}}, {"Unlisted", {}}};
  auto r = run(classes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(map_requests(), 1u);
  // OnlyElsewhere and Unlisted appear in neither result: without a GitHub candidate a class is
  // left out and not reported as an issue.
  EXPECT_THAT(r->resolved, ElementsAre(Pair("FooNode", ::testing::Field(&RegistryPack::id, "comfyui-foo"))));
  EXPECT_THAT(r->issues, ElementsAre(Pair("Shared", kTextManagerAmbiguous)));
  EXPECT_EQ(reg.http().requests()[1].target, "/nodes/comfyui-foo");

  // A map that is missing, failing, oversized or misshapen counts as none.
  for (std::optional<std::string> body :
       {std::optional<std::string>(), std::optional<std::string>(R"({"u": [["A"]]})"),
        std::optional<std::string>(R"({"u": [["A"], {}, 1]})"), std::optional<std::string>(R"({"u": [[1], {}]})"),
        std::optional<std::string>(std::string(8388609, ' '))}) {
    reg.set_node_map(body);
    // A bad map doesn't fail the call: FooNode is left out without an issue, while FooOther still
    // resolves through its pack id.
    auto none = run({{"FooNode", {}}, {"FooOther", {"comfyui-foo", std::nullopt}}});
    ASSERT_TRUE(none.ok());
    EXPECT_THAT(none->issues, IsEmpty());
    EXPECT_THAT(none->resolved, ElementsAre(Pair("FooOther", ::testing::_)));
  }
}

TEST_F(NodeMapTest, BudgetAndCancel) {
  std::map<std::string, NodeClassInfo> classes;
  // Two-digit names keep the map's text order equal to the number order, so C00 to C19 use up the
  // default budget of 20 lookups and C20 is the first refused.
  for (int i = 0; i < 30; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "C%02d", i);
    classes[name] = NodeClassInfo{"p" + std::to_string(i), std::nullopt};
  }
  classes["C99"] = NodeClassInfo{"p0", std::nullopt};  // cached: costs nothing
  auto r = run(classes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->issues.at("C19"), std::string("p19：") + kTextRegistryPackNotFound);
  EXPECT_EQ(r->issues.at("C20"), kTextLookupBudgetSpent);
  EXPECT_EQ(r->issues.at("C29"), kTextLookupBudgetSpent);
  // C99 sorts last, after the budget is spent, yet gets the real answer because p0 was already
  // looked up for C00.
  EXPECT_EQ(r->issues.at("C99"), std::string("p0：") + kTextRegistryPackNotFound);

  // A time limit of zero is spent at once, even though the count would allow 20 lookups.
  auto late = run(by_id({"FooNode"}, "comfyui-foo"), NodeMapLookupLimits{20, std::chrono::seconds(0)});
  EXPECT_THAT(late->issues, ElementsAre(Pair("FooNode", kTextLookupBudgetSpent)));

  int asked = 0;
  // The probe says stop on its third call. The whole call then fails and returns no partial
  // result.
  auto stopped = run(by_id({"A", "B", "C"}, "comfyui-foo"), {}, [&] { return ++asked == 3; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), kTextNodeLookupStopped);
}

}  // namespace
}  // namespace tessarix::studio
