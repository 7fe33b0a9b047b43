/*
 * Exercises the lip-sync install item end to end through the studio's "prepare" command, and the
 * folder replacement and sweep directly on scratch folders. The Environment fixture imports a
 * generated package and serves wheels from a local index; each test then adds or spoils one thing
 * before preparing. Besides the final status and message, the tests look at the disk, because
 * leftover runner folders or unexpected download folders would show that the steps ran in the
 * wrong order. Tests that need a real Python or FFmpeg skip themselves when it is absent.
 */
#include "studio-core/lipsync/environment_install.h"

#include <gtest/gtest.h>

#include "studio-core/lipsync/packages.h"
#include "studio-core/lipsync/python_deps.h"
#include "studio-core/runtimes/program_probe.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/lipsync_testing.h"
#include "studio-core/testing/studio_host_fixture.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;

// The `studio` command on a studio whose lip-sync package came from the
// tests, with a ComfyUI venv made by Debian's Python and the loopback index.
struct Environment : testing::StudioHostFixture {
  testing::PythonIndexEndpoints p;
  fs::path runtimes = load_roots(studio->store()).value().runtimes;
  // `skip_init` names a node pack to be packaged without its __init__.py; empty leaves no pack
  // out.
  Environment(const std::string& skip_init = "") {
    // Probe results are kept between calls, so they are cleared to stop one test's findings from
    // reaching the next.
    clear_program_probes();
    // The module name is the first four letters plus "_m", so "easy-dep" installs as easy_m, the
    // folder the first test looks for.
    for (auto [name, version] : {std::pair{"easy-dep", "1.0"}, {"soundfile", "0.13.1"}, {"triton", "3.3.1"}})
      p.index.add_wheel(name, version, fakes::fake_wheel(name, version, std::string(name).substr(0, 4) + "_m", ""));
    Profile profile{{Weight{"face_detection", "f.pth", "m/f.pth", 3, std::string(64, 'f'), {}}}};
    EXPECT_TRUE(testing::import_test_package(*studio, scratch / "pkg",
                                 testing::lipsync_package_bytes(profile, "easy-dep\n", "", skip_init)).ok());
  }
  // An empty program means the venv could not be made. Otherwise the record stored here is what
  // lets the install find this ComfyUI instead of trying to download one.
  bool add_comfy() {
    RuntimeSpec env = testing::make_lipsync_comfy(scratch / "ComfyUI");
    if (env.program.empty()) return false;
    return put_record(studio->store(), runtime_kind("comfy"), "c", env, write_runtime_spec).ok();
  }
  // Polls up to 1200 times at 100 ms, about two minutes, until the transfer has left "running". It
  // waits for the studio to be idle before returning, so that callers can count runner folders
  // without racing the worker's cleanup.
  Transfer prepare() {
    EXPECT_EQ(act("prepare", {{"id", "lipsync-environment"}}), "ok: {}");
    for (int i = 0; i < 1200; ++i) {
      auto t = get_transfer(studio->store(), "lipsync-environment").value();
      if (t && t->status != "running") {
        wait_idle();
        return *t;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the install did not end";
    return {};
  }
  // A folder that does not exist yields an end iterator and counts as zero, so this also holds
  // when no runner folder was ever made.
  std::size_t runner_folders() {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(studio->data_dir() / "state" / "lipsync", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

TEST(LipsyncEnvironment, InstallsWhatIsMissingOnThisMachineThenNothing) {
  if (!fs::exists(testing::kDebianPython) || !fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "needs Python and FFmpeg";
  Environment e;
  ASSERT_TRUE(e.add_comfy());
  Transfer t = e.prepare();
  ASSERT_EQ(t.status, "done") << t.message << "\n"
                              << testing::read_file(e.studio->data_dir() / "logs" / "comfy-lipsync.log");
  auto runtime = find_lipsync_runtime(*e.studio).value();
  ASSERT_TRUE(runtime);
  // Shows that the package's requirement was really installed from the test index, not merely that
  // the item ended as done.
  EXPECT_TRUE(fs::exists(runtime->dependencies / "easy_m" / "__init__.py"));
  EXPECT_EQ(e.runner_folders(), 0u);
  auto view = e.call("snapshot", json::Value::object());
  ASSERT_TRUE(view.ok()) << view.error().chain();

  // Everything in place: done at once, no message of its own.
  ASSERT_TRUE(put_transfer(e.studio->store(), Transfer{"lipsync-environment", "x", "done", 0, 0, 0, "earlier"}).ok());
  t = e.prepare();
  EXPECT_EQ(t.status, "done");
  EXPECT_EQ(t.message, "已准备");
}

// No suitable ComfyUI on this machine: the item fails at once with what to
// choose, and nothing is downloaded.
TEST(LipsyncEnvironment, WithoutASuitableComfyNothingIsDownloaded) {
  Environment e;
  Transfer t = e.prepare();
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.message, kTextLipsyncComfyNeeded);
  EXPECT_EQ(t.bytes, 0u);
  std::error_code ec;
  // Both folders are created only on the way to a download, so their absence shows that the
  // availability check came first.
  EXPECT_FALSE(fs::exists(lipsync_comfy_folder(e.runtimes), ec)) << "no archive was fetched";
  EXPECT_FALSE(fs::exists(lipsync_tools_folder(e.runtimes), ec));
}

TEST(LipsyncEnvironment, RefusesAChangedPackageAndAnIncompleteNodePack) {
  if (!fs::exists(testing::kDebianPython)) GTEST_SKIP() << "needs Debian's python3";
  Environment changed;
  auto w = get_record<Workflow>(changed.studio->store(), "workflow", kLipsyncProfile, read_workflow).value().value();
  // The record keeps its revision while the file under it changes, so the digest no longer
  // matches. This is caught before a runner folder is made.
  testing::write_file(user_workflow_path(changed.studio->data_dir(), w.id, w.revision) / "lipsync.zip", "altered");
  Transfer t = changed.prepare();
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.message, kTextLipsyncPackageChanged);
  EXPECT_EQ(changed.runner_folders(), 0u);

  // Here the failure comes later, during unpacking, when a runner folder already exists. The zero
  // count below therefore checks that it is removed on the error path.
  Environment broken("ComfyUI-sol-attn");
  t = broken.prepare();
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.message, "Lipsync 节点包缺少入口文件：ComfyUI-sol-attn");
  EXPECT_EQ(broken.runner_folders(), 0u);
}

TEST(LipsyncEnvironment, ReplacementsKeepTheOldFolderAndAKillIsMendedAtOpening) {
  testing::Scratch s;
  fs::path runtimes = s / "runtimes", data = s / "studio";
  fs::path target = managed_lipsync_comfy(runtimes);
  testing::write_file(target / "old.txt", "old");
  testing::write_file(s / "fresh" / "new.txt", "new");
  ASSERT_TRUE(replace_environment_folder(s / "fresh", target).ok());
  EXPECT_TRUE(fs::exists(target / "new.txt"));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    if (e.path().filename().string().starts_with("comfy-047-nvidia.incomplete-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_file(aside[0] / "old.txt"), "old");
  // A failed second rename leaves the target absent and the last copy aside,
  // as a kill between the two renames does; staging and runner folders are
  // left over as well.
  EXPECT_EQ(replace_environment_folder(s / "gone", target).error().text(), "无法启用新环境目录");
  EXPECT_FALSE(fs::exists(target));
  // Two folders are now aside, one with old.txt and one with new.txt. Dating the latter five
  // seconds later makes the choice of the newest independent of the filesystem's time resolution.
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    if (fs::exists(e.path() / "new.txt"))
      fs::last_write_time(e.path(), fs::last_write_time(aside[0]) + std::chrono::seconds(5));
  testing::write_file(lipsync_comfy_folder(runtimes) / ".tmpAbc123" / "runtime" / "x", "");
  testing::write_file(lipsync_deps_root(runtimes) / ".tmpXyz789" / "y", "");
  testing::write_file(data / "state" / "lipsync" / "run-Q1w2e3" / "bundle" / "z", "");
  // Has neither the staging prefix nor the matching length, so the sweep must leave it.
  testing::write_file(lipsync_deps_root(runtimes) / "kept" / "a", "");
  sweep_lipsync_staging(data, runtimes);
  EXPECT_EQ(testing::read_file(target / "new.txt"), "new");  // the newest copy aside
  EXPECT_FALSE(fs::exists(lipsync_comfy_folder(runtimes) / ".tmpAbc123"));
  EXPECT_FALSE(fs::exists(lipsync_deps_root(runtimes) / ".tmpXyz789"));
  EXPECT_FALSE(fs::exists(data / "state" / "lipsync" / "run-Q1w2e3"));
  EXPECT_TRUE(fs::exists(lipsync_deps_root(runtimes) / "kept" / "a"));
}

}  // namespace
}  // namespace tessarix::studio
