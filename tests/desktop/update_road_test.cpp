// The owner's road through an update in the real window: the banner finds
// the release, "立即更新" downloads the installer with progress on the
// banner, the installer is started silently and the application ends; a
// source that cannot be reached says why in a notice that goes.
#include <gtest/gtest.h>

#include <string>

#include "core/util/sha256.h"
#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/programs.h"

namespace tessarix::road {
namespace {

class UpdateRoad : public RoadFixture {
 protected:
  UpdateRoad() : RoadFixture("update-road") {}
};

// The banner's 立即更新 downloads the release and checks it: a verified
// installer is started silently and the application ends; one whose bytes
// do not match the release is never started, and the banner says why.
TEST_F(UpdateRoad, TheBannerInstallsOnlyAVerifiedRelease) {
  struct Case {
    const char* name;
    bool matches;
  };
  for (const Case c : {Case{"verified", true}, Case{"damaged", false}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const fs::path data = tmp / "install" / "data", args = tmp / "installer-args", program = tmp / "installer-program";
    fs::create_directories(tmp / "install");
    fs::create_directories(artifacts_);

    // An installer that writes its arguments down, and its own path, padded
    // so that its download takes a couple of seconds.
    std::string installer = fakes::FakePlatform::recording_installer(args, 256 * 1024);
    installer.insert(std::string("#!/bin/sh\n").size(), "printf '%s\\n' \"$0\" > '" + program.string() + "'\n");
    testkit::FakeHttpServer downloads;
    testkit::Reply slow = testkit::Reply::bytes(200, installer, "application/octet-stream");
    slow.write_size = 8 * 1024;
    slow.write_interval = 60ms;
    downloads.route("GET", "/tessarix-setup-1.3.0.exe", slow);
    fakes::FakePlatform platform;
    json::Value release = fakes::FakePlatform::release_record("1.3.0", downloads.base_url() + "/tessarix-setup-1.3.0.exe",
                                                              c.matches ? util::sha256_hex(installer) : std::string(64, 'e'),
                                                              installer.size());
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
    const std::string banner = "(document.querySelector('[data-testid=update-banner]')?.innerText || '')";
    ASSERT_TRUE(d.wait_for(banner + ".includes('发现新版本 v1.3.0')"));
    EXPECT_TRUE(d.screenshot(artifacts_ / (std::string(c.name) + "-banner.png")));

    ASSERT_TRUE(d.click("[data-testid=update-install]"));
    ASSERT_TRUE(d.wait_for(banner + ".includes('正在下载更新')", 20s));
    EXPECT_TRUE(d.screenshot(artifacts_ / (std::string(c.name) + "-downloading.png")));

    if (c.matches) {
      ASSERT_TRUE(eventually([&] { return d.program_exit().has_value(); }, 60s)) << "the application ends for the install";
      EXPECT_EQ(*d.program_exit(), 0);
      ASSERT_TRUE(eventually([&] { return fs::exists(args); }, 10s)) << "the installer ran";
      EXPECT_EQ(webdriver::slurp(args), "/S\n/D=" + fs::path(TX_DESKTOP_BIN).parent_path().string() + "\n");
      const fs::path verified = data / "updates" / "tessarix-update-1.3.0.exe";
      EXPECT_EQ(webdriver::slurp(program), verified.string() + "\n") << "the verified download is what ran";
      EXPECT_EQ(testkit::read_file(verified), installer);
    } else {
      EXPECT_TRUE(d.wait_for(banner + ".includes('安装包 SHA-256 校验未通过，已取消安装')", 60s))
          << d.eval(banner).dump();
      EXPECT_TRUE(d.screenshot(artifacts_ / "damaged-refused.png"));
      EXPECT_FALSE(d.program_exit().has_value()) << "the application stays";
      EXPECT_FALSE(fs::exists(program)) << "the damaged installer was started";
      d.end_program(30s);
    }
    auto asked = platform.release_queries();
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(asked.back().find("&current=0.1.49"), std::string::npos) << asked.back();
  }
}

// An unreachable source: the notice says so in Chinese with the cause
// after it, keeps clear of the page's tabs and of the header, and goes by
// its button or by itself.
TEST_F(UpdateRoad, AnUnreachableSourceSaysWhyInANoticeThatGoes) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string dead = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  EXPECT_TRUE(d_.invoke("save_cloud_connection", {{"baseUrl", dead}, {"developerKey", nullptr}}).contains("ok"));
  ASSERT_NO_FATAL_FAILURE(open_page("settings"));

  const std::string notice = "document.querySelector('[data-testid=update-notice]')";
  // The notice's box meets none of the tabs, the header's controls or the sidebar.
  const std::string overlaps =
      "(() => { const n = " + notice + "?.getBoundingClientRect(); if (!n) return 'no notice';"
      "const hit = [...document.querySelectorAll('.el-tabs__item, .app-header button, .app-header input, .sidebar')]"
      ".filter(e => e.offsetParent).filter(e => { const r = e.getBoundingClientRect();"
      "return r.left < n.right && n.left < r.right && r.top < n.bottom && n.top < r.bottom; });"
      "return hit.map(e => e.className + ' ' + e.innerText.trim()).join(' | '); })()";
  for (const bool by_button : {true, false}) {
    SCOPED_TRACE(by_button ? "closed by its button" : "gone by itself, at 960 × 640");
    // The smallest window the owner gets, where the tabs reach under the notice's corner.
    if (!by_button) {
      EXPECT_TRUE(smallest_window());
    }
    ASSERT_TRUE(d_.click("[data-testid=check-update]"));
    ASSERT_TRUE(d_.wait_for(notice, 30s));
    std::string said = d_.text(notice + ".innerText.trim()");
    EXPECT_TRUE(said.starts_with("检查更新请求失败: 无法连接服务器")) << said;
    EXPECT_NE(said.find("：could not connect"), std::string::npos) << "the cause follows: " << said;
    EXPECT_EQ(d_.text(overlaps), "") << "the notice covers these";
    EXPECT_TRUE(d_.screenshot(artifacts_ / (by_button ? "unreachable.png" : "unreachable-again.png")));
    if (by_button) {
      ASSERT_TRUE(d_.click("[data-testid=update-notice-close]"));
    }
    EXPECT_TRUE(d_.wait_for("!" + notice, by_button ? 3s : 15s));
  }
}

}  // namespace
}  // namespace tessarix::road
