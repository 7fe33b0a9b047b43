/*
 * Tests the lip-sync view through a studio fixture: packages are imported from bytes made out of a
 * Profile, then the view or the whole snapshot is read back. One test covers shape, totals, row
 * order and the error for a lost manifest, the other the time a snapshot may take.
 */
#include "studio-core/lipsync/lipsync_view.h"

#include <gtest/gtest.h>

#include "studio-core/lipsync/weights.h"
#include "studio-core/runtimes/program_probe.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/lipsync_testing.h"
#include "studio-core/testing/studio_host_fixture.h"
#include "studio-core/workflows/bundle_archive.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The third weight has a path that climbs out of its folder and no source. Its row must read
// failed, yet its size still counts: 100 + 250 + 7 = 357.
TEST(LipsyncView, ShapeTotalsAndRowsInDownloadOrder) {
  testing::StudioHostFixture t;
  Profile p{{Weight{"ckpt", "a.pth", "models/a.pth", 100, std::string(64, 'a'),
                    {"https://huggingface.co/x", "https://x.org/a"}},
             Weight{"ckpt", "b.pth", "models/b.pth", 250, std::string(64, 'b'), {"https://modelscope.cn/b"}},
             Weight{"ckpt", "c.pth", "../c.pth", 7, std::string(64, 'c'), {}}}};
  auto imported = testing::import_test_package(*t.studio, t.scratch / "pkg", testing::lipsync_package_bytes(p));
  ASSERT_TRUE(imported.ok()) << imported.error().chain();
  Workflow w = *imported;
  auto v = workflow_view(*t.studio, w);
  ASSERT_TRUE(v.ok()) << v.error().chain();
  EXPECT_EQ((*v)["nodes"], 6);
  EXPECT_EQ((*v)["runnable"], false);
  EXPECT_EQ((*v)["fields"], Value::array());
  EXPECT_EQ((*v)["media"], Value::array({"video"}));
  EXPECT_FALSE(v->contains("engine"));
  const Value& l = (*v)["lipsync"];
  // Every weight counts, also one whose path the trial refuses.
  EXPECT_EQ(l["total_bytes"], 357);
  ASSERT_EQ(l["files"].size(), 3u);
  EXPECT_EQ(l["files"][0]["name"], "a.pth");
  EXPECT_EQ(l["files"][0]["sources"], Value::array({"Hugging Face", "上游项目"}));
  EXPECT_EQ(l["files"][2]["status"], "failed");
  EXPECT_EQ(l["node_packs"], 6);
  EXPECT_EQ(l["can_trial"], true);
  EXPECT_EQ(l["environment"]["download_id"], "lipsync-environment");

  // ModelScope preferred: b first.
  auto s = load_download_settings(t.studio->store()).value();
  // Only b.pth has a ModelScope link, so the saved preference has to move it ahead of a.pth, which
  // led under the settings before. The same workflow value is used again, which shows that
  // settings are read for each view.
  s.preferred_source = SourceProvider::model_scope;
  ASSERT_TRUE(save_download_settings(t.studio->store(), s).ok());
  EXPECT_EQ(workflow_view(*t.studio, w).value()["lipsync"]["files"][0]["name"], "b.pth");

  // With the profile record gone, the view fails with the manifest text, and the snapshot has to
  // carry the same text to the user.
  ASSERT_TRUE(t.studio->store().remove(kLipsyncBundleFormat, kLipsyncProfile).ok());
  EXPECT_EQ(workflow_view(*t.studio, w).error().text(), "Lipsync 工作流缺少下载清单，请重新导入 ZIP");
  EXPECT_NE(t.act("snapshot", Value::object()).find("Lipsync 工作流缺少下载清单，请重新导入 ZIP"), std::string::npos);
}

TEST(LipsyncView, TheSnapshotNeverRunsAProbe) {
  testing::StudioHostFixture t;
  // Drops probe answers kept from earlier tests, since a remembered result would hide whether this
  // snapshot waits.
  clear_program_probes();
  fs::path slow = t.scratch / "slow";
  testing::write_script(slow / "python3", "sleep 2; exit 0");
  testing::write_script(slow / "ffmpeg", "sleep 2; exit 0");
  t.machine.vars["PATH"] = slow.string();
  ASSERT_TRUE(testing::import_test_package(*t.studio, t.scratch / "pkg", testing::lipsync_package_bytes(Profile{})).ok());
  // Each script sleeps for two seconds, so a snapshot that waited for one would break the
  // one-second bound. The part must still read missing, as no finished refresh has reported it.
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto snap = t.call("snapshot", Value::object());
    ASSERT_TRUE(snap.ok()) << snap.error().chain();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ((*snap)["workflows"][0]["lipsync"]["environment"]["comfy"], "missing");
  }
}

}  // namespace
}  // namespace tessarix::studio
