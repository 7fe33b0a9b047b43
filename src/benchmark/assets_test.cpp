/*
 * Runs the asset cache against a fake platform on loopback and real files in temporary folders.
 * The first test checks the pure naming functions; the PrepareAssets tests go through the whole
 * command, mostly by way of Rig, and judge it by the returned JSON, the files left in the case
 * folder and the requests the platform saw. The last test covers the file digest alone.
 */
#include "src/benchmark/assets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/util/sha256.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/counting_listener.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::benchmark {
namespace {

namespace fs = std::filesystem;
using fakes::FakePlatform;
using testkit::Reply;
using testkit::TempDir;

TEST(AssetNames, CaseFoldersAndFileNames) {
  // The three bytes E4 B8 AD are one character and give one "_".
  EXPECT_EQ(case_folder_name("a b/c.d_e\xE4\xB8\xAD-9"), "a_b_c_d_e_-9");
  EXPECT_EQ(case_folder_name(""), "default");
  // Spaces are replaced, not trimmed.
  EXPECT_EQ(case_folder_name(" x "), "_x_");
  EXPECT_EQ(case_cache_dir("/l", "c1"), fs::path("/l/benchmarks/c1/assets"));

  struct Case {
    std::size_t number;
    const char* url;
    const char* want;
  };
  // Default extension "png" is expected where the address has none, where it is too long
  // ("toolong7" has eight characters), holds a hyphen, or follows a leading dot. Of "b.tar.gz" the
  // last part counts, trailing slashes are ignored, and a backslash separates like a slash.
  const Case cases[] = {
      {3, "https://h/a/Photo.JPG?sig=1.x", "img_03.jpg"},
      {100, "https://h/a/b.png", "img_100.png"},
      {1, "https://h/a/noext", "img_01.png"},
      {1, "https://h/a/x.toolong7", "img_01.png"},
      {1, "https://h/a/x.we-b", "img_01.png"},
      {1, "https://h/a/.hidden", "img_01.png"},
      {1, "https://h/a/b.tar.gz", "img_01.gz"},
      {1, "https://h/a/b.webp//", "img_01.webp"},
      {1, "https://h/a\\c.bmp", "img_01.bmp"},
      {1, "https://h/a/..", "img_01.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_file_name("img", c.number, c.url, "png"), c.want) << c.url;
}

// One temporary folder and one platform per test. `local` is initialised from `t`, so it must be
// declared after it.
struct Rig {
  TempDir t;
  FakePlatform platform;
  fs::path local = t / "local";
  std::string url(const std::string& name) { return platform.base_url() + FakePlatform::kFilesPrefix + name; }
  // Passes the platform's own loopback origin, which is what lets its plain http links through.
  Result<json::OrderedValue> prepare(const std::string& code, const json::Value& assets) {
    return benchmark_prepare_assets(local, code, assets, platform.base_url());
  }
  fs::path dir(const std::string& code) { return case_cache_dir(local, code); }
  // Counts requests by path, so links that differ in the query add up.
  std::size_t downloads(const std::string& name) {
    return platform.server().requests_to(std::string(FakePlatform::kFilesPrefix) + name).size();
  }
};

TEST(PrepareAssets, DownloadsOnceThenReusesWhatIsStillValid) {
  Rig r;
  r.platform.add_file("a.PNG", "image a");
  r.platform.add_file("b.mp4", "video b");
  r.platform.add_file("c", "audio c");
  // Of the four images, the null and the empty address are skipped but keep their numbers; the
  // first has a query and the last has spaces around it. The digests here are replaced before use.
  json::Value assets = {{"ref_images", {r.url("a.PNG") + "?x=1", nullptr, {{"url", ""}}, "  " + r.url("a.PNG") + " "}},
                        {"ref_videos", {{{"url", r.url("b.mp4")}, {"sha256", util::to_hex(util::Sha256().finish())}}}},
                        {"ref_audios", {{{"url", r.url("c")}, {"sha256", " " + std::string(64, 'x') + " "}}}}};
  // Give the real digests, the video's in upper case.
  std::string vid = util::sha256_hex("video b"), aud = util::sha256_hex("audio c");
  // The upper-case digest shows that letter case does not matter in the comparison.
  for (auto& ch : vid) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  assets["ref_videos"][0]["sha256"] = vid;
  assets["ref_audios"][0]["sha256"] = aud;

  auto first = r.prepare("case 1", assets);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  fs::path dir = r.dir("case 1");
  // Numbers 1 and 4, with the extension lowered from "PNG".
  EXPECT_EQ((*first)["ref_images"], json::Value::array({(dir / "img_01.png").string(), (dir / "img_04.png").string()}));
  EXPECT_EQ((*first)["ref_videos"], json::Value::array({(dir / "vid_01.mp4").string()}));
  EXPECT_EQ((*first)["ref_audios"], json::Value::array({(dir / "aud_01.wav").string()}));
  // Two images, one video and one audio file.
  EXPECT_EQ((*first)["downloaded_count"], 4);
  EXPECT_EQ((*first)["cached_count"], 0);
  EXPECT_EQ(testkit::read_file(dir / "vid_01.mp4"), "video b");
  // Lookups by key would not notice a changed order, so the keys are collected and compared as a
  // sequence.
  std::vector<std::string> keys;
  for (auto it = first->begin(); it != first->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ref_images", "ref_videos", "ref_audios", "downloaded_count", "cached_count"}));

  auto again = r.prepare("case 1", assets);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["downloaded_count"], 0);
  EXPECT_EQ((*again)["cached_count"], 4);
  // Both requests come from the first run, where entries 1 and 4 name the same file; the second
  // run added none.
  EXPECT_EQ(r.downloads("a.PNG"), 2u);

  // An emptied file, and one changed behind the case's digest, come again.
  testkit::write_file(dir / "img_01.png", "");
  // The address still matches and the file is not empty, so the digest alone gives this change
  // away. The image has no digest and is caught by its size of zero.
  testkit::write_file(dir / "vid_01.mp4", "tampered");
  auto mended = r.prepare("case 1", assets);
  ASSERT_TRUE(mended.ok());
  // The emptied image and the changed video; the other two are still served from the cache.
  EXPECT_EQ((*mended)["downloaded_count"], 2);
  EXPECT_EQ(testkit::read_file(dir / "vid_01.mp4"), "video b");
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".part") << e.path();
}

// Both links are first in their list and end in "png", so they share the name img_01.png. Without
// a digest, the recorded address is all that tells them apart.
TEST(PrepareAssets, AnotherAddressIsNeverServedTheOldFile) {
  Rig r;
  r.platform.add_file("one.png", "first");
  r.platform.add_file("two.png", "second");
  ASSERT_TRUE(r.prepare("c", {{"ref_images", {r.url("one.png")}}}).ok());
  auto other = r.prepare("c", {{"ref_images", {r.url("two.png")}}});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)["downloaded_count"], 1);
  EXPECT_EQ(testkit::read_file(r.dir("c") / "img_01.png"), "second");
}

TEST(PrepareAssets, FailuresEndTheListAndKeepWhatCameBefore) {
  Rig r;
  r.platform.add_file("a.png", "image");
  r.platform.add_file("v.mp4", "video");
  // The number 1 is no usable entry but is counted, so the failing link is reported as vid #2. The
  // images come before the videos, which is why img_01.png is already in place.
  auto missing = r.prepare("c", {{"ref_images", {r.url("a.png")}}, {"ref_videos", {1, r.url("nope.mp4")}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "下载评估素材失败（vid #2）：HTTP 404 Not Found");
  EXPECT_TRUE(fs::exists(r.dir("c") / "img_01.png"));

  auto mismatch = r.prepare("c", {{"ref_videos", {{{"url", r.url("v.mp4")}, {"sha256", util::sha256_hex("other")}}}}});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(), "评估素材校验失败（vid #1）：SHA-256 不一致");
  // The search also covers the part file and the source file, since both names contain "vid_01".
  for (const auto& e : fs::directory_iterator(r.dir("c")))
    EXPECT_EQ(e.path().filename().string().find("vid_01"), std::string::npos) << e.path();

  auto plain = r.prepare("c", {{"ref_audios", {"http://media.example/a.wav"}}});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text(), "下载评估素材失败（aud #1）：只允许 HTTPS 下载地址");

  // Announces 100 bytes, sends three and closes, so the body begins but does not finish.
  Reply cut_reply = Reply::text(200, "cut");
  cut_reply.content_length = 100;
  cut_reply.close = true;
  r.platform.fail_next("/files/a.png", cut_reply);
  // Otherwise the image kept from the first call would be reused and no request would meet the
  // prepared reply.
  fs::remove(r.dir("c") / "img_01.png");
  auto cut = r.prepare("c", {{"ref_images", {r.url("a.png")}}});
  ASSERT_FALSE(cut.ok());
  // "读取" instead of "下载" shows that the failure was seen as one in the middle of the body.
  EXPECT_EQ(cut.error().text().rfind("读取评估素材失败（img #1）：", 0), 0u) << cut.error().text();
}

// Links are the platform's word: only public addresses, and loopback ones
// only from a platform the owner put on loopback himself.
TEST(PrepareAssets, LinksReachNoPrivateOrLoopbackAddressOfAPublicPlatform) {
  Rig r;
  r.platform.add_file("secret.png", "internal");
  // Listens on a second loopback address and counts connections, so an attempt shows even if no
  // request follows.
  testkit::CountingListener inside("127.0.0.2");
  ASSERT_NE(inside.port(), 0);
  const std::string loopback = r.url("secret.png");
  // A private address, a loopback one, the same one written as IPv4-mapped IPv6, and the fake
  // platform's own link. They are https or loopback, so they pass the scheme check and the address
  // rule has to refuse them.
  for (const std::string& link :
       {std::string("https://10.255.255.1/a.png"), "http://127.0.0.2:" + std::to_string(inside.port()) + "/a.png",
        "https://[::ffff:127.0.0.2]:" + std::to_string(inside.port()) + "/a.png", loopback}) {
    // A public origin, so loopback is not allowed for the links.
    auto out = benchmark_prepare_assets(r.local, "c", {{"ref_images", {link}}}, "https://compute.example");
    ASSERT_FALSE(out.ok()) << link;
    EXPECT_EQ(out.error().text().rfind("下载评估素材失败（img #1）：素材地址不在允许的公网范围", 0), 0u)
        << link << ": " << out.error().text();
  }
  // No connection at all: the refusal comes before connecting, not after a reply.
  EXPECT_EQ(inside.connections(), 0u);
  EXPECT_EQ(r.downloads("secret.png"), 0u);
  EXPECT_FALSE(fs::exists(r.dir("c") / "img_01.png"));

  // The same link from a loopback platform is fetched.
  auto local = r.prepare("c", {{"ref_images", {loopback}}});
  ASSERT_TRUE(local.ok()) << local.error().chain();
  EXPECT_EQ(r.downloads("secret.png"), 1u);
}

TEST(PrepareAssets, NoListsStillMakeTheFolder) {
  Rig r;
  // Null, a string, an object without lists, and a list that is no array all count as nothing to
  // download.
  for (const json::Value& assets : {json::Value(nullptr), json::Value("x"), json::Value::object(), json::Value{{"ref_images", "no"}}}) {
    auto out = r.prepare("", assets);
    ASSERT_TRUE(out.ok());
    // Comparing the whole text also fixes the key order and the empty arrays.
    EXPECT_EQ(out->dump(), R"({"ref_images":[],"ref_videos":[],"ref_audios":[],"downloaded_count":0,"cached_count":0})");
  }
  EXPECT_TRUE(fs::is_directory(r.dir("")));
  EXPECT_EQ(r.dir("").parent_path().filename(), "default");
}

TEST(PrepareAssets, AFolderThatCannotBeMadeIsReported) {
  testkit::run_also_unprivileged([] {
    TempDir t;
    // The obstacle is a regular file and not a permission, so it stops a privileged user as well.
    testkit::write_file(t / "local" / "benchmarks", "a file where the folder goes");
    auto out = benchmark_prepare_assets(t / "local", "c", json::Value::object(), "https://compute.example");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text().rfind("创建素材缓存目录失败：", 0), 0u);
  });
}

TEST(FileDigest, HashesAndReportsWhatItCannotRead) {
  TempDir t;
  testkit::write_file(t / "f", "abc");
  auto d = file_sha256_and_size(t / "f");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->hex, util::sha256_hex("abc"));
  EXPECT_EQ(d->size, 3u);
  // A missing file gets the general message, without the bracketed reason expected below.
  EXPECT_EQ(file_sha256_and_size(t / "none").error().text().rfind("读取文件失败：", 0), 0u);
  // A folder or a device is no file: refused before anything is read.
  for (const fs::path& other : {t.path(), fs::path("/dev/zero")})
    EXPECT_EQ(file_sha256_and_size(other).error().text().rfind("读取文件失败（不是普通文件）：", 0), 0u) << other;
}

}  // namespace
}  // namespace tessarix::benchmark
