/*
 * These tests run the whole dependency install against a package index on the local machine. A
 * fixture publishes tiny wheels and writes two requirements files, a test builds a ComfyUI
 * environment in a scratch folder, and the install is judged by the folder it returns, its
 * progress lines, its log and the index's download counter. They cover a fresh install and its
 * reuse, an environment that already has everything, refusals and a stop, and last the offline
 * guard of pip itself. Each test is skipped where Debian's Python is absent.
 */
#include "studio-core/lipsync/python_deps.h"

#include <gtest/gtest.h>

#include "studio-core/lipsync/packages.h"
#include "studio-core/lipsync/pip_runner.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/store/roots.h"
#include "studio-core/testing/lipsync_testing.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;

// A ComfyUI venv made by Debian's Python, real pip, and the loopback index
// holding the wheels the node packs and the install itself ask for.
struct PythonDeps {
  testing::StudioFixture t;
  testing::PythonIndexEndpoints p;
  std::vector<std::string> lines;
  // Passed by reference into the install, so setting it before a call stops that call.
  std::atomic<bool> cancel{false};
  // Built from `t.scratch`, so `t` has to stay declared above it: members are initialised in
  // declaration order.
  fs::path bundle = t.scratch / "bundle";
  // Captures `this` to reach `lines`, so a fixture must not be copied or moved once built.
  InstallProgress progress = [this](const std::string& m, std::uint64_t, std::uint64_t, std::uint64_t) {
    lines.push_back(m);
    return Status();
  };

  PythonDeps() {
    struct Wheel {
      const char *name, *version, *module;
    };
    // "Lipsync_KJ.Dep" is asked for below as "lipsync-kj-dep": Python package names ignore case
    // and treat runs of '-', '_' and '.' alike, so the two must match. Triton comes in two
    // versions so that the range >=3.3,<3.4 has one wheel to take and one to refuse.
    for (auto w : {Wheel{"lipsync-easy-dep", "1.2", "easy_mod"}, Wheel{"Lipsync_KJ.Dep", "2.0", "kj_mod"},
                   Wheel{"soundfile", "0.13.1", "soundfile_mod"}, Wheel{"triton", "3.3.1", "triton_mod"},
                   Wheel{"triton", "3.4.0", "triton_mod"}})
      p.index.add_wheel(w.name, w.version, fakes::fake_wheel(w.name, w.version, w.module, ""));
    // Only the two pack packages are listed here; soundfile and triton are wanted by the install
    // itself, which makes four in all.
    testing::write_file(bundle / "custom_nodes/ComfyUI-Easy-Use/requirements.txt", "lipsync-easy-dep>=1.0\n");
    testing::write_file(bundle / "custom_nodes/ComfyUI-KJNodes/requirements.txt", "lipsync-kj-dep\n");
  }
  Result<fs::path> install(const RuntimeSpec& env) {
    return install_lipsync_python_deps(*t.studio, env, bundle, cancel, progress);
  }
  fs::path log() const { return t.dir() / "logs" / "comfy-lipsync.log"; }
};

bool have_debian_python() { return fs::exists(testing::kDebianPython); }

TEST(LipsyncPythonDeps, InstallsOnlyWhatIsMissingOfflineAndOnce) {
  if (!have_debian_python()) GTEST_SKIP() << "needs Debian's python3";
  PythonDeps d;
  RuntimeSpec env = testing::make_lipsync_comfy(d.t.scratch / "ComfyUI");
  auto got = d.install(env);
  ASSERT_TRUE(got.ok()) << got.error().chain() << "\n" << testing::read_file(d.log());
  // The returned path must be the one computed from the environment alone, because a later install
  // finds the folder again by that key.
  EXPECT_EQ(*got, lipsync_deps_cache_key(load_roots(d.t.store())->runtimes, env));
  for (const char* module : {"easy_mod", "kj_mod", "soundfile_mod", "triton_mod"})
    EXPECT_TRUE(fs::exists(*got / module / "__init__.py")) << module;
  // The range keeps to PyTorch 2.7's Triton.
  EXPECT_TRUE(fs::exists(*got / "triton-3.3.1.dist-info"));
  // ComfyUI's own packages are untouched.
  fs::path site;
  // The folder under lib carries the Python minor version in its name, so it is looked up instead
  // of being spelled out.
  for (const auto& e : fs::directory_iterator(env.root / "venv" / "lib")) site = e.path() / "site-packages";
  EXPECT_FALSE(fs::exists(site / "soundfile_mod"));
  // The 4 is two packages from the packs plus soundfile and triton. These are prefixes, since a
  // line may go on with further details.
  const std::vector<std::string> want = {"正在检查 ComfyUI 已有的 Python 依赖", "正在核对缺少的 Python 依赖",
                                         "下载 Python 依赖 1/4", "正在从本地安装 4 项 Python 依赖"};
  for (const auto& w : want)
    EXPECT_TRUE(std::any_of(d.lines.begin(), d.lines.end(), [&](const std::string& l) { return l.starts_with(w); }))
        << w;
  // Staging is gone; the wheels stay in the cache.
  for (const auto& e : fs::directory_iterator(got->parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();

  // A second install of the same environment starts no Python at all.
  auto size = fs::file_size(d.log());
  // Emptied so that a line found below can only come from the second install.
  d.lines.clear();
  ASSERT_TRUE(d.install(env).ok());
  // A pip run would add to this log, so an unchanged size shows that none took place.
  EXPECT_EQ(fs::file_size(d.log()), size);
  EXPECT_TRUE(d.lines.empty());
}

TEST(LipsyncPythonDeps, APythonWithoutPipUsesEnsurepipsWheelAndNothingMissingIsReused) {
  if (!have_debian_python()) GTEST_SKIP() << "needs Debian's python3";
  PythonDeps d;
  RuntimeSpec env = testing::make_lipsync_comfy(d.t.scratch / "ComfyUI", false);
  // Everything the packs want is already in ComfyUI's Python.
  fs::path site;
  for (const auto& e : fs::directory_iterator(env.root / "venv" / "lib")) site = e.path() / "site-packages";
  for (auto [name, version] : {std::pair{"lipsync-easy-dep", "1.2"}, {"lipsync-kj-dep", "2.0"}, {"soundfile", "0.13.1"},
                               {"triton", "3.3.1"}}) {
    // Metadata folders spell '-' as '_': lipsync-easy-dep 1.2 becomes
    // lipsync_easy_dep-1.2.dist-info.
    std::string dir = name;
    std::replace(dir.begin(), dir.end(), '-', '_');
    fs::path info = site / (dir + "-" + version + ".dist-info");
    // Metadata alone makes a package count as installed, so no module is needed in site-packages.
    testing::write_file(info / "METADATA", std::string("Metadata-Version: 2.1\nName: ") + name + "\nVersion: " + version + "\n");
    testing::write_file(info / "RECORD", "");
  }
  auto got = d.install(env);
  ASSERT_TRUE(got.ok()) << got.error().chain() << "\n" << testing::read_file(d.log());
  // With nothing missing the result is still a real folder, only an empty one.
  EXPECT_TRUE(fs::is_empty(*got));
  EXPECT_NE(std::find(d.lines.begin(), d.lines.end(), "已复用现有 Python 节点依赖"), d.lines.end());
  EXPECT_EQ(d.p.index.file_downloads(), 0u);
}

TEST(LipsyncPythonDeps, FailuresLeaveNoFolderBehind) {
  if (!have_debian_python()) GTEST_SKIP() << "needs Debian's python3";
  PythonDeps d;
  // PyTorch 2.3.1 has no entry in the Triton table, so the install must refuse it rather than
  // guess a version.
  RuntimeSpec old_torch = testing::make_lipsync_comfy(d.t.scratch / "old", true, "2.3.1");
  auto r = d.install(old_torch);
  EXPECT_EQ(r.error().text(), "当前 PyTorch 版本未登记对应的 Windows Triton，请选择Tessarin托管版 ComfyUI");
  // A package pip cannot find fails the plan.
  testing::write_file(d.bundle / "custom_nodes/ComfyUI-KJNodes/requirements.txt", "not-on-the-index\n");
  RuntimeSpec env = testing::make_lipsync_comfy(d.t.scratch / "ComfyUI");
  r = d.install(env);
  EXPECT_EQ(r.error().text(), "无法解析 Python 节点依赖");
  const fs::path root = lipsync_deps_root(load_roots(d.t.store())->runtimes);
  // Both failed installs share this root. Only the wheel cache may remain, which rules out staging
  // folders as well as finished ones.
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_TRUE(e.path().filename() == "wheel-cache") << e.path();
  // A stop before the end makes no result.
  testing::write_file(d.bundle / "custom_nodes/ComfyUI-KJNodes/requirements.txt", "lipsync-kj-dep\n");
  // The requirements can be met again at this point, so the stop is the only reason left to fail.
  d.cancel = true;
  auto stopped = d.install(env);
  ASSERT_FALSE(stopped.ok());
  // Searched in the whole chain, because the stop may be wrapped in the error of the step it
  // interrupted.
  EXPECT_NE(stopped.error().chain().find("已暂停"), std::string::npos) << stopped.error().chain();
  EXPECT_FALSE(fs::exists(lipsync_deps_cache_key(load_roots(d.t.store())->runtimes, env)));
}

TEST(LipsyncPythonDeps, TheOfflineInstallRefusesTheNetwork) {
  if (!have_debian_python()) GTEST_SKIP() << "needs Debian's python3";
  PythonDeps d;
  RuntimeSpec env = testing::make_lipsync_comfy(d.t.scratch / "ComfyUI");
  fs::create_directories(d.t.scratch / "stage");
  auto o = lipsync_pip_args(env, d.t.scratch / "cache", d.t.scratch / "stage");
  // This variable switches the guard on; the rest of the command is the ordinary pip call.
  o.env_set.emplace_back(kPipOfflineVar, "1");
  // The URL names a wheel the index does hold, so a failure cannot be put down to a missing file.
  for (std::string a : std::vector<std::string>{"--no-deps", "--target", (d.t.scratch / "out").string(),
                        d.p.index.file_url(fakes::wheel_file_name("soundfile", "0.13.1"))})
    o.args.push_back(a);
  fs::path log = d.t.scratch / "pip.log";
  EXPECT_FALSE(run_command_with_timeout(o, log, [] { return false; }).ok());
  // The guard's own text must be in the log, which tells its refusal from any other pip failure.
  EXPECT_NE(testing::read_file(log).find(kTextOfflineNetwork), std::string::npos) << testing::read_file(log);
  EXPECT_EQ(d.p.index.file_downloads(), 0u);
}

}  // namespace
}  // namespace tessarix::studio
