/*
 * Exercises the wheel fetch and the environment file download against a local fake file server and
 * temporary directories. The wheel tests share a fixture whose record describes the server's own
 * bytes, so the digests match unless a test plants other content. Which source was used is read
 * from the ranges the server handed out.
 */
#include "studio-core/downloads/wheel_fetch.h"

#include <gtest/gtest.h>

#include "core/util/sha256.h"
#include "studio-core/downloads/environment_file.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/fake_file_server.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio {
namespace {

using testkit::FakeFileServer;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

struct WheelFixture {
  TempDir t;
  // Declared before the wheel because members are initialised in declaration order and the record
  // takes its URL and digest from this server.
  FakeFileServer files{200000};
  http::Client client = *build_download_client(3, 1);
  std::vector<std::string> labels;
  WheelRecord wheel{files.url("onnx-1.0-py3-none-any.whl"), "onnx-1.0-py3-none-any.whl", files.sha256(), 200000};

  Result<std::string> fetch() {
    return fetch_python_wheel(t / "cache", wheel, t / "dst", "依赖", client, DownloadSettings{}, [] { return false; },
                              [&](const std::string& label, std::uint64_t, std::uint64_t, std::uint64_t) {
                                labels.push_back(label);
                                return Status();
                              });
  }
};

TEST(WheelFetch, DownloadsIntoTheStoreAndLinksIntoPlace) {
  WheelFixture w;
  fs::create_directories(w.t / "dst");
  auto url = w.fetch();
  ASSERT_TRUE(url.ok()) << url.error().chain();
  fs::path f = w.t / "dst" / w.wheel.file_name;
  // The expected URL is built without escaping, so the comparison needs a temporary path made only
  // of characters that file_url leaves plain.
  EXPECT_EQ(*url, "file://" + fs::absolute(f).string());
  EXPECT_EQ(util::sha256_file(f)->hex, w.wheel.sha256);
  EXPECT_TRUE(fs::exists(w.t / "cache/files" / (w.wheel.sha256 + "-" + w.wheel.file_name)));
  EXPECT_EQ(w.labels.front(), "依赖 · onnx-1.0-py3-none-any.whl");

  // A copy in place that is not the pinned file is replaced, not used.
  fs::remove(f);  // it shares the store file's bytes
  write_file(f, "tampered");
  // The second fetch finds the store file present, sees the wrong digest at the destination,
  // removes that file and links the stored one again.
  auto again = w.fetch();
  ASSERT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(util::sha256_file(f)->hex, w.wheel.sha256);
}

TEST(WheelFetch, TakesPipsCachedEntryOnlyWithTheRightDigest) {
  WheelFixture w;
  fs::create_directories(w.t / "dst");
  fs::path entry = pip_cache_entry(w.t / "cache", w.wheel.url);
  // Six steps up: one drops the .body file name, the other five drop the single-character
  // directories.
  EXPECT_EQ(entry.parent_path().parent_path().parent_path().parent_path().parent_path().parent_path(),
            w.t / "cache" / "http-v2");
  write_file(entry, w.files.bytes(0, 200000));
  ASSERT_TRUE(w.fetch().ok());
  EXPECT_TRUE(w.files.ranges_served().empty());  // no network

  WheelFixture bad;
  fs::create_directories(bad.t / "dst");
  write_file(pip_cache_entry(bad.t / "cache", bad.wheel.url), "corrupt");
  ASSERT_TRUE(bad.fetch().ok());
  // The planted entry fails the digest comparison, so the wheel has to come from the server.
  EXPECT_FALSE(bad.files.ranges_served().empty());
  // The key is hashed from the URL text as given, so a difference in letter case alone yields
  // another entry.
  EXPECT_NE(pip_cache_entry(bad.t.path(), "https://e.org/A.whl"), pip_cache_entry(bad.t.path(), "https://e.org/a.whl"));

  bad.wheel.file_name = "../escape.whl";
  EXPECT_FALSE(bad.fetch().ok());
  // The space is byte 0x20 and ü is the two UTF-8 bytes C3 BC, each escaped separately, while the
  // slashes stay.
  EXPECT_EQ(file_url("/a b/ü.whl").value(), "file:///a%20b/%C3%BC.whl");
}

TEST(EnvironmentFile, ProgressInTheItemRecordAndLabelledErrors) {
  testing::StudioFixture t;
  FakeFileServer files(300000);
  Transfer item{"lipsync", "口型同步环境", "running", 0, 0, 0, ""};
  EnvironmentFile f{"运行库", "runtime.zip", {files.url()}, files.sha256(), 300000};
  std::atomic<bool> stop{false}, studio_stop{false};
  auto got = download_environment_file(t.store(), item, f, t.scratch / "env", DownloadSettings{}, stop, studio_stop);
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(*got, t.scratch / "env" / (files.sha256() + "-runtime.zip"));
  // The stored record still says "running" after success, with the byte count at the full 300000
  // and the message of the checking step.
  EXPECT_EQ(get_transfer(t.store(), "lipsync")->value(),
            (Transfer{"lipsync", "口型同步环境", "running", 300000, 300000, 0, "正在校验 运行库"}));

  // The digest is part of the stored file's name, so a new one keeps the file from the first
  // download from being found, and the missing URL is really requested.
  f.sha256 = std::string(64, 'a');
  f.urls = {files.base_url() + "/missing"};
  auto missing = download_environment_file(t.store(), item, f, t.scratch / "env", DownloadSettings{}, stop, studio_stop);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "运行库：下载源返回 HTTP 404");
  f.file_name = "../x.zip";
  EXPECT_FALSE(download_environment_file(t.store(), item, f, t.scratch / "env", DownloadSettings{}, stop, studio_stop).ok());
  EXPECT_FALSE(fs::exists(t.scratch / "x.zip"));
}

}  // namespace
}  // namespace tessarix::studio
