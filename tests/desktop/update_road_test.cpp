// The owner's road through an update in the real window: the banner finds
// the release, "立即更新" downloads the installer with progress on the
// banner, the installer is started silently and the application ends.
#include <gtest/gtest.h>

#include <string>

#include "core/util/sha256.h"
#include "tests/desktop/webdriver_harness.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webdriver::eventually;
using webdriver::json;

TEST(UpdateRoad, TheBannerInstallsTheReleaseAndTheApplicationEnds) {
  testkit::TempDir tmp;
  const fs::path data = tmp / "install" / "data", args = tmp / "installer-args";
  const fs::path artifacts = fs::path(TX_ARTIFACTS_DIR) / "update-road";
  fs::create_directories(tmp / "install");
  fs::create_directories(artifacts);

  // An installer that writes its arguments down, padded so that its
  // download takes a couple of seconds.
  std::string installer = fakes::FakePlatform::recording_installer(args, 256 * 1024);
  testkit::FakeHttpServer downloads;
  testkit::Reply slow = testkit::Reply::bytes(200, installer, "application/octet-stream");
  slow.write_size = 8 * 1024;
  slow.write_interval = 60ms;
  downloads.route("GET", "/tessarix-setup-1.3.0.exe", slow);
  fakes::FakePlatform platform;
  json release = fakes::FakePlatform::release_record("1.3.0", downloads.base_url() + "/tessarix-setup-1.3.0.exe",
                                                     util::sha256_hex(installer), installer.size());
  release["update_mode"] = "recommended";
  platform.set_latest_release(release);

  webdriver::DesktopDriver d(TX_DESKTOP_BIN, tmp.path());
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.open({"--automation", "--data-dir", data.string()}));
  ASSERT_TRUE(d.wait_for("document.readyState === 'complete'"));
  // The owner saves the platform connection; the check then finds the platform there.
  EXPECT_EQ(d.invoke("save_cloud_connection", {{"baseUrl", platform.base_url()}, {"developerKey", "dev-key"}})
                .contains("ok"),
            true);
  d.eval("window.dispatchEvent(new CustomEvent('tessarix:check-update')), true");
  ASSERT_TRUE(d.wait_for("(document.querySelector('[data-testid=update-banner]')?.innerText || '')"
                         ".includes('发现新版本 v1.3.0')"));
  EXPECT_TRUE(d.screenshot(artifacts / "banner.png"));

  ASSERT_TRUE(d.click("[data-testid=update-banner] .el-button--primary"));
  ASSERT_TRUE(d.wait_for("(document.querySelector('[data-testid=update-banner]')?.innerText || '')"
                         ".includes('正在下载更新')",
                         20s));
  EXPECT_TRUE(d.screenshot(artifacts / "downloading.png"));

  ASSERT_TRUE(eventually([&] { return d.program_exit().has_value(); }, 60s)) << "the application ends for the install";
  EXPECT_EQ(*d.program_exit(), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(args); }, 10s)) << "the installer ran";
  EXPECT_EQ(webdriver::slurp(args), "/S\n/D=" + fs::path(TX_DESKTOP_BIN).parent_path().string() + "\n");
  EXPECT_EQ(testkit::read_file(data / "updates" / "tessarix-update-1.3.0.exe"), installer);
  auto asked = platform.release_queries();
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.back().find("&current=0.1.49"), std::string::npos) << asked.back();
}

}  // namespace
}  // namespace tessarix
