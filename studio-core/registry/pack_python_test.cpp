/*
 * Runs the installers against shell scripts that take the place of Python and uv, so whole command
 * lines can be compared without a network or a real install. The scripts append their arguments to
 * calls.log in their own folder, and calls() turns that log back into argument lists. Tests steer
 * the exit codes and probe output by writing small files beside the script before the call under
 * test.
 */
#include "studio-core/registry/pack_python.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "studio-core/registry/registry_api.h"
#include "studio-core/registry/registry_lookup.h"
#include "studio-core/store/roots.h"
#include "studio-core/testing/fake_machine.h"

namespace tessarix::studio {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;
using testing::write_script;
namespace fs = std::filesystem;

// A stand-in for the runtime's interpreter and for uv: records every call
// (arguments split by U+001F, one call a line), answers `-m pip --version`
// with the code in pip.code, and `-c <probe>` with probe.<n> (its exit code
// in probe.<n>.code), one file per pass.
constexpr const char* kRecorder = R"(d=$(dirname "$0")
for a in "$@"; do printf '%s\037' "$a" | tr '\n' ' '; done >> "$d/calls.log"; echo >> "$d/calls.log"
if [ "$1 $2 $3" = "-m pip --version" ]; then exit $(cat "$d/pip.code" 2>/dev/null || echo 0); fi
if [ "$1" = "-c" ]; then
  n=$(( $(cat "$d/probe.n" 2>/dev/null || echo 0) + 1 )); echo $n > "$d/probe.n"
  cat "$d/probe.$n" 2>/dev/null; exit $(cat "$d/probe.$n.code" 2>/dev/null || echo 0)
fi
exit $(cat "$d/install.code" 2>/dev/null || echo 0))";

struct PackPythonTest : ::testing::Test, testing::FakeMachineStudio {
  fs::path bin = scratch / "py";
  RuntimeSpec runtime;
  fs::path target = scratch / "target";
  fs::path requirements = scratch / "requirements.txt";

  PackPythonTest() {
    write_script(bin / "python", kRecorder);
    runtime = RuntimeSpec{"comfy-1", scratch / "ComfyUI", bin / "python", "0.3", false};
    fs::create_directories(runtime.root);
    RegistryEndpoints e;
    // The recorder never contacts an index; this value just has to turn up in the recorded
    // arguments.
    e.python_index = "http://127.0.0.1:9/simple";
    set_registry_endpoints_override(e);
  }
  // The override outlives the fixture object unless it is cleared, and would then reach later
  // tests.
  ~PackPythonTest() override { set_registry_endpoints_override(std::nullopt); }

  // The calls after the pip check, each as its argument list.
  std::vector<std::vector<std::string>> calls(const fs::path& dir) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir / "calls.log");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      std::size_t p = 0;
      // Each argument is closed by its own separator, so an empty argument survives as an empty
      // string. The recorder turns newlines into spaces, which keeps the many-line probe source on
      // one log line.
      for (std::size_t s; (s = line.find('\x1f', p)) != std::string::npos; p = s + 1) args.push_back(line.substr(p, s - p));
      // An import probe has three arguments as well, but its last one is the target folder, so it
      // is kept.
      if (args.size() == 3 && args[2] == "--version") continue;
      out.push_back(args);
    }
    return out;
  }
  // Spelled out instead of calling common_install_args, so a change to the shared arguments shows
  // up as a failure.
  std::vector<std::string> common() {
    return {"--index-url", "http://127.0.0.1:9/simple", "--only-binary", ":all:", "--target", target.string()};
  }
  std::vector<std::string> pip_prefix() {
    return {"-m", "pip", "--isolated", "install", "--no-input", "--disable-pip-version-check"};
  }
  static std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TEST_F(PackPythonTest, PipCommandLines) {
  // Mixes a plain requirement, a comment line, a blank line and a marker with a trailing comment;
  // all of it must pass the screening.
  write_file(requirements, "numpy<2\n# a comment\n\nscipy>=1.0 ; python_version>'3' # why\n");
  ASSERT_TRUE(install_pack_requirements(*studio, runtime, "comfyui-kjnodes", requirements, target, true, nullptr).ok());
  ASSERT_TRUE(install_pack_requirements(*studio, runtime, "tessarin-tts", requirements, target, false, nullptr).ok());
  ASSERT_TRUE(install_python_package(*studio, runtime, "x-fix-pillow", target, "pillow", nullptr).ok());
  ASSERT_TRUE(install_requirement_lines(*studio, runtime, "comfyui-foo", {"numpy<2", "torch"}, target, nullptr).ok());
  auto base = cat(pip_prefix(), common());
  // ElementsAre fixes both order and number, so this also shows that each request started the
  // installer exactly once.
  EXPECT_THAT(calls(bin), ElementsAre(cat(base, {"-r", requirements.string()}),
                                      cat(base, {"--no-deps", "-r", requirements.string()}),
                                      cat(base, {"--no-deps", "--", "pillow"}),
                                      cat(base, {"--", "numpy<2", "torch"})));
  EXPECT_TRUE(fs::exists(dir() / "logs" / "comfy-comfyui-kjnodes.log"));
}

TEST_F(PackPythonTest, RequirementFilesCannotSteerPip) {
  // The pin sits on a continued line, so it is found only if the two lines are joined or the
  // second is read on its own; either way it must turn on --require-hashes.
  write_file(requirements, "numpy==1.0 \\\n  --hash=sha256:0123abcd\n");
  ASSERT_TRUE(install_pack_requirements(*studio, runtime, "p", requirements, target, true, nullptr).ok());
  EXPECT_THAT(calls(bin).back(), ::testing::Contains("--require-hashes"));
  for (std::string bad : {"--extra-index-url http://evil/simple\nnumpy\n", "-r other.txt\n", "-e .\n",
                          "pkg @ https://evil/pkg.whl\n", "./local-dir\n", "numpy==${EVIL}\n", "git+https://x/y\n"}) {
    write_file(requirements, bad);
    auto r = install_pack_requirements(*studio, runtime, "p", requirements, target, true, nullptr);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), kTextRegistryManualDependencies);
  }
  // An unreadable file must fail, unlike a readable one with no requirements, which succeeds.
  auto missing = install_pack_requirements(*studio, runtime, "p", scratch / "none.txt", target, true, nullptr);
  EXPECT_FALSE(missing.ok());
  // The names break different rules: a dash in front, a blank inside, no characters at all, and a
  // slash.
  for (std::string bad : {"--index-url=http://evil", "-e", "a b", "", "x/y"}) {
    EXPECT_FALSE(install_python_package(*studio, runtime, "p", target, bad, nullptr).ok()) << bad;
  }
}

TEST_F(PackPythonTest, UvStandsInForAMissingPip) {
  // Makes the recorder exit with 1 on the pip check, so python_installer turns to uv, which at
  // first is nowhere to be found.
  write_file(bin / "pip.code", "1");
  auto none = install_python_package(*studio, runtime, "p", target, "pillow", nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), kTextNoPythonInstaller);

  // Found in the home folder, on PATH, then below the runtimes' tools, the
  // last one winning over the others.
  fs::path tools = load_roots(store()).value().runtimes / "tools" / "uv-0.5";
  // Folders are added from the lowest priority to the highest and the earlier ones stay, so each
  // round shows the new uv taking over. calls(dir) reads the log beside the uv that should have
  // run.
  for (fs::path dir : {home / ".local" / "bin", scratch / "bin", tools}) {
    write_script(dir / "uv", kRecorder);
    auto r = install_python_package(*studio, runtime, "p", target, "pillow", nullptr);
    ASSERT_TRUE(r.ok()) << dir << ": " << r.error().chain();
    EXPECT_THAT(calls(dir).back(), ElementsAreArray(cat(cat({"--no-config", "pip", "install", "--python",
                                                            runtime.program.string()},
                                                           common()),
                                                       {"--no-deps", "--", "pillow"})));
  }
  // The uv below the tools folder is the one now chosen, so its exit code is the one that must
  // reach the error text.
  write_file(tools / "install.code", "3");
  auto failed = install_python_package(*studio, runtime, "p", target, "pillow", nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().text(), HasSubstr("exit code: 3"));
}

TEST_F(PackPythonTest, ImportCheckRepairsMissingModulesAndFailsWhenItNeverPasses) {
  // Picked by position: the log name expected below needs this entry to be the pack called
  // "tessarin-tts".
  const PinnedNodePack& tts = pinned_node_packs()[2];
  // Sets what the n-th probe prints and the code it exits with; the recorder keeps its own count
  // in probe.n.
  auto probe = [&](int n, std::string out, int code) {
    write_file(bin / ("probe." + std::to_string(n)), out);
    write_file(bin / ("probe." + std::to_string(n) + ".code"), std::to_string(code));
  };
  probe(1, "MISSING_MODULE:cv2\n", 2);
  probe(2, "noise\nMISSING_MODULE: PIL \n", 2);
  probe(3, "", 0);
  ASSERT_TRUE(tts_import_check(*studio, runtime, tts, target, nullptr).ok());
  auto c = calls(bin);
  // Three probes at 0, 2 and 4 with installs at 1 and 3; the pip checks before the installs are
  // filtered out by calls().
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0][2], target.string());
  EXPECT_EQ(c[1].back(), "opencv-python-headless");
  EXPECT_EQ(c[3].back(), "pillow");
  EXPECT_TRUE(fs::exists(dir() / "logs" / "comfy-tessarin-tts-fix-opencv-python-headless.log"));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> passes;
  } cases[] = {
      {"the same module again", {{"MISSING_MODULE:cv2\n", 2}, {"MISSING_MODULE:cv2\n", 2}}},
      {"a traceback without a module", {{"Traceback...\nValueError\n", 1}}},
      {"an empty module", {{"MISSING_MODULE:\n", 2}}},
      {"a module that is no package name", {{"MISSING_MODULE:--index-url=http://x\n", 2}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Restarts the recorder's count at 1. Without this the first case would go on at probe 4,
    // after the three probes above.
    fs::remove(bin / "probe.n");
    for (std::size_t i = 0; i < k.passes.size(); ++i) probe(static_cast<int>(i + 1), k.passes[i].first, k.passes[i].second);
    auto r = tts_import_check(*studio, runtime, tts, target, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), kTextSpeechDepsUnverified);
  }
  // Eight repairs and still failing.
  fs::remove(bin / "probe.n");
  // Nine different names, so the check for a repeated package cannot end the loop before the
  // repair limit does.
  const char* modules[] = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};
  for (int i = 0; i < 9; ++i) probe(i + 1, std::string("MISSING_MODULE:") + modules[i] + "\n", 2);
  // Drops the calls of the earlier cases, so that the count below covers this run alone.
  fs::remove(bin / "calls.log");
  auto r = tts_import_check(*studio, runtime, tts, target, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(calls(bin).size(), 17u);  // nine probes, eight installs

  // An interpreter that cannot be started has to give a different error from one whose imports
  // fail.
  RuntimeSpec gone = runtime;
  gone.program = scratch / "no-python";
  auto cannot = tts_import_check(*studio, gone, tts, target, nullptr);
  ASSERT_FALSE(cannot.ok());
  EXPECT_EQ(cannot.error().text(), kTextSpeechDepsCheckFailed);
}

}  // namespace
}  // namespace tessarix::studio
