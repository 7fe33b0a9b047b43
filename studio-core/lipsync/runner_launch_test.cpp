/*
 * Checks how the lip-sync runtime's Python is started, how the bundle's runner scripts are
 * patched, and how the Triton check decides. Some tests just inspect the options or files that
 * were built; others run real Python and read back what the child saw, as JSON on its output or
 * through the record the fake GPU modules leave. Each case lays out its own scratch folder, so
 * nothing written for one can help or spoil the next. Tests that launch Python skip themselves
 * when the interpreter is absent.
 */
#include "studio-core/lipsync/runner_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/value.h"
#include "platform/process/process.h"
#include "studio-core/testing/lipsync_runner_testing.h"
#include "studio-core/testing/lipsync_testing.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Keeps scanning after a match, so of several entries with one name the last counts: CC=a followed
// by CC=b gives b. nullopt means the name was not set at all, which is not the same as set to an
// empty string.
std::optional<std::string> env_value(const platform::ProcessOptions& o, const std::string& name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : o.env_set)
    if (k == name) found = v;
  return found;
}

// A lip-sync runtime on Debian's Python: the ComfyUI root with the MiniMax
// model module, a dependency folder, and the bundle's SOL kernel.
struct Runner {
  // Must stay the first field: the paths below are initialised from it in declaration order,
  // custom_nodes in turn from folder, and runtime from root and deps.
  testkit::TempDir scratch;
  fs::path root = scratch / "ComfyUI";
  fs::path deps = scratch / "deps";
  fs::path folder = scratch / "run-abc123";
  fs::path custom_nodes = folder / "bundle" / "custom_nodes";
  LipsyncRuntime runtime{RuntimeSpec{"lipsync-test", root, testing::kDebianPython, "本机版本", false}, deps,
                         scratch / "tools"};
  Runner() {
    // The run folder and custom_nodes are deliberately not made here, which lets a test leave the
    // kernel folder out.
    fs::create_directories(root);
    fs::create_directories(deps);
    testing::write_fake_minimax_model(root);
  }
  // The cancel callback gives the same answer at each poll, so a cancelled check is cancelled from
  // its first poll on.
  Status check(bool cancel = false) {
    return run_triton_check(runtime, folder, custom_nodes / "ComfyUI-sol-attn" / "sol_kernel", folder / "triton.log",
                            "/usr/bin:/bin", [cancel] { return cancel; });
  }
};

TEST(LipsyncPythonCommand, StartsTheRuntimesPythonThroughTheBootstrap) {
  Runner r;
  auto o = build_lipsync_python_command(r.runtime, r.deps, "/tools:/usr/bin");
  EXPECT_EQ(o.program, testing::kDebianPython);
  EXPECT_EQ(o.cwd, r.root);
  // An assertion that ends the test, because the iterator range and the indexes below would run
  // past a shorter list.
  ASSERT_EQ(o.args.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(o.args.begin(), o.args.begin() + 4)),
            (std::vector<std::string>{"-X", "utf8", "-u", "-c"}));
  // The bootstrap travels as the text after -c, and the dependency folder is its own first
  // argument. A caller appends the script to run and that script's arguments after these six.
  EXPECT_EQ(o.args[4], lipsync_bootstrap_script());
  EXPECT_EQ(o.args[5], r.deps.string());
  EXPECT_EQ(env_value(o, "PATH"), "/tools:/usr/bin");
  EXPECT_EQ(env_value(o, "PYTHONUTF8"), "1");
  EXPECT_EQ(env_value(o, "PYTHONNOUSERSITE"), "1");
  // The same text is also handed down in the environment, because the patched service starts a
  // further Python and takes its -c text from this variable.
  EXPECT_EQ(env_value(o, "TESSARIX_LIPSYNC_BOOTSTRAP"), std::string(lipsync_bootstrap_script()));
  EXPECT_EQ(env_value(o, "TRITON_CACHE_DIR"), (r.deps / ".triton-cache").string());
  // Nothing was put at the tcc path under deps, so CC must be left out and not set to a path that
  // does not exist.
  EXPECT_EQ(env_value(o, "CC"), std::nullopt);
  EXPECT_THAT(o.env_unset, ::testing::UnorderedElementsAre("PYTHONPATH", "PYTHONHOME"));
}

TEST(LipsyncPythonCommand, NamesTccOnlyWhenItIsARegularFile) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& tcc);
    bool named;
  };
  // In the link case the target is a regular file, so a check that followed links would name it.
  // The expected nullopt means the entry itself is judged, not what it points to.
  const Case cases[] = {
      {"file", [](const fs::path& t) { testkit::write_file(t, "MZ"); }, true},
      {"folder", [](const fs::path& t) { fs::create_directories(t); }, false},
      {"link to a file",
       [](const fs::path& t) {
         testkit::write_file(t.parent_path() / "real.exe", "MZ");
         fs::create_symlink(t.parent_path() / "real.exe", t);
       },
       false},
  };
  for (const Case& c : cases) {
    Runner r;
    const fs::path tcc = r.deps / "triton" / "runtime" / "tcc" / "tcc.exe";
    // Makes just the parent folder; the case's own function decides what stands at tcc.exe.
    fs::create_directories(tcc.parent_path());
    c.make(tcc);
    auto o = build_lipsync_python_command(r.runtime, r.deps, "/usr/bin");
    EXPECT_EQ(env_value(o, "CC"), c.named ? std::optional(tcc.string()) : std::nullopt) << c.name;
  }
}

// The bootstrap itself, run for real: the script's folder and then the
// dependency folder lead the import path, the script gets its own argv, no
// bytecode is written, and without tcc no CUDA variable is touched.
TEST(LipsyncPythonCommand, BootstrapRunsTheScriptWithTheDependencyFolder) {
  if (!fs::exists(testing::kDebianPython)) GTEST_SKIP() << "needs Python";
  Runner r;
  // depmod exists only in the dependency folder and helper only beside the script, so each import
  // proves one entry of the import path.
  testkit::write_file(r.deps / "depmod.py", "WHERE = 'deps'\n");
  testkit::write_file(r.scratch / "scripts" / "helper.py", "WHERE = 'beside'\n");
  testkit::write_file(r.scratch / "scripts" / "show.py", R"PY(import json, os, sys
import depmod, helper
print(json.dumps({"argv": sys.argv, "name": __name__, "path": sys.path[:2], "deps": depmod.WHERE,
                  "helper": helper.WHERE, "no_bytecode": sys.dont_write_bytecode,
                  "env": {k: os.environ.get(k) for k in ("TESSARIX_LIPSYNC_DEPENDENCIES", "CUDA_PATH",
                          "CUDA_HOME", "TRITON_LIBCUDA_PATH", "PYTHONPATH", "PYTHONUTF8")}}))
)PY");
  auto o = build_lipsync_python_command(r.runtime, r.deps, "/usr/bin:/bin");
  o.args.push_back((r.scratch / "scripts" / "show.py").string());
  o.args.push_back("--flag");
  o.args.push_back("值");
  // Real values instead of leaving the three unset, so a bootstrap that overwrote or cleared one
  // would show up in the script's output.
  o.env_set.emplace_back("CUDA_PATH", "/opt/cuda");
  o.env_set.emplace_back("CUDA_HOME", "/opt/cuda-home");
  o.env_set.emplace_back("TRITON_LIBCUDA_PATH", "/opt/libcuda");
  platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(30);
  // Inherited from the studio's own environment, and dropped.
  ::setenv("PYTHONPATH", "/elsewhere", 1);
  // PYTHONPATH sits in this process's own environment, so env_unset has to take it away from the
  // child. It is cleared again before the first assertion, since an early return would leave it
  // set for later tests.
  auto run = platform::run_process(o, limits);
  ::unsetenv("PYTHONPATH");
  ASSERT_TRUE(run.ok()) << run.error().chain();
  ASSERT_TRUE(run->status && run->status->success()) << run->err;
  // Parsed without exceptions, so output that is not JSON fails the next assertion and is printed
  // there instead of throwing.
  auto seen = json::Value::parse(run->out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << run->out;
  EXPECT_EQ(seen["argv"], (json::Value{(r.scratch / "scripts" / "show.py").string(), "--flag", "值"}));
  EXPECT_EQ(seen["name"], "__main__");
  // The order matters as well as the presence: a module beside the script wins over one of the
  // same name among the dependencies.
  EXPECT_EQ(seen["path"], (json::Value{(r.scratch / "scripts").string(), r.deps.string()}));
  EXPECT_EQ(seen["deps"], "deps");
  EXPECT_EQ(seen["helper"], "beside");
  EXPECT_EQ(seen["no_bytecode"], true);
  EXPECT_EQ(seen["env"]["TESSARIX_LIPSYNC_DEPENDENCIES"], r.deps.string());
  EXPECT_EQ(seen["env"]["CUDA_PATH"], "/opt/cuda");
  EXPECT_EQ(seen["env"]["CUDA_HOME"], "/opt/cuda-home");
  EXPECT_EQ(seen["env"]["TRITON_LIBCUDA_PATH"], "/opt/libcuda");
  // os.environ.get gives None for an absent variable, which arrives here as JSON null.
  EXPECT_EQ(seen["env"]["PYTHONPATH"], nullptr);
  EXPECT_EQ(seen["env"]["PYTHONUTF8"], "1");
  // Importing depmod would have made this folder if bytecode writing were on.
  EXPECT_FALSE(fs::exists(r.deps / "__pycache__"));
}

TEST(LipsyncRunnerPatch, StartsTheTextRunnerThroughTheBootstrapAndImportsOurGraphModule) {
  Runner r;
  const fs::path runtime = r.folder / "bundle" / "runtime";
  testing::write_lipsync_runner_scripts(runtime);
  ASSERT_TRUE(patch_lipsync_runner(runtime).ok());

  const std::string service = testkit::read_file(runtime / "h3_progressive_service.py");
  // The new launch line reads os.environ, so the patch has to add the import of os too.
  EXPECT_THAT(service, HasSubstr("import math\nimport os\nimport subprocess\n"));
  EXPECT_THAT(service, HasSubstr("    command = [sys.executable,'-X','utf8','-u','-c',"
                                 "os.environ['TESSARIX_LIPSYNC_BOOTSTRAP'],os.environ['TESSARIX_LIPSYNC_DEPENDENCIES'],"
                                 "str(bundle/'h3_text_shared_runner.py'),*args]\n"));
  const std::string runner = testkit::read_file(runtime / "h3_text_shared_runner.py");
  // The bundle's function is cut out from its def up to speech_prompt and replaced by an import of
  // the same name, so the runner's existing calls reach our module.
  EXPECT_THAT(runner, HasSubstr("        return json.loads(reply.read() or b\"null\")\n\n\n"
                                "from tessarix_trial_graph import execute_graph\n\n\ndef speech_prompt(text):\n"));
  EXPECT_THAT(runner, ::testing::Not(HasSubstr("the bundle's own graph runner")));
  EXPECT_EQ(testkit::read_file(runtime / "tessarix_trial_graph.py"), lipsync_trial_graph_module());
}

TEST(LipsyncRunnerPatch, RefusesScriptsThatAreNotTheVerifiedOnes) {
  // Added to a service script that already launches the runner, this gives two matches, and the
  // patch must refuse when the line to replace is not unique.
  const std::string launch = "command = [sys.executable,'-u',str(bundle/'h3_text_shared_runner.py'),";
  const std::string runner = testing::kTextRunnerScript;
  struct Case {
    const char* name;
    std::string service;
    std::string runner;
    const char* error;
  };
  // In the last case speech_prompt stands both before and after execute_graph. The one in front is
  // enough to refuse the script, although a usable end follows.
  const Case cases[] = {
      {"launch line twice", std::string(testing::kServiceScript) + launch + "]\n", runner, kTextRunnerEntryChanged},
      {"no launch line", "import math\nimport sys\n", runner, kTextRunnerEntryChanged},
      {"no graph entry", testing::kServiceScript, "def speech_prompt(text):\n    pass\n", kTextGraphEntryMissing},
      {"no end of the graph entry", testing::kServiceScript, "def execute_graph(*a):\n    pass\n", kTextGraphEntryChanged},
      {"end before the entry", testing::kServiceScript,
       "def speech_prompt(t):\n    pass\ndef execute_graph(*a):\n    pass\ndef speech_prompt(t):\n    pass\n",
       kTextGraphEntryChanged},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    testkit::write_file(dir / "h3_progressive_service.py", c.service);
    testkit::write_file(dir / "h3_text_shared_runner.py", c.runner);
    Status s = patch_lipsync_runner(dir.path());
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.error) << c.name;
    // Refused before anything is written.
    EXPECT_EQ(testkit::read_file(dir / "h3_progressive_service.py"), c.service) << c.name;
    // In the three graph entry cases the service script is good, so its unchanged text above shows
    // that a bad runner also holds back the service's patch.
    EXPECT_EQ(testkit::read_file(dir / "h3_text_shared_runner.py"), c.runner) << c.name;
    EXPECT_FALSE(fs::exists(dir / "tessarix_trial_graph.py")) << c.name;
  }

  testkit::TempDir empty;
  // Both scripts are absent here, and the error names the service script.
  Status missing = patch_lipsync_runner(empty.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().chain(), HasSubstr("h3_progressive_service.py"));
}

// The real check script against the stand-in GPU modules.
TEST(LipsyncTritonCheck, PassesOnlyWhenCudaTritonTheKernelAndSolAllWork) {
  if (!fs::exists(testing::kDebianPython)) GTEST_SKIP() << "needs Python";
  struct Case {
    const char* name;
    testing::FakeGpu gpu;
    bool sol_callable;
    const char* error;  // nullptr: passes
  };
  // Each failing case differs from the passing one in a single point, so the expected message can
  // be tied to that step of the check.
  const Case cases[] = {
      {"all there", {}, true, nullptr},
      {"no CUDA", {.cuda = false}, true, "当前 PyTorch 无法访问 NVIDIA CUDA"},
      {"another back end", {.backend = "hip"}, true, "Triton 未启用 CUDA 后端"},
      {"wrong kernel result", {.wrong_result = true}, true, "Triton CUDA 测试计算结果异常"},
      {"no sol_attn", {}, false, "SOL 注意力模块未提供可调用的后端"},
  };
  for (const Case& c : cases) {
    Runner r;
    testing::write_fake_gpu_modules(r.deps, c.gpu);
    testing::write_sol_kernel(r.custom_nodes, c.sol_callable);
    Status s = r.check();
    if (!c.error) {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().chain();
      EXPECT_THAT(testkit::read_file(r.folder / "triton.log"), HasSubstr("Triton CUDA check passed"));
      auto seen = testing::fake_gpu_seen(r.deps);
      // The kernel folder reaches the script in canonical form, so the expected path is made
      // canonical as well; a link in the scratch path would otherwise break the comparison.
      EXPECT_EQ(seen["argv"], (json::Value{(r.folder / "triton-check.py").string(), r.root.string(),
                                           fs::canonical(r.custom_nodes / "ComfyUI-sol-attn" / "sol_kernel").string()}));
      for (const char* name : {"TEMP", "TMP", "TMPDIR"}) EXPECT_EQ(seen["env"][name], (r.folder / "tmp").string()) << name;
      EXPECT_EQ(seen["cwd"], r.root.string());
      EXPECT_TRUE(fs::is_directory(r.folder / "tmp"));
      EXPECT_EQ(testkit::read_file(r.folder / "triton-check.py"), lipsync_triton_check_script());
      // The checks after the branch read s.error(), which a passing status does not have.
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.name;
    // The outer text carries just the label and the exit code; the reason printed by the script is
    // found further down the chain.
    EXPECT_THAT(s.error().text(), HasSubstr(std::string(kTritonCheckLabel) + "失败（exit code: 1）")) << c.name;
    EXPECT_THAT(s.error().chain(), HasSubstr(c.error)) << c.name;
  }
}

TEST(LipsyncTritonCheck, StopsForAMissingKernelFolderAModelModuleAndACancel) {
  if (!fs::exists(testing::kDebianPython)) GTEST_SKIP() << "needs Python";
  {
    Runner r;
    testing::write_fake_gpu_modules(r.deps);
    // The run folder exists, so the absent kernel folder is the one thing that can stop this
    // check.
    fs::create_directories(r.folder);
    Status s = r.check();
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().chain(), HasSubstr("sol_kernel"));
    EXPECT_FALSE(fs::exists(r.folder / "triton.log"));  // nothing ran
  }
  {
    Runner r;
    testing::write_fake_gpu_modules(r.deps);
    testing::write_sol_kernel(r.custom_nodes);
    // Takes away the model module that Runner's constructor wrote, so the script starts and then
    // fails on its import.
    fs::remove_all(r.root / "comfy" / "ldm");
    Status s = r.check();
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().chain(), HasSubstr("ModuleNotFoundError"));
  }
  {
    Runner r;
    testing::write_fake_gpu_modules(r.deps);
    testing::write_sol_kernel(r.custom_nodes);
    Status s = r.check(/*cancel=*/true);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "已暂停");
    // A null record means the fake GPU modules never got to note their use before the cancel took
    // effect.
    EXPECT_TRUE(testing::fake_gpu_seen(r.deps).is_null());
  }
}

}  // namespace
}  // namespace tessarix::studio
