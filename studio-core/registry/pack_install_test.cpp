/*
 * Exercises pack installation end to end against loopback fakes for the registry, archive host,
 * GitHub and Python index. PackInstallTest points the endpoint overrides at the fake and offers
 * one registry pack, which tests alter in place before installing it; PinnedInstallTest adds a
 * pinned table built from its own archives. Besides the returned value, the tests look at the
 * folders left on disk, the store record and the requests the fake received. A bundle path that
 * does not exist, `none.zip`, forces the download route.
 */
#include "studio-core/registry/pack_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "studio-core/registry/pack_python.h"
#include "studio-core/registry/registry_api.h"
#include "studio-core/registry/registry_lookup.h"
#include "studio-core/testing/comfy_studio.h"
#include "tests/fakes/fake_registry.h"

namespace tessarix::studio {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using fakes::FakeRegistry;
using fakes::FakeRegistryVersion;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// Sorted, since directory order is unspecified. A folder that cannot be opened gives an empty
// list, so expect_no_staging also passes when the runtime folder was never created.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool has_pip(const fs::path& python) {
  platform::ProcessOptions o;
  o.program = python;
  o.args = {"-m", "pip", "--version"};
  auto run = platform::run_process(o);
  return run.ok() && run->status && run->status->success();
}

// The third case shows that the prefix match is case-sensitive, the second that blanks around an
// element are dropped.
TEST(GoogHash, TakesTheMd5Element) {
  EXPECT_EQ(goog_hash_md5("crc32c=AAAAAA==, md5=abc=="), "abc==");
  EXPECT_EQ(goog_hash_md5(" md5=x ,crc32c=y"), "x");
  EXPECT_EQ(goog_hash_md5("crc32c=AAAAAA==, MD5=abc=="), std::nullopt);
  EXPECT_EQ(goog_hash_md5(""), std::nullopt);
}

// A studio on the fake ComfyUI whose registry, archive host, GitHub and
// Python index are one loopback fake. "comfyui-foo" 1.0.0 provides FooNode
// and needs the wheel "tinydep".
struct PackInstallTest : ::testing::Test, testing::ComfyStudio {
  FakeRegistry reg;
  // Left at its defaults, with no probe, no shutdown flag and the latest possible deadline, so it
  // never asks for a stop.
  NodeInstallStop stop;
  fs::path runtime_dir;

  PackInstallTest() {
    RegistryEndpoints e;
    // All four origins lead to the one fake, so its request log covers registry lookups and
    // archive downloads alike.
    e.api_origin = e.download_origin = e.github_raw_origin = e.github_archive_origin = reg.base_url();
    e.python_index = reg.base_url() + "/simple";
    set_registry_endpoints_override(e);
    auto& foo = reg.add_pack("comfyui-foo", "Foo", "https://github.com/owner/comfyui-foo");
    FakeRegistryVersion v;
    v.version = "1.0.0";
    v.archive = fakes::fake_pack_zip("ComfyUI-Foo", {"FooNode"});
    v.node_classes = {"FooNode"};
    foo.versions.push_back(v);
    reg.add_wheel("tinydep", "1.0", fakes::fake_wheel("tinydep", "1.0", "tinydep", "VALUE = 7\n"));
    runtime_dir = node_pack_runtime_dir(*studio, runtime);
  }
  ~PackInstallTest() override {
    // The overrides live outside the fixture and would carry over into the next test. The pinned
    // table and the speech probe are cleared here too, though only the pinned tests set them.
    set_registry_endpoints_override(std::nullopt);
    set_pinned_node_packs_override(std::nullopt);
    set_tts_probe_override(std::nullopt);
  }

  // A reference into the fake's own data: changing it changes what the next request is served.
  FakeRegistryVersion& foo() { return reg.pack("comfyui-foo").versions[0]; }
  // Copies the dependencies at the time of the call, so a test that changes them must do so before
  // calling this.
  RegistryPack foo_pack() {
    return RegistryPack{"comfyui-foo", "Foo", "1.0.0", reg.archive_url("comfyui-foo", "1.0.0"), foo().dependencies};
  }
  NodePackEntry foo_entry() {
    NodePackEntry e;
    e.id = "comfyui-foo";
    e.name = "Foo";
    e.classes = {"FooNode"};
    e.status = "missing";
    return e;
  }
  // The name is spelled out and not taken from registry_pack_folder, so a change to the folder
  // scheme makes these tests fail.
  fs::path foo_dir() { return runtime_dir / "studio-registry-comfyui-foo-1.0.0"; }
  // Nothing but finished packs (and the download cache) in the runtime folder.
  void expect_no_staging() {
    for (const auto& name : entries(runtime_dir)) EXPECT_FALSE(name.starts_with(".tmp")) << name;
  }
};

TEST_F(PackInstallTest, RegistryPackInstalledThroughPipIsLoadedByComfyUI) {
  if (!has_pip(runtime.program)) GTEST_SKIP() << "no pip for " << runtime.program << ": install python3-pip";
  // ComfyUI is started before the install to show that FooNode is absent at first and that the
  // later start picks it up.
  ASSERT_TRUE(start_comfyui(*studio, false).ok());
  EXPECT_FALSE(get("/object_info").contains("FooNode"));

  // The dependency is set on the fake before foo_pack() copies it into the map below; the registry
  // lookup during the install then serves the same list.
  foo().dependencies = {"tinydep==1.0"};
  foo().archive = fakes::fake_pack_zip("ComfyUI-Foo", {"FooNode"}, {"tinydep"});
  auto installed = install_node_packs(*studio, runtime, foo_entry(), {{"FooNode", foo_pack()}}, scratch / "none.zip", stop);
  ASSERT_TRUE(installed.ok()) << installed.error().chain() << "\n" << read_file(dir() / "logs" / "comfy-comfyui-foo.log");
  // False because the archive was downloaded, not because nothing was installed.
  EXPECT_FALSE(*installed);
  EXPECT_EQ(read_file(foo_dir() / "installed"), "1.0.0");
  EXPECT_TRUE(fs::is_regular_file(foo_dir() / "python" / "tinydep" / "__init__.py"));
  EXPECT_TRUE(fs::is_regular_file(foo_dir() / "nodes" / "studio-registry-comfyui-foo-1.0.0" / "__init__.py"));
  expect_no_staging();
  auto record = store().get(runtime_scoped_name(*studio, runtime), "comfyui-foo").value();
  ASSERT_TRUE(record);
  EXPECT_EQ(parse_registry_pack(*record).value(), foo_pack());

  // The next start sees another pack list and restarts with the pack.
  auto stats = start_comfyui(*studio, false);
  ASSERT_TRUE(stats.ok()) << stats.error().chain();
  EXPECT_EQ((*stats)["studio_custom_nodes"].size(), 1u);
  EXPECT_TRUE(get("/object_info").contains("FooNode"));
}

// Each case damages the served version in one way and expects its own message, no pack folder and
// no staging folder. The cases follow the pipeline: published digest, redirect, pack layout, then
// the limits read from the central directory.
TEST_F(PackInstallTest, ArchivesThatFailTheirChecksLeaveNothing) {
  std::string many;
  {
    std::vector<std::pair<std::string, std::string>> files = {{"__init__.py", ""}};
    // With `__init__.py` this makes 20002 entries, above the limit of 20000, while the files stay
    // empty so that no size limit interferes.
    for (int i = 0; i < 20001; ++i) files.emplace_back("f" + std::to_string(i), "");
    many = fakes::zip_bytes(files);
  }
  // A small archive whose central directory claims `size` bytes for its entry.
  auto announcing = [](std::uint32_t size) {
    std::string zip = fakes::zip_bytes({{"__init__.py", "x"}});
    // Writes the size as four little-endian bytes at `offset` from the signature: 600 MiB is
    // 0x25800000 and becomes 00 00 80 25. The entry still holds one byte, so only the declared
    // size can trigger the refusal.
    auto patch = [&](std::string_view signature, std::size_t offset) {
      std::size_t at = zip.find(signature);
      for (int i = 0; i < 4 && at != std::string::npos; ++i)
        zip[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    patch("PK\x03\x04", 22);  // the local header's uncompressed size
    patch("PK\x01\x02", 24);  // and the central directory's
    return zip;
  };
  struct Case {
    const char* name;
    std::function<void(FakeRegistryVersion&)> change;
    std::string error;
  } cases[] = {
      {"a digest that differs from the published one", [](auto& v) { v.wrong_md5 = fakes::md5_base64("other"); },
       kTextRegistryHashMismatch},
      {"no published digest", [](auto& v) { v.publish_md5 = false; }, kTextRegistryNoPublishedHash},
      {"a redirect elsewhere", [](auto& v) { v.redirect_to = "http://127.0.0.1:9/evil.zip"; },
       kTextRegistryDownloadInvalid},
      {"no __init__.py", [](auto& v) { v.archive = fakes::zip_bytes({{"Foo/", ""}, {"Foo/readme.md", "x"}}); },
       kTextRegistryNoEntry},
      {"two top folders",
       [](auto& v) { v.archive = fakes::zip_bytes({{"A/__init__.py", ""}, {"B/__init__.py", ""}}); },
       kTextRegistryNoEntry},
      {"an empty archive", [](auto& v) { v.archive = fakes::zip_bytes({}); }, kTextPackEmpty},
      {"too many entries", [&](auto& v) { v.archive = many; }, kTextPackTooManyFiles},
      {"a central directory announcing 600 MiB", [&](auto& v) { v.archive = announcing(600u << 20); },
       kTextPackUnpackedTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The original version is put back before the assertions, because a failing ASSERT leaves the
    // test at once, and so that each case starts from an intact pack.
    FakeRegistryVersion saved = foo();
    c.change(foo());
    auto r = registry_install_pack(*studio, runtime, foo_pack(), scratch / "none.zip", stop);
    foo() = saved;
    ASSERT_FALSE(r.ok());
    // text() is compared because it holds the message alone; chain() adds the causes and serves as
    // the failure output.
    EXPECT_EQ(r.error().text(), c.error) << r.error().chain();
    EXPECT_FALSE(fs::exists(foo_dir()));
    expect_no_staging();
  }
  // Checked once after all cases: none of the failed installs may have written a record.
  EXPECT_FALSE(store().get(runtime_scoped_name(*studio, runtime), "comfyui-foo").value());
}

TEST_F(PackInstallTest, BundleCopyIsUsedOnlyWhenItMatchesThePublishedArchive) {
  fs::path bundle = scratch / "bundle" / "comfyui-foo.zip";
  // The HEAD reply does not match these bytes, so the bundle is dropped without an error and the
  // official archive is fetched.
  write_file(bundle, fakes::fake_pack_zip("Other", {"FooNode"}));  // same classes, other bytes
  auto downloaded = registry_install_pack(*studio, runtime, foo_pack(), bundle, stop);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().chain();
  EXPECT_FALSE(*downloaded);
  EXPECT_EQ(reg.http().requests_to("/pub/comfyui-foo/1.0.0/node.zip").size(), 2u);  // HEAD, GET

  // Without this the pack would count as installed, and the second install would return before
  // looking at the bundle.
  fs::remove_all(foo_dir());
  reg.http().clear_requests();
  write_file(bundle, foo().archive);
  auto copied = registry_install_pack(*studio, runtime, foo_pack(), bundle, stop);
  ASSERT_TRUE(copied.ok()) << copied.error().chain();
  EXPECT_TRUE(*copied);
  auto requests = reg.http().requests_to("/pub/comfyui-foo/1.0.0/node.zip");
  // A single HEAD supplies the length and digest to compare with; the archive itself comes from
  // the bundle, so no GET follows.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");

  // Installed already: no request, the record (re)written, not from the bundle.
  reg.http().clear_requests();
  // Removing the record while keeping the folder shows that an installed pack gets its record back
  // without any request.
  ASSERT_TRUE(store().remove(runtime_scoped_name(*studio, runtime), "comfyui-foo").ok());
  auto again = install_node_packs(*studio, runtime, foo_entry(), {{"FooNode", foo_pack()}}, bundle, stop);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(reg.http().request_count(), 0u);
  EXPECT_TRUE(store().get(runtime_scoped_name(*studio, runtime), "comfyui-foo").value());
}

TEST_F(PackInstallTest, DownloadSizeLimits) {
  testkit::FakeHttpServer host;
  // A digest has to be published, or the install would stop with kTextRegistryNoPublishedHash
  // before the chunk limit comes into play.
  const std::string md5 = "md5=" + fakes::md5_base64(foo().archive);
  testkit::Reply announced = testkit::Reply::bytes(200, foo().archive, "application/zip").header("x-goog-hash", md5);
  // One byte above the limit, though the real body is small: the announced length alone must cause
  // the refusal.
  announced.content_length = 104857601;
  announced.close = true;
  host.route("GET", "/announced.zip", announced);
  // Sent chunked, so no length is announced and the bytes have to be counted. The body is one byte
  // over the limit, so the total exceeds it only at the very end. Its digest would not match
  // either, but the size is refused first.
  testkit::Reply streamed = testkit::Reply::bytes(200, std::string(104857601, 'z'), "application/zip")
                                .header("x-goog-hash", md5);
  streamed.chunked = true;
  streamed.chunk_size = 1 << 20;
  host.route("GET", "/streamed.zip", streamed);
  for (auto [path, error] : {std::pair{"/announced.zip", kTextRegistryDownloadInvalid},
                             std::pair{"/streamed.zip", kTextRegistryDownloadTooLarge}}) {
    RegistryPack pack = foo_pack();
    pack.url = host.base_url() + path;
    auto r = registry_install_pack(*studio, runtime, pack, scratch / "none.zip", stop);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().text(), error) << path;
    expect_no_staging();
  }
}

TEST_F(PackInstallTest, AStopDuringTheDownloadPausesTheInstall) {
  int asked = 0;
  NodeInstallStop stopping;
  // The first question comes just before the request and is answered no, the second at the first
  // chunk and is answered yes. An absent bundle is turned down without asking, so it does not
  // shift this count.
  stopping.cancel = [&] { return ++asked > 1; };  // after the start, at the first chunk
  auto r = registry_install_pack(*studio, runtime, foo_pack(), scratch / "none.zip", stopping);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kTextNodeInstallPaused);
  EXPECT_FALSE(fs::exists(foo_dir()));
  expect_no_staging();
}

TEST_F(PackInstallTest, ALeftoverPackFolderIsReplaced) {
  // What a failed or interrupted install can leave: no `python` folder.
  write_file(foo_dir() / "installed", "1.0.0");
  write_file(foo_dir() / "nodes" / "studio-registry-comfyui-foo-1.0.0" / "__init__.py", "broken");
  // The leftover must count as not installed; otherwise the call would return early and keep the
  // "broken" file. place_pack_dir then moves it aside, as the new folder needs that name.
  auto r = registry_install_pack(*studio, runtime, foo_pack(), scratch / "none.zip", stop);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_TRUE(node_pack_state(foo_dir(), "studio-registry-comfyui-foo-1.0.0"));
  EXPECT_NE(read_file(foo_dir() / "nodes" / "studio-registry-comfyui-foo-1.0.0" / "__init__.py"), "broken");
  expect_no_staging();
}

TEST_F(PackInstallTest, RegistryPathRechecksTheRecordedVersion) {
  // Reduces a result to its message, or to "ok", so that an unexpected success shows up as a
  // readable mismatch.
  auto fail = [&](NodePackEntry entry, RegistryClassMap classes, const NodeInstallStop& s) {
    auto r = install_node_packs(*studio, runtime, entry, classes, scratch / "none.zip", s);
    return r.ok() ? std::string("ok") : r.error().text();
  };
  // Two ways to have no record: an empty class map, and a map that knows only a class the entry
  // does not use.
  EXPECT_EQ(fail(foo_entry(), {}, stop), kTextNoPackInstallRecord);
  EXPECT_EQ(fail(foo_entry(), {{"OtherNode", foo_pack()}}, stop), kTextNoPackInstallRecord);
  RegistryPack escaping = foo_pack();
  // Used as a folder name this would climb out of the runtime folder, so it is refused like a
  // missing record, before any lookup.
  escaping.version = "1/../../../elsewhere";
  EXPECT_EQ(fail(foo_entry(), {{"FooNode", escaping}}, stop), kTextNoPackInstallRecord);

  NodeInstallStop late;
  // The deadline is inclusive, so the current moment has already passed it when the install asks.
  late.deadline = std::chrono::steady_clock::now();
  EXPECT_EQ(fail(foo_entry(), {{"FooNode", foo_pack()}}, late), kTextNodeInstallPaused);
  std::atomic<bool> shutting{true};
  NodeInstallStop shutdown;
  shutdown.shutdown = &shutting;
  EXPECT_EQ(fail(foo_entry(), {{"FooNode", foo_pack()}}, shutdown), kTextNodeInstallPaused);
  // Covers the five calls above: each is refused before the registry is contacted.
  EXPECT_EQ(reg.http().request_count(), 0u);

  NodePackEntry more = foo_entry();
  // FooNode still finds the recorded pack, so the lookup goes ahead. The registry lists only
  // FooNode for 1.0.0, and the missing GoneNode makes the install refuse before it downloads.
  more.classes.push_back("GoneNode");
  EXPECT_EQ(fail(more, {{"FooNode", foo_pack()}}, stop), kTextRegistryIndexChanged);
  EXPECT_FALSE(fs::exists(foo_dir()));
  EXPECT_EQ(install_error("Foo", Error("x")).chain(), "无法安装 Foo: x");
}

// Pinned packs with a table of test archives.
struct PinnedInstallTest : PackInstallTest {
  // The top folder has to be named `<repository>-<revision>`, since install_pinned renames exactly
  // that folder.
  std::string kj_zip = fakes::zip_bytes({{std::string("ComfyUI-KJNodes-") + kRevision + "/__init__.py",
                                          "NODE_CLASS_MAPPINGS = {}\n"},
                                         {std::string("ComfyUI-KJNodes-") + kRevision + "/requirements.txt", ""}});
  std::string tts_zip = fakes::zip_bytes({{"tessarin-tts-1.0.0/__init__.py", "NODE_CLASS_MAPPINGS = {}\n"},
                                          {"tessarin-tts-1.0.0/requirements.txt", ""}});
  PinnedInstallTest() {
    auto digest = [](const std::string& b) { return fakes::sha256_hex_of(b); };
    // The digests and sizes are computed from the archives above, which are initialised before
    // this constructor body runs. The second pack has no repository, which marks it as built in.
    set_pinned_node_packs_override(std::vector<PinnedNodePack>{
        {"comfyui-kjnodes", "ComfyUI-KJNodes", kRevision, digest(kj_zip), {"ModelPreviewOverrideKJ"},
         "kijai/ComfyUI-KJNodes", kj_zip.size()},
        {"tessarin-tts", "Tessarin语音合成", "1.0.0", digest(tts_zip), {"TessarinOmniVoiceSpeech"}, std::nullopt,
         tts_zip.size()}});
    reg.add_github_archive("kijai/ComfyUI-KJNodes", kRevision, kj_zip);
  }
  // Classes stay empty because a pinned pack is found by its id; install() passes an empty class
  // map for the same reason.
  NodePackEntry entry(std::string id, std::string name) {
    NodePackEntry e;
    e.id = std::move(id);
    e.name = std::move(name);
    return e;
  }
  Result<bool> install(const std::string& id, const fs::path& bundle) {
    return install_node_packs(*studio, runtime, entry(id, id), {}, bundle, stop);
  }
};

TEST_F(PinnedInstallTest, GitHubPackFromTheArchiveHostOrTheBundle) {
  fs::path bundle = scratch / "bundle.zip";
  // One extra byte changes both digest and size. The fake GitHub could serve the right archive,
  // yet the install must fail, because a bundle that is present is not bypassed.
  write_file(bundle, kj_zip + "x");
  auto mismatch = install("comfyui-kjnodes", bundle);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(), bundle_pack_mismatch("ComfyUI-KJNodes"));
  // The rejected copy stays, since the downloads folder is not part of the staging that is cleaned
  // up.
  EXPECT_EQ(read_file(runtime_dir / "downloads" / "bundled.zip"), kj_zip + "x");
  expect_no_staging();

  auto downloaded = install("comfyui-kjnodes", scratch / "none.zip");
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().chain();
  EXPECT_FALSE(*downloaded);
  // The folder name carries the first twelve characters of the revision, while the `installed`
  // marker holds all forty.
  fs::path pack = runtime_dir / "studio-comfyui-kjnodes-0123456789ab";
  EXPECT_EQ(read_file(pack / "installed"), kRevision);
  EXPECT_EQ(read_file(pack / "deps-version"), "verified-v3");
  EXPECT_TRUE(fs::is_regular_file(pack / "nodes" / "studio-comfyui-kjnodes-0123456789ab" / "__init__.py"));
  EXPECT_TRUE(fs::exists(runtime_dir / "downloads" / (fakes::sha256_hex_of(kj_zip) + "-comfyui-kjnodes.zip")));

  // Installed: nothing is read again.
  reg.http().clear_requests();
  // The bundle still has the mismatching bytes, so a plain false proves that it was not opened.
  EXPECT_FALSE(*install("comfyui-kjnodes", bundle));
  EXPECT_EQ(reg.http().request_count(), 0u);

  // Without its `python` folder the pack no longer counts as installed, so the next call installs
  // again over the leftover, this time from a matching bundle.
  fs::remove_all(pack / "python");
  write_file(bundle, kj_zip);
  EXPECT_TRUE(*install("comfyui-kjnodes", bundle));
  EXPECT_TRUE(pinned_pack_state(*studio, pinned_node_packs()[0], runtime));
}

TEST_F(PinnedInstallTest, SpeechPackNeedsTheBundleAndAPassingImportCheck) {
  auto none = install("tessarin-tts", scratch / "none.zip");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), kTextBuiltInPackNeedsBundle);

  fs::path bundle = scratch / "bundle.zip";
  write_file(bundle, tts_zip);
  // The replacement probe exits with 1, so the import check fails after unpacking. It runs before
  // the final rename, hence no pack folder may exist afterwards.
  set_tts_probe_override("import sys\nprint('Traceback: broken')\nsys.exit(1)\n");
  auto broken = install("tessarin-tts", bundle);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), kTextSpeechDepsUnverified);
  EXPECT_FALSE(fs::exists(runtime_dir / "studio-tessarin-tts-1.0.0"));
  expect_no_staging();

  set_tts_probe_override("import sys\nsys.exit(0)\n");
  // The same bundle now installs, so the failed attempt left nothing behind that blocks a retry.
  auto ok = install("tessarin-tts", bundle);
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  EXPECT_TRUE(*ok);
  EXPECT_TRUE(pinned_pack_state(*studio, pinned_node_packs()[1], runtime));
}

}  // namespace
}  // namespace tessarix::studio
