/*
 * Tests the registry's URL helpers and strict record readers, together with the stored form and
 * the on-disk layout of node packs. The first groups work on literal text and need no server. The
 * layout tests use a fixture that builds pack folders under a studio directory and then ask
 * whether a folder counts as installed and which names a runtime produces.
 */
#include "studio-core/registry/registry_api.h"

#include <gtest/gtest.h>

#include "studio-core/registry/node_packs.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio {
namespace {

using testing::write_file;
namespace fs = std::filesystem;

// Each row pairs a spelling with its expected key. Case, a trailing slash, repeated ".git", the
// default port, query and fragment make no difference, while a deeper path, another scheme or
// another host gives no key.
TEST(RepositoryKey, ReducesGitHubUrlsToOwnerAndName) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
  } cases[] = {
      {"https://github.com/Owner/Repo.git", "owner/repo"},
      {"https://github.com/owner/repo/", "owner/repo"},
      {"https://github.com/OWNER/REPO", "owner/repo"},
      {"https://github.com/owner/repo.git.git", "owner/repo"},
      {"https://GitHub.com:443/owner/repo?tab=readme#top", "owner/repo"},
      {"https://github.com/owner/repo/tree/main", std::nullopt},
      {"https://github.com/owner", std::nullopt},
      {"https://github.com/owner/repo/.git", std::nullopt},
      {"http://github.com/owner/repo", std::nullopt},
      {"https://www.github.com/owner/repo", std::nullopt},
      {"https://gitlab.com/owner/repo", std::nullopt},
      {"git@github.com:owner/repo.git", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(repository_key(c.url), c.key) << c.url;
}

TEST(RepositoryKey, FindNodeWalksOnFromTheLastMatch) {
  auto node = [](std::string id, std::string repo) {
    RegistryNodeInfo n;
    n.id = std::move(id);
    n.repository = std::move(repo);
    return n;
  };
  // Node "a" lies on another host and has no key; "b" and "c" spell the same repository
  // differently and both reduce to "o/r".
  std::vector<RegistryNodeInfo> nodes = {node("a", "https://gitlab.com/o/r"), node("b", "https://github.com/o/r.git"),
                                         node("c", "https://github.com/O/R")};
  // The cursor goes from 0 to 2 at "b" and to 3 at "c"; the third call starts at the end and
  // returns null at once.
  std::size_t next = 0;
  const RegistryNodeInfo* first = find_node_by_repository(nodes, next, "o/r");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, "b");
  const RegistryNodeInfo* second = find_node_by_repository(nodes, next, "o/r");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->id, "c");
  EXPECT_EQ(find_node_by_repository(nodes, next, "o/r"), nullptr);
}

// Pins down what the readers tolerate: an absent optional field and unknown keys pass, while null,
// a repeated known key, an array in place of an object and trailing text fail.
TEST(RegistryRecords, ReadStrictly) {
  const std::string publisher = R"("publisher":{"id":"p","status":"PublisherStatusActive"})";
  auto node = json::read_text<RegistryNodeInfo>(R"({"id":"a","name":"A","repository":"r",)" + publisher + "}");
  ASSERT_TRUE(node.ok()) << node.error().chain();
  EXPECT_EQ(node->status, "");
  // A defaulted field may be left out, but an explicit null is not the same as absence and is
  // refused.
  EXPECT_FALSE(json::read_text<RegistryNodeInfo>(R"({"id":"a","name":"A","repository":"r","status":null,)" +
                                                 publisher + "}")
                   .ok());
  // "extra" is unknown to the record, so neither its null nor its repetition matters; the four
  // defaulted fields keep their initial values.
  auto version = json::read_text<RegistryVersion>(R"({"version":"1.0.0","status":"s","extra":null,"extra":1})");
  ASSERT_TRUE(version.ok()) << version.error().chain();
  EXPECT_FALSE(version->deprecated);
  EXPECT_TRUE(version->node_id.empty() && version->download_url.empty() && version->dependencies.empty());
  // In order: null for a boolean, null for a list, a repeated "version", the positional form, and
  // text after the closing brace.
  for (const char* bad : {R"({"version":"1","status":"s","deprecated":null})",
                          R"({"version":"1","status":"s","dependencies":null})",
                          R"({"version":"1","version":"2","status":"s"})", R"(["1","s"])",
                          R"({"version":"1","status":"s"} x)"}) {
    EXPECT_FALSE(json::read_text<RegistryVersion>(bad).ok()) << bad;
  }
  // A missing list is an error while an empty one is a valid answer, so "no results" can't be
  // confused with a reply of the wrong shape.
  EXPECT_FALSE(json::read_text<RegistrySearchResults>("{}").ok());
  EXPECT_TRUE(json::read_text<RegistrySearchResults>(R"({"nodes":[]})").ok());
  EXPECT_FALSE(json::read_text<RegistryNodeClasses>("{}").ok());
  EXPECT_TRUE(json::read_text<RegistryNodeClasses>(R"({"comfy_nodes":[]})").ok());
}

TEST(RegistryUrl, ComponentsAndPathsAreEscaped) {
  // The parser lower-cases the scheme and host, drops the default port and resolves dot segments:
  // /a/./b/../c%2Fd becomes /a/c%2Fd. The %2F stays encoded, so it doesn't split the last segment
  // in two.
  auto u = http::read_web_url("HTTPS://CDN.Example.com:443/a/./b/../c%2Fd");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(url_path(*u), "/a/c%2Fd");
  EXPECT_EQ(url_path(http::read_web_url("https://h.com").value()), "/");
  // Form encoding writes a space as "+" and encodes é as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(http::form_encode({{"search", "Foo Bar/é"}, {"limit", "25"}}), "search=Foo+Bar%2F%C3%A9&limit=25");
  // The dots stay because they are unreserved, but with both slashes encoded the ".." can't act as
  // a path segment.
  EXPECT_EQ(url_component("1.0.0/../x?y"), "1.0.0%2F..%2Fx%3Fy");
}

// The writer emits one compact object in a fixed key order; the reader also takes the keys in
// another order, an unknown key, and the positional array form.
TEST(RegistryPackRecord, ReadsBothFormsAndWritesCompact) {
  RegistryPack p{"foo", "Foo", "1.0.0", "https://cdn/x", {"numpy<2"}};
  EXPECT_EQ(serialize_registry_pack(p),
            R"({"id":"foo","name":"Foo","version":"1.0.0","url":"https://cdn/x","dependencies":["numpy<2"]})");
  EXPECT_EQ(parse_registry_pack(R"({"dependencies":["numpy<2"],"publisher":"x","url":"https://cdn/x",)"
                                R"("version":"1.0.0","name":"Foo","id":"foo"})")
                .value(),
            p);
  EXPECT_EQ(parse_registry_pack(R"(["foo","Foo","1.0.0","https://cdn/x",["numpy<2"]])").value(), p);
  // Unlike the registry's own version reply, a stored pack must list its dependencies, even when
  // there are none.
  EXPECT_FALSE(parse_registry_pack(R"({"id":"foo","name":"Foo","version":"1.0.0","url":"u"})").ok());
  EXPECT_FALSE(parse_registry_pack(serialize_registry_pack(p) + "x").ok());
}

// Builds pack folders by hand: an "installed" mark, the pack's code under nodes/<folder>, and a
// "python" directory that a test can leave out.
struct NodePackLayout : ::testing::Test, testing::StudioFixture {
  RuntimeSpec runtime{"comfy-1", "/opt/comfy", "/opt/comfy/venv/bin/python", "0.3", false};
  fs::path make(const std::string& folder, bool python = true) {
    fs::path dir = node_pack_runtime_dir(*studio, runtime) / folder;
    write_file(dir / "installed", "1");
    write_file(dir / "nodes" / folder / "__init__.py", "");
    if (python) fs::create_directories(dir / "python");
    return dir;
  }
};

// Starts with a folder that lacks only "python", so adding that directory is what turns the answer
// from no to yes.
TEST_F(NodePackLayout, StateTestNeedsEveryMark) {
  fs::path no_python = make("studio-registry-a-1", false);
  EXPECT_FALSE(node_pack_state(no_python, "studio-registry-a-1"));
  fs::create_directories(no_python / "python");
  EXPECT_TRUE(node_pack_state(no_python, "studio-registry-a-1"));

  fs::path speech = make("studio-tessarin-tts-1.0.0");
  fs::path kj = make("studio-comfyui-kjnodes-000000000000");
  // Both packs get the same mark with a trailing newline. The speech pack is refused until the
  // newline is gone, while the other accepts it, so the two comparisons must not be merged into
  // one.
  for (fs::path dir : {speech, kj}) write_file(dir / "deps-version", "verified-v3\n");
  EXPECT_FALSE(node_pack_state(speech, "studio-tessarin-tts-1.0.0"));
  EXPECT_TRUE(node_pack_state(kj, "studio-comfyui-kjnodes-000000000000"));
  write_file(speech / "deps-version", "verified-v3");
  EXPECT_TRUE(node_pack_state(speech, "studio-tessarin-tts-1.0.0"));
}

TEST_F(NodePackLayout, NamesFollowTheRuntimeIdentityAndRevision) {
  // Changing version and managed leaves the directory as it was, while changing the program moves
  // it; an upgrade in place therefore keeps finding the packs already installed.
  RuntimeSpec other = runtime;
  other.version = "9";
  other.managed = true;
  EXPECT_EQ(node_pack_runtime_dir(*studio, runtime), node_pack_runtime_dir(*studio, other));
  other.program = "/other/python";
  EXPECT_NE(node_pack_runtime_dir(*studio, runtime), node_pack_runtime_dir(*studio, other));
  EXPECT_EQ(runtime_scoped_name(*studio, runtime),
            "comfy-registry-" + node_pack_runtime_dir(*studio, runtime).filename().string());
  const auto& packs = pinned_node_packs();
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(pinned_pack_folder(packs[2]), "studio-tessarin-tts-1.0.0");
  // A 40-digit revision is cut to its first 12 digits in the folder name, whereas a pinned version
  // such as 1.0.0 appears whole.
  PinnedNodePack gh{"x", "X", "0123456789abcdef0123456789abcdef01234567", "", {}, "o/X", 1};
  EXPECT_EQ(pinned_pack_folder(gh), "studio-x-0123456789ab");
  // Compares the exact text, so key order and the absence of spaces are part of what is checked.
  EXPECT_EQ(runtime_identity_json(runtime).value(),
            R"({"id":"comfy-1","root":"/opt/comfy","program":"/opt/comfy/venv/bin/python","version":"0.3","managed":false})");
}

}  // namespace
}  // namespace tessarix::studio
