/*
 * Runs discovery, the program probes and the status report against scratch folders in which small
 * shell scripts play Python, FFmpeg and the launcher. The fake machine supplies the environment
 * variables and records each program run, so tests can check which programs were started as well
 * as what was found. Probe answers outlive a single call, which is why the fixture clears them
 * before a test counts runs. Within a test the steps build on each other: files, store records and
 * cached answers from earlier steps still count later.
 */
#include "studio-core/lipsync/discovery.h"

#include <gtest/gtest.h>

#include "studio-core/lipsync/environment_status.h"
#include "studio-core/lipsync/packages.h"
#include "studio-core/lipsync/python_deps.h"
#include "studio-core/runtimes/program_probe.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/testing/fake_machine.h"

namespace tessarix::studio {
namespace {

using testing::write_script;

// A studio on a fake machine whose PATH is the folders a test fills.
struct Discovery : testing::FakeMachineStudio {
  // The base class is built before this member, so store() is already usable here.
  fs::path runtimes = load_roots(store()).value().runtimes;
  Discovery() { clear_program_probes(); }
  // Replaces PATH rather than adding to it; an empty list leaves it empty.
  void path(const std::vector<fs::path>& dirs) {
    std::string p;
    for (const auto& d : dirs) p += (p.empty() ? "" : ":") + d.string();
    machine.vars["PATH"] = p;
  }
  std::size_t runs_of(const fs::path& program) const {
    std::size_t n = 0;
    // Compares file names only, so the count covers every program of that name in whatever folder.
    for (const auto& r : machine.runs) n += r.front() == program.filename().string();
    return n;
  }
  // A ComfyUI folder whose Python is a script beside a stand-in CUDA PyTorch.
  RuntimeSpec comfy(const fs::path& root, bool h3 = true, bool cuda = true) {
    // Empty files are enough, as readiness looks only at whether they exist.
    testing::write_file(root / "main.py", "");
    if (h3) testing::write_file(root / "comfy_extras" / "nodes_minimax_h3.py", "");
    write_script(root / "venv" / "bin" / "python", "exit 0");
    if (cuda) testing::write_file(root / "venv" / "lib" / "python3.11" / "site-packages" / "torch" / "lib" / "libtorch_cuda.so", "");
    return RuntimeSpec{"c", root, root / "venv" / "bin" / "python", "本机版本", false};
  }
};

TEST(LipsyncDiscovery, EncoderListsAndLauncherLines) {
  // The second line has an ideographic space after aac. If it were not treated as a blank, the
  // second word would be "aac" joined to "AAC" and the lookup would fail.
  const std::string encoders = " V....D libx264              libx264 H.264\n A....D aac\u3000AAC (Advanced Audio Coding)\n";
  EXPECT_TRUE(encoder_listed(encoders, "libx264"));
  EXPECT_TRUE(encoder_listed(encoders, "aac"));
  // H.264 is on the line, but as its fourth word.
  EXPECT_FALSE(encoder_listed(encoders, "H.264"));
  EXPECT_FALSE(encoder_listed("libx264 first word only\n", "libx264"));

  // Covers a quoted path with a carriage return, a bare path, a line without a version tag and a
  // tag without a path; the last two yield nothing.
  auto listed = parse_launcher_list("  -V:3.12 *  \"C:\\Python312\\python.exe\"\r\n-V:3.11  C:\\Py311\\python.exe\n"
                                    "not a line C:\\x.exe\n -3.10-64\n");
  EXPECT_EQ(listed, std::vector<fs::path>({"C:\\Python312\\python.exe", "C:\\Py311\\python.exe"}));
}

TEST(LipsyncDiscovery, HostPythonsAreProbedOnceEachAndNeverFromWindowsApps) {
  Discovery d;
  fs::path a = d.scratch / "a", apps = d.scratch / "WindowsApps";
  write_script(a / "python3", "exit 0");
  write_script(apps / "python3", "exit 0");
  // The launcher lists the same Python again; it may live among the aliases.
  write_script(apps / "py", "echo ' -V:3.12 *  " + (a / "python3").string() + "'");
  d.path({apps, a, "relative/bin"});
  EXPECT_EQ(host_python_candidates(), std::vector<fs::path>({a / "python3"}));
  // Both scripts are called python3, so a count of one also shows that the WindowsApps one was not
  // started.
  EXPECT_EQ(d.runs_of(a / "python3"), 1u);
  // The listing option -0p must not be passed to a python3.
  for (const auto& r : d.machine.runs) EXPECT_FALSE(r.front() == "python3" && r.size() > 1 && r[1] == "-0p");
  std::size_t runs = d.machine.runs.size();
  EXPECT_EQ(host_python_candidates().size(), 1u);  // within 30 s: asked again of nobody
  EXPECT_EQ(d.machine.runs.size(), runs);
}

TEST(LipsyncDiscovery, AProbeThatHangsIsEndedAndItsAnswerKept) {
  Discovery d;
  // The limits are shared by later tests in the process, so the old value is put back at the end.
  auto saved = probe_limits().host_python;
  probe_limits().host_python = std::chrono::milliseconds(300);
  fs::path slow = d.scratch / "slow" / "python3";
  write_script(slow, "sleep 5");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_program_probe(slow, ProbeMode::host_python));
  // The script sleeps 5 s against a limit of 300 ms; 3 s leaves room for a slow machine yet still
  // proves it was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(run_program_probe(slow, ProbeMode::host_python));
  // The second call got the remembered failure, so the script ran once.
  EXPECT_EQ(d.runs_of(slow), 1u);
  probe_limits().host_python = saved;
}

TEST(LipsyncDiscovery, FfmpegNeedsBothEncodersElseTheManagedCopyUnrun) {
  Discovery d;
  fs::path plain = d.scratch / "plain";
  // Lists aac but no libx264, so the folder is refused although its ffprobe answers well.
  write_script(plain / "ffmpeg", "echo ' A....D aac  AAC'");
  write_script(plain / "ffprobe", "echo 'ffprobe version 7.0 Copyright'");
  d.path({plain});
  EXPECT_FALSE(locate_host_tools(*d.studio, d.runtimes, std::nullopt));

  fs::path managed = managed_tool_folder(d.runtimes);
  // Both scripts fail when run, so choosing this folder shows that their presence alone was
  // checked.
  write_script(managed / "ffmpeg", "exit 1");
  write_script(managed / "ffprobe", "exit 1");
  EXPECT_EQ(locate_host_tools(*d.studio, d.runtimes, std::nullopt), managed);
  EXPECT_EQ(d.runs_of(managed / "ffmpeg"), 1u);  // only the one on PATH ran

  // Debian's FFmpeg has both; found beside the environment too.
  if (fs::exists("/usr/bin/ffmpeg") && fs::exists("/usr/bin/ffprobe")) {
    // The refused folder comes first, so the search has to carry on past it.
    d.path({plain, "/usr/bin"});
    EXPECT_EQ(locate_host_tools(*d.studio, d.runtimes, std::nullopt), fs::path("/usr/bin"));
  }
  // The managed copy is still in place; the result below shows that folders beside the environment
  // are preferred to it.
  d.path({});
  RuntimeSpec env = d.comfy(d.scratch / "ComfyUI");
  write_script(env.root / "ffmpeg" / "bin" / "ffmpeg", "echo ' V..... libx264 H.264'; echo ' A..... aac AAC'");
  write_script(env.root / "ffmpeg" / "bin" / "ffprobe", "echo 'ffprobe version 8.0.1'");
  EXPECT_EQ(locate_host_tools(*d.studio, d.runtimes, env), env.root / "ffmpeg" / "bin");
}

TEST(LipsyncDiscovery, ComfyFromTheStoreTheManagedCopyOrTheUsualFolder) {
  Discovery d;
  EXPECT_FALSE(locate_lipsync_comfy(*d.studio, d.runtimes).value());

  // The active runtime lacks the H3 nodes and nothing else qualifies: none.
  RuntimeSpec plain = d.comfy(d.scratch / "plain", false);
  ASSERT_TRUE(put_record(d.store(), kRuntimeActiveKind, "comfy", plain, write_runtime_spec).ok());
  EXPECT_FALSE(locate_lipsync_comfy(*d.studio, d.runtimes).value());

  RuntimeSpec stored = d.comfy(d.scratch / "stored");
  ASSERT_TRUE(put_record(d.store(), runtime_kind("comfy"), "s", stored, write_runtime_spec).ok());
  // The active runtime still lacks the nodes, so the search moves on to the stored one.
  EXPECT_EQ(locate_lipsync_comfy(*d.studio, d.runtimes).value()->root, stored.root);
  EXPECT_TRUE(lipsync_comfy_ready(stored));
  EXPECT_FALSE(lipsync_comfy_ready(d.comfy(d.scratch / "nocuda", true, false)));
  // Stored runtimes come before the managed copy, so this one has to go before the next step.
  ASSERT_TRUE(d.store().remove(runtime_kind("comfy"), "s").ok());

  // The studio's own copy, checked as a managed portable build.
  RuntimeSpec managed = d.comfy(managed_lipsync_comfy(d.runtimes) / "ComfyUI_windows_portable" / "ComfyUI");
  // main.py sits two folders below the managed one, within the search depth of 3.
  auto found = locate_lipsync_comfy(*d.studio, d.runtimes).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, managed.root);
  EXPECT_TRUE(found->managed);
  // This folder has main.py and a Python, so only the final readiness check can refuse it.
  EXPECT_EQ(validate_lipsync_comfy_dir(d.scratch / "plain").error().text(), kTextComfyLacksH3);
  fs::create_directories(d.scratch / "empty");
  EXPECT_EQ(validate_lipsync_comfy_dir(d.scratch / "empty").error().text(), "安装包缺少 main.py");
}

TEST(LipsyncDiscovery, StatusShowsEachPartAndTheSnapshotNeverWaitsForAProbe) {
  Discovery d;
  fs::path host = d.scratch / "host";
  // The one-second sleep makes waiting for the probe visible against the 500 ms bound below.
  write_script(host / "python3", "sleep 1; exit 0");
  d.path({host});
  // The archive without an unpacked environment is what gives "cached" below.
  testing::write_file(package_archive_path(lipsync_comfy_folder(d.runtimes), lipsync_comfy_package()), "7z");

  // Before any refresh: the last known status is the not-found one, at once.
  auto start = std::chrono::steady_clock::now();
  auto first = lipsync_status_last_known(*d.studio);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_EQ((*first)["python_path"], nullptr);
  // Polls for up to 100 × 50 ms, about 5 s, until the refresh in the background has stored a path.
  for (int i = 0; i < 100 && (*lipsync_status_last_known(*d.studio))["python_path"].is_null(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto v = lipsync_status(*d.studio).value();
  EXPECT_EQ(v["comfy"], "cached");
  EXPECT_EQ(v["ffmpeg"], "missing");
  EXPECT_EQ(v["python"], "missing");
  EXPECT_EQ(v["python_in_use"], false);
  EXPECT_EQ(v["python_path"], (host / "python3").string());
  EXPECT_EQ(v["comfy_path"], nullptr);
  EXPECT_EQ(v["runtime_root"], d.runtimes.string());
  EXPECT_EQ(v["download_id"], "lipsync-environment");
  EXPECT_EQ((*lipsync_status_last_known(*d.studio))["python_path"], (host / "python3").string());

  RuntimeSpec env = d.comfy(d.scratch / "ComfyUI");
  ASSERT_TRUE(put_record(d.store(), runtime_kind("comfy"), "s", env, write_runtime_spec).ok());
  v = lipsync_status(*d.studio).value();
  EXPECT_EQ(v["comfy"], "ready");
  EXPECT_EQ(v["python"], "missing");
  // With an environment present its own Python is reported in place of the host's.
  EXPECT_EQ(v["python_path"], env.program.string());
  EXPECT_EQ(v["python_in_use"], true);
  // An empty folder under the right key is enough for "ready".
  fs::create_directories(lipsync_deps_cache_key(d.runtimes, env));
  EXPECT_EQ(lipsync_status(*d.studio).value()["python"], "ready");
  // Environment and dependencies are both there now, so the missing tools alone leave the result
  // empty.
  EXPECT_FALSE(find_lipsync_runtime(*d.studio).value());  // no FFmpeg yet
}

}  // namespace
}  // namespace tessarix::studio
