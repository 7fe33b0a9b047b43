/*
 * Drives resolve_publisher_file over HTTP against fake hubs and checks the pinned address, digest
 * and size, the choice between hub and mirror, and the error for each kind of bad reply. The first
 * three tests take their servers and client from one fixture; the last serves hand-written JSON
 * from a plain server. The tests reach the code through the shared endpoint override, so it has to
 * be set before a resolve call and cleared before the next test.
 */
#include <gtest/gtest.h>

#include "core/util/sha256.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/install/publisher_file.h"
#include "tests/fakes/fake_model_hubs.h"
#include "tests/testkit/fake_http_server.h"

namespace tessarix::studio {
namespace {

using fakes::FakeModelHub;
using testkit::FakeHttpServer;
using testkit::Reply;

// The servers are members and so already run when the constructor body asks for their addresses.
struct Hubs {
  FakeModelHub hub{FakeModelHub::Flavor::hugging_face};
  FakeModelHub mirror{FakeModelHub::Flavor::hugging_face};
  FakeModelHub scope{FakeModelHub::Flavor::model_scope};
  http::Client client = *build_model_download_client(2, 1);
  Hubs() {
    DownloadEndpoints e;
    e.hugging_face_origin = hub.base_url();
    e.hugging_face_mirror = mirror.base_url();
    e.model_scope_origin = scope.base_url();
    // The file hosts are listed beside the hubs because a pinned address leads on to them when the
    // bytes are fetched.
    e.extra_model_origins = {hub.base_url(), hub.file_host_url(), mirror.base_url(), mirror.file_host_url(),
                             scope.base_url()};
    set_download_endpoints_override(e);
  }
  // Clearing in the destructor also covers a test that a failed ASSERT leaves early.
  ~Hubs() { set_download_endpoints_override(std::nullopt); }
};

Source hf_source(std::vector<std::string> path = {"unet", "m.safetensors"}, std::string revision = "main") {
  return {ModelProvider::hugging_face, "Qwen", "Q", std::move(revision), std::move(path)};
}

TEST(PublisherFile, HuggingFacePinsTheCommitTheBranchNames) {
  Hubs h;
  const std::string bytes(5000, 'a');
  // An older commit on the same branch makes the test tell the branch's newest commit from merely
  // the first one.
  h.hub.commit("Qwen/Q", "main", {{"unet/m.safetensors", {.bytes = "old"}}});
  const std::string c2 = h.hub.commit("Qwen/Q", "main", {{"unet/m.safetensors", {.bytes = bytes}}});

  auto got = resolve_publisher_file(h.client, hf_source());
  ASSERT_TRUE(got.ok()) << got.error().chain();
  // The address must hold the commit id where the request said "main"; otherwise a later push
  // would change what it serves.
  EXPECT_EQ(got->url, h.hub.base_url() + "/Qwen/Q/resolve/" + c2 + "/unet/m.safetensors");
  EXPECT_EQ(got->sha256, util::sha256_hex(bytes));
  EXPECT_EQ(got->size, bytes.size());
  EXPECT_EQ(h.mirror.listings(), 0u);

  // The pinned address reaches the bytes through the hub's file host.
  auto body = h.client.get(got->url);
  ASSERT_TRUE(body.ok()) << body.error().chain();
  EXPECT_EQ(body->body, bytes);

  // A digest listed in upper case is pinned in lower case; a file kept out
  // of large-file storage has no digest to verify.
  h.hub.commit("Qwen/Q", "main",
               {{"unet/m.safetensors", {.bytes = bytes, .listed_sha256 = "ABCDEF" + std::string(58, '0')}},
                {"small.safetensors", {.bytes = "x", .lfs = false}}});
  // Six letters and 58 zeros make the required 64 digits. The digest does not fit the bytes, which
  // goes unnoticed because resolving reads the listing and not the file.
  EXPECT_EQ(resolve_publisher_file(h.client, hf_source())->sha256, "abcdef" + std::string(58, '0'));
  auto small = resolve_publisher_file(h.client, hf_source({"small.safetensors"}));
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().text(), kTextNoPublisherDigest);
  // The folder differs from the listed one only by its capital letter, which is enough for no
  // match.
  auto gone = resolve_publisher_file(h.client, hf_source({"Unet", "m.safetensors"}));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), kTextFileNotListed);
}

TEST(PublisherFile, TheMirrorStandsInOnlyWhenTheHubCannotBeReached) {
  Hubs h;
  const std::string real(100, 'r');
  const std::string c = h.hub.commit("Qwen/Q", "main", {{"unet/m.safetensors", {.bytes = real}}});
  // A mirror whose answer differs (stale or forged) is never pinned while the
  // hub answers, nor when the hub says no.
  h.mirror.commit("Qwen/Q", "main", {{"unet/m.safetensors", {.bytes = "forged"}}});
  // Digests tell the two servers apart: they list the same path with different bytes, so the hash
  // shows whose answer was pinned.
  EXPECT_EQ(resolve_publisher_file(h.client, hf_source())->sha256, util::sha256_hex(real));
  auto missing = resolve_publisher_file(h.client, {ModelProvider::hugging_face, "Qwen", "none", "main", {"m.safetensors"}});
  ASSERT_FALSE(missing.ok());
  // The 404 counts as the hub's answer; the listing count below confirms that the mirror was not
  // asked about it.
  EXPECT_EQ(http_status_of(missing.error()), 404);
  EXPECT_EQ(h.mirror.listings(), 0u);

  // A hub in trouble at its gateway: the mirror's answer, on the hub's host.
  h.hub.set_listing_fault(503);
  auto via_mirror = resolve_publisher_file(h.client, hf_source());
  ASSERT_TRUE(via_mirror.ok()) << via_mirror.error().chain();
  EXPECT_EQ(via_mirror->sha256, util::sha256_hex("forged"));
  // Digest and commit come from the mirror's listing here, yet the address is built on the hub's
  // origin.
  EXPECT_TRUE(via_mirror->url.starts_with(h.hub.base_url() + "/Qwen/Q/resolve/")) << via_mirror->url;
  EXPECT_EQ(h.mirror.listings(), 1u);

  // Both failing: the hub's failure is reported.
  h.mirror.set_listing_fault(500);
  auto both = resolve_publisher_file(h.client, hf_source());
  ASSERT_FALSE(both.ok());
  // The two faults differ, 503 and 500, so the status shows which failure was passed on.
  EXPECT_EQ(http_status_of(both.error()), 503);

  // A stopped server gives a failed send instead of a status, the other way for a hub to count as
  // unreachable. The mirror's fault is cleared so that it can answer again.
  h.hub.stop();
  h.mirror.set_listing_fault(0);
  auto down = resolve_publisher_file(h.client, hf_source());
  ASSERT_TRUE(down.ok()) << down.error().chain();
  EXPECT_EQ(down->sha256, util::sha256_hex("forged"));
  (void)c;
}

TEST(PublisherFile, ModelScopeListsRecursivelyAndPinsTheFileRevision) {
  Hubs h;
  const std::string bytes(3000, 'm');
  const std::string c = h.scope.commit("Wan-AI/W", "master", {{"dir/x.safetensors", {.bytes = bytes}}});
  const Source s{ModelProvider::model_scope, "Wan-AI", "W", "master", {"dir", "x.safetensors"}};
  auto got = resolve_publisher_file(h.client, s);
  ASSERT_TRUE(got.ok()) << got.error().chain();
  // ModelScope takes the file as one query value, so the slash in dir/x.safetensors has to arrive
  // as %2F.
  EXPECT_EQ(got->url, h.scope.base_url() + "/api/v1/models/Wan-AI/W/repo?Revision=" + c +
                          "&FilePath=dir%2Fx.safetensors");
  EXPECT_EQ(got->sha256, util::sha256_hex(bytes));
  auto listing = h.scope.http().requests_to("/api/v1/models/Wan-AI/W/repo/files");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].query, "Revision=master&Recursive=true");
  EXPECT_EQ(h.client.get(got->url)->body, bytes);

  // The listing holds dir/x.safetensors. The bare file name must not match it, since paths are
  // compared whole.
  auto other = resolve_publisher_file(h.client, {ModelProvider::model_scope, "Wan-AI", "W", "master", {"x.safetensors"}});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), kTextFileNotListed);
}

TEST(PublisherFile, RepliesWithoutAllThreeFactsAreRefused) {
  FakeHttpServer hub;
  DownloadEndpoints e;
  e.hugging_face_origin = hub.base_url();
  // Nothing is expected to come from this address. Each case gets an answer from the hub, and even
  // the oversized one does not count as unreachable, so the mirror is not consulted.
  e.hugging_face_mirror = "http://127.0.0.1:1";
  set_download_endpoints_override(e);
  http::Client client = *build_model_download_client(2, 1);
  // The commit is in upper case on purpose: unlike the digest it is pinned as listed, and the
  // address check below relies on that.
  const std::string commit(40, 'A'), digest(64, 'b');
  // The number 1 and the entry with a numeric name stand before the real one, so replies built
  // here also check that odd elements are skipped.
  auto reply = [&](std::string sha, std::string lfs, std::string file = "m.safetensors") {
    return R"({"sha":")" + sha + R"(","siblings":[1,{"rfilename":7},{"rfilename":")" + file + R"(","lfs":)" + lfs +
           "}]}";
  };
  // The size is pasted in as raw JSON, which lets a case pass -5, 5.5 or a quoted "5".
  auto lfs = [&](std::string sha, std::string size) { return R"({"sha256":")" + sha + R"(","size":)" + size + "}"; };
  struct Case {
    std::string name, body, error;
  };
  // Cases with two faults fix the order of the checks: a bad digest with size 0 reports the
  // digest. The sizes 549755813888 and 549755813889 sit on either side of the limit. In the last
  // case the padding alone fills 8 MiB, so the cut falls inside its string and the commit after it
  // is never read.
  const std::vector<Case> cases = {
      {"good", reply(commit, lfs(digest, "549755813888")), ""},
      {"short commit", reply("abc1234", lfs(digest, "5")), kTextNoPinnedCommit},
      {"commit not hex", reply(std::string(40, 'g'), lfs(digest, "5")), kTextNoPinnedCommit},
      {"digest 63", reply(commit, lfs(std::string(63, 'b'), "5")), kTextNoPublisherDigest},
      {"digest 65", reply(commit, lfs(std::string(65, 'b'), "5")), kTextNoPublisherDigest},
      {"digest and size wrong", reply(commit, lfs("x", "0")), kTextNoPublisherDigest},
      {"size 0", reply(commit, lfs(digest, "0")), kTextNoPublisherSize},
      {"size over 512 GiB", reply(commit, lfs(digest, "549755813889")), kTextNoPublisherSize},
      {"size negative", reply(commit, lfs(digest, "-5")), kTextNoPublisherSize},
      {"size fraction", reply(commit, lfs(digest, "5.5")), kTextNoPublisherSize},
      {"size text", reply(commit, lfs(digest, "\"5\"")), kTextNoPublisherSize},
      {"other case", reply(commit, lfs(digest, "5"), "M.safetensors"), kTextFileNotListed},
      {"no siblings", R"({"sha":")" + commit + R"("})", kTextFileNotListed},
      {"not json", "<html>", "?"},
      {"trailing", reply(commit, lfs(digest, "5")) + " x", "?"},
      {"over 8 MiB", R"({"pad":")" + std::string(8u << 20, 'p') + R"(","sha":")" + commit + "\"}", "?"},
  };
  // The same route is set anew for each case, so the cases differ in nothing but the body.
  for (const Case& c : cases) {
    hub.route("GET", "/api/models/Q/R/revision/main", Reply::json(200, c.body));
    auto got = resolve_publisher_file(client, {ModelProvider::hugging_face, "Q", "R", "main", {"m.safetensors"}});
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().chain();
      EXPECT_EQ(got->url, hub.base_url() + "/Q/R/resolve/" + commit + "/m.safetensors") << c.name;
      EXPECT_EQ(got->size, 549755813888u);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // "?": the JSON reader's own error, which names the place.
      if (c.error == "?") {
        // Parser messages vary with the input, so only the part giving the position is compared.
        EXPECT_NE(got.error().text().find(" at line "), std::string::npos) << c.name << ": " << got.error().text();
      } else {
        EXPECT_EQ(got.error().text(), c.error) << c.name;
      }
    }
  }
  EXPECT_EQ(hub.requests()[0].query, "blobs=true");
  set_download_endpoints_override(std::nullopt);
}

}  // namespace
}  // namespace tessarix::studio
