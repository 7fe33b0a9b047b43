/*
 * Tests the embedded asset look-up, the request fallbacks, the policy merge and the hash index on
 * small tables built in memory. Fixture compresses a few files, runs phf_generate over their paths
 * and lays the entries out in slot order, so the code under test reads a table made by the same
 * hashing as a real one. Most tests then go through EmbeddedAssets, while the last two call the
 * policy and index functions directly.
 */
#include "platform/desktop/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/desktop/asset_hash.h"

namespace tessarix::platform::desktop {
namespace {

std::string compress(const std::string& in) {
  // n goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t n = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(n, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// A table built the way the generator builds one, from a few files.
struct Fixture {
  // paths and blobs are filled in step, so one index names a file in both. Both must be complete
  // before the entries are made, because the entries keep raw pointers into these strings and a
  // growing vector could move them.
  explicit Fixture(std::map<std::string, std::string> files, std::set<std::string> corrupt = {}) {
    for (auto& [path, body] : files) {
      paths.push_back(path);
      blobs.push_back(corrupt.count(path) ? std::string("\x01\x02\x03", 3) : compress(body));
    }
    std::vector<std::string_view> keys(paths.begin(), paths.end());
    // The dereference relies on the paths being distinct, which map keys are.
    idx = *phf_generate(keys);
    // Walking idx.map goes through the slots in order, and the value, despite its name, is the
    // index of the key that belongs there. If map is {2, 0, 1}, entries starts with paths[2].
    for (size_t slot : idx.map)
      entries.push_back({paths[slot].c_str(), reinterpret_cast<const unsigned char*>(blobs[slot].data()),
                         blobs[slot].size()});
    global = {{HashKind::kScript, "'sha256-AAA='"}};
    page_hashes = {{HashKind::kStyle, "'sha256-BBB='"}};
    pages = {{"/index.html", page_hashes.data(), page_hashes.size()}};
    // One page means one slot, and a remainder by 1 is 0, so any pair would do. Other paths land
    // on this slot too and are told apart by their name.
    page_disps = {{0, 0}};
    table = {idx.key, idx.disps.data(), idx.disps.size(), entries.data(), entries.size(), global.data(),
             global.size(), page_disps.data(), page_disps.size(), pages.data(), pages.size()};
  }
  std::vector<std::string> paths, blobs;
  PhfIndex idx;
  std::vector<EmbeddedAsset> entries;
  std::vector<CspHash> global, page_hashes;
  std::vector<PageHashes> pages;
  std::vector<std::pair<uint32_t, uint32_t>> page_disps;
  // The table points into the vectors above, so it is valid only while the fixture lives and they
  // stay unchanged.
  EmbeddedAssetTable table{};
};

// "/broken.js" compresses normally like the rest; it is damaged only in a fixture that lists it as
// corrupt.
const std::map<std::string, std::string> kFiles = {
    {"/index.html", "<html>index</html>"},
    {"/assets/index-abc.js", "console.log(1)"},
    {"/templates/img-celadon-vase.jpg", "JPEG"},
    {"/about.html", "<html>about</html>"},
    {"/docs/index.html", "<html>docs</html>"},
    {"/broken.js", "x"},
};

TEST(EmbeddedAssets, LooksUpEveryEntryExactly) {
  Fixture f(kFiles);
  EmbeddedAssets assets(f.table);
  for (const auto& [path, body] : kFiles) EXPECT_EQ(assets.get(path), body) << path;
  // These names are not in the table but still hash to some slot, so they check the path
  // comparison behind the hash.
  EXPECT_FALSE(assets.get("/INDEX.html"));
  EXPECT_FALSE(assets.get("/templates/img-celadon-vase"));
  EXPECT_EQ(assets.iter().size(), kFiles.size());
}

TEST(EmbeddedAssets, UndecodableStreamCountsAsAbsent) {
  Fixture f(kFiles, {"/broken.js"});
  EmbeddedAssets assets(f.table);
  EXPECT_FALSE(assets.get("/broken.js"));
  // The request falls through to the page.
  auto r = resolve_asset(assets, "/broken.js", "default-src 'self'", "");
  ASSERT_TRUE(r);
  // None of broken.js.html and broken.js/index.html exists either, which leaves the last
  // candidate.
  EXPECT_EQ(r->path, "/index.html");
}

TEST(ResolveAsset, FallsBackInOrder) {
  Fixture f(kFiles);
  EmbeddedAssets assets(f.table);
  // The cases cover each step of the fallback. "/about" is found by adding .html and "/docs/" by
  // adding index.html, while the image without its extension and "/Index.html" end at the front
  // page because no other extension is tried and case counts.
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/templates/img-celadon-vase.jpg", "/templates/img-celadon-vase.jpg"},
      {"/templates/img-celadon-vase", "/index.html"},
      {"/about", "/about.html"},
      {"/docs/", "/docs/index.html"},
      {"/studio/jobs", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/%61bout", "/about.html"},
      {"/Index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    auto r = resolve_asset(assets, c.request, "default-src 'self'", "");
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.served) << c.request;
  }
}

TEST(ResolveAsset, PagesCarryThePolicyWithTheirHashes) {
  Fixture f(kFiles);
  EmbeddedAssets assets(f.table);
  auto page = resolve_asset(assets, "/", "default-src 'self'; style-src 'self'", "n1");
  ASSERT_TRUE(page && page->csp);
  // style-src is extended where it stands. script-src is missing, so it starts as a copy of
  // default-src and goes to the end, although it is handled first.
  EXPECT_EQ(*page->csp,
            "default-src 'self'; style-src 'self' 'sha256-BBB=' 'nonce-n1'; script-src 'self' 'sha256-AAA=' "
            "'nonce-n1'");
  EXPECT_EQ(page->mime, "text/html");
  auto script = resolve_asset(assets, "/assets/index-abc.js", "default-src 'self'", "n1");
  EXPECT_FALSE(script->csp);
  EXPECT_EQ(script->mime, "text/javascript");
  // A page outside the per-page map gets the global hashes only.
  auto about = resolve_asset(assets, "/about.html", "default-src 'self'", "");
  EXPECT_EQ(*about->csp, "default-src 'self'; script-src 'self' 'sha256-AAA='");
}

TEST(CspWithSources, KeepsUnsafeInlineWorking) {
  // A nonce in style-src would make the browser ignore 'unsafe-inline'.
  std::string csp = csp_with_sources("style-src 'self' 'unsafe-inline'", {}, "n");
  // With no hashes and no nonce to add, style-src comes out unchanged. There is no default-src to
  // copy, so script-src holds the nonce alone, without a leading space.
  EXPECT_EQ(csp, "style-src 'self' 'unsafe-inline'; script-src 'nonce-n'");
}

TEST(PhfGenerate, PlacesEveryKeyInItsOwnSlot) {
  std::vector<std::string> owned;
  for (int i = 0; i < 200; ++i) owned.push_back("/file-" + std::to_string(i));
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  auto idx = phf_generate(keys);
  ASSERT_TRUE(idx);
  // Buckets hold five keys on average, rounded up: (200 + 4) / 5 is 40 in whole numbers.
  EXPECT_EQ(idx->disps.size(), 40u);
  for (size_t k = 0; k < keys.size(); ++k) {
    auto slot = phf_slot(phf_hash(keys[k], idx->key), idx->disps.data(), idx->disps.size(), keys.size());
    // Each slot maps back to one key, so a match for all 200 keys also proves that no two share a
    // slot.
    EXPECT_EQ(idx->map[slot], k);
  }
}

}  // namespace
}  // namespace tessarix::platform::desktop
