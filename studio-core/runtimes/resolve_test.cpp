#include "studio-core/runtimes/resolve.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/test_support.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/programs.h"

namespace tessarix::studio {
namespace {

using namespace std::chrono_literals;
using testing::FakeMachine;
using testing::write_script;
using testing::StudioFixture;
using testkit::write_file;

// A ComfyUI folder with its own venv.
void make_comfy(const fs::path& dir, const char* python = "venv/bin/python") {
  // Empty files are enough, because validate_comfyui_dir only asks whether main.py and an
  // interpreter are regular files. The package file under comfy marks the folder as a ComfyUI when
  // its path does not say so.
  write_file(dir / "main.py", "");
  write_file(dir / "comfy/__init__.py", "");
  write_file(dir / python, "");
}

// Puts the active record in the store directly, without going through detect_comfy, so a test
// decides exactly what resolve_runtime reads. The ASSERT inside leaves only this helper when it
// fails, not the calling test.
struct DiscoveryFixture : testing::FakeMachineStudio {
  void record_active(std::string_view engine, const RuntimeSpec& spec) {
    ASSERT_TRUE(put_record(store(), kRuntimeActiveKind, engine, spec, write_runtime_spec).ok());
  }
};

TEST(ResolveRuntime, ActiveRecordWhileItsFilesAreThere) {
  DiscoveryFixture f;
  make_comfy(f.scratch / "rec");
  // No search could produce this spec: validate_comfyui_dir draws a random id, and without a
  // version file it would report the local version. Equality below therefore proves that the
  // record was answered, although a usable install also sits in the home.
  RuntimeSpec spec{"id-1", f.scratch / "rec", f.scratch / "rec/venv/bin/python", "0.3", true};
  f.record_active("comfy", spec);
  make_comfy(f.home / "ComfyUI");
  EXPECT_EQ(resolve_runtime(*f.studio, "comfy").value(), spec);

  // Its main.py gone: discovery answers, and the stale record stays.
  fs::remove(f.scratch / "rec/main.py");
  auto found = resolve_runtime(*f.studio, "comfy");
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ((*found)->root, f.home / "ComfyUI");
  EXPECT_TRUE(f.store().get(kRuntimeActiveKind, "comfy").value().has_value());
}

TEST(ResolveRuntime, LlamaAndTelaFromThePathWithoutRecords) {
  DiscoveryFixture f;
  // With no program on the path both look-ups succeed with an empty optional. A runtime that is
  // not there is a value, and only an unknown engine name or a store failure is an error.
  EXPECT_EQ(resolve_runtime(*f.studio, "llama").value(), std::nullopt);
  EXPECT_EQ(resolve_runtime(*f.studio, "tela").value(), std::nullopt);
  write_script(f.scratch / "bin/llama-server", "exit 0");
  // The two scripts differ on purpose: tela is run and its printed line becomes the version, while
  // llama-server is not run and gets the fixed local text.
  write_script(f.scratch / "bin/tela", "echo tela 1.2");
  auto llama = resolve_runtime(*f.studio, "llama").value();
  ASSERT_TRUE(llama);
  EXPECT_EQ(llama->program, f.scratch / "bin/llama-server");
  EXPECT_EQ(llama->version, "本机版本");
  EXPECT_FALSE(llama->managed);
  auto tela = resolve_runtime(*f.studio, "tela").value();
  ASSERT_TRUE(tela);
  EXPECT_EQ(tela->version, "tela 1.2");
  // Nothing was written.
  EXPECT_FALSE(f.store().get(kRuntimeActiveKind, "llama").value().has_value());
  EXPECT_EQ(resolve_runtime(*f.studio, "sd").error().text(), "未知引擎");
}

TEST(ResolveRuntime, StoreErrorsAreErrors) {
  DiscoveryFixture f;
  // The id is a number where a spec holds text, so the record exists but cannot be read. That has
  // to surface as an error and not count as "no record", which would fall through to the search
  // path.
  ASSERT_TRUE(f.store().put_text(kRuntimeActiveKind, "llama", "{\"id\":1}").ok());
  EXPECT_FALSE(resolve_runtime(*f.studio, "llama").ok());
}

TEST(DiscoverComfyui, RunningProcessComesFirst) {
  DiscoveryFixture f;
  // An install that would be found by itself, so the expected root below shows that running
  // processes are looked at first.
  make_comfy(f.home / "ComfyUI");
  fs::path running = f.scratch / "opt/My ComfyUI";
  make_comfy(running);
  write_file(f.scratch / "py/bin/python3.11", "");
  // The bash entry also has main.py among its arguments and must be passed over, since it is no
  // Python. The second entry has a space in its folder name, and its interpreter lies outside that
  // folder. The folder has a venv of its own, so the expected program can only come from the
  // process entry.
  f.machine.processes = {
      {"bash", "/bin/bash", {"/bin/bash", "main.py"}, {}},
      {"python3.11", f.scratch / "py/bin/python3.11",
       {(f.scratch / "py/bin/python3.11").string(), (running / "main.py").string(), "--port", "8188"},
       {}}};
  auto spec = discover_comfyui(*f.studio);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->root, running);
  EXPECT_EQ(spec->program, f.scratch / "py/bin/python3.11");
  EXPECT_FALSE(spec->managed);
}

TEST(DiscoverComfyui, RunningProcessWithARelativeMainPy) {
  DiscoveryFixture f;
  fs::path running = f.scratch / "work";  // no "comfy" in the path: the package folder tells
  make_comfy(running);
  // The arguments name main.py without a folder, so the last field, the working directory, is what
  // leads to the root.
  f.machine.processes = {{"python", running / "venv/bin/python",
                          {"venv/bin/python", "main.py", "--listen"}, running}};
  auto spec = discover_comfyui(*f.studio);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->root, running);
  EXPECT_EQ(spec->program, running / "venv/bin/python");
}

TEST(DiscoverComfyui, DesktopApplicationCodeWithItsBasePathVenv) {
  DiscoveryFixture f;
  fs::path code = f.home / ".local/share/@comfyorgcomfyui-electron/resources/ComfyUI";
  write_file(code / "main.py", "");
  fs::path base = f.home / "Documents/ComfyUI";
  write_file(base / ".venv/bin/python", "");
  // The spaces inside the quotes check that the base path is trimmed before use. The application's
  // code folder has no interpreter, so the expected program can only be reached through this
  // setting.
  write_file(f.home / ".config/ComfyUI/config.json",
             "{\"basePath\":\"  " + base.string() + "  \",\"other\":1}");
  auto spec = discover_comfyui(*f.studio);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->root, code);
  EXPECT_EQ(spec->program, base / ".venv/bin/python");
}

TEST(DiscoverComfyui, DesktopApplicationFromItsRunningProcess) {
  DiscoveryFixture f;
  fs::path app = f.scratch / "opt/ComfyUI";
  write_file(app / "resources/ComfyUI/main.py", "");
  // There is no config.json in this test, so the base folder falls back to ComfyUI in the home. It
  // holds a venv but no main.py, so it cannot be taken for an install itself.
  write_file(f.home / "ComfyUI/.venv/bin/python", "");  // the default base folder
  // The only lead is the path of the executable: the code is found in resources/ComfyUI beside it.
  f.machine.processes = {{"ComfyUI", app / "comfyui", {(app / "comfyui").string()}, {}}};
  auto spec = discover_comfyui(*f.studio);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->root, app / "resources/ComfyUI");
  EXPECT_EQ(spec->program, f.home / "ComfyUI/.venv/bin/python");
}

TEST(DiscoverComfyui, UsualFoldersInOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // under the scratch folder
    const char* root;
    const char* program;
    bool managed;
  };
  // Paths are relative to the scratch folder. The managed case also lays out a complete install in
  // Downloads, which pins the studio's runtimes root as the earlier stop. The Downloads case adds
  // a folder without "comfy" in its name, which must not be the answer.
  const Case cases[] = {
      {"portable package in home",
       {"home/ComfyUI_windows_portable/ComfyUI/main.py",
        "home/ComfyUI_windows_portable/python_embeded/python.exe"},
       "home/ComfyUI_windows_portable/ComfyUI", "home/ComfyUI_windows_portable/python_embeded/python.exe",
       false},
      {"studio runtimes root is managed",
       {"studio/runtimes/comfy-048-nvidia/ComfyUI/main.py",
        "studio/runtimes/comfy-048-nvidia/python_embeded/python.exe", "home/Downloads/ComfyUI-x/main.py",
        "home/Downloads/ComfyUI-x/venv/bin/python"},
       "studio/runtimes/comfy-048-nvidia/ComfyUI", "studio/runtimes/comfy-048-nvidia/python_embeded/python.exe",
       true},
      {"a comfy folder in Downloads",
       {"home/Downloads/my-comfyui/main.py", "home/Downloads/my-comfyui/.venv/bin/python3",
        "home/Downloads/other/main.py"},
       "home/Downloads/my-comfyui", "home/Downloads/my-comfyui/.venv/bin/python3", false},
      {"a mounted volume",
       {"mnt/data/AI/ComfyUI/main.py", "mnt/data/AI/ComfyUI/venv/bin/python"}, "mnt/data/AI/ComfyUI",
       "mnt/data/AI/ComfyUI/venv/bin/python", false},
      {"StabilityMatrix packages",
       {"home/.config/StabilityMatrix/Packages/ComfyUI/main.py",
        "home/.config/StabilityMatrix/Packages/ComfyUI/venv/bin/python"},
       "home/.config/StabilityMatrix/Packages/ComfyUI",
       "home/.config/StabilityMatrix/Packages/ComfyUI/venv/bin/python", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps the files of one layout from answering for the next.
    DiscoveryFixture f;
    // The volume is listed in every case, but only the mounted volume case puts files below it, so
    // the others also show that an absent volume folder does not disturb the search.
    f.machine.volumes = {f.scratch / "mnt/data"};
    for (const char* file : c.files) write_file(f.scratch / file, "");
    auto spec = discover_comfyui(*f.studio);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->root, f.scratch / c.root);
    EXPECT_EQ(spec->program, f.scratch / c.program);
    EXPECT_EQ(spec->managed, c.managed);
  }
}

TEST(DiscoverComfyui, EnvironmentVariablesComeBeforeTheHome) {
  DiscoveryFixture f;
  make_comfy(f.home / "ComfyUI");
  make_comfy(f.scratch / "elsewhere");
  // The blanks around the path must be trimmed, or the folder would not exist and the install in
  // the home would win.
  f.machine.vars["COMFYUI_DIR"] = "  " + (f.scratch / "elsewhere").string() + " ";
  EXPECT_EQ(discover_comfyui(*f.studio)->root, f.scratch / "elsewhere");
}

TEST(DiscoverComfyui, NothingOnAnEmptyMachine) {
  DiscoveryFixture f;
  // Near misses: a volume with nothing laid out in it, a folder with "comfy" in its name but no
  // main.py, and a desktop configuration that does not parse. None of them may yield a result or
  // end the search with a failure.
  f.machine.volumes = {f.scratch / "mnt/empty"};
  write_file(f.home / "Documents/ComfyUI-notes/readme.txt", "");
  write_file(f.home / ".config/ComfyUI/config.json", "not json");
  EXPECT_EQ(discover_comfyui(*f.studio), std::nullopt);
}

// A FIFO in a file's place (as a dead mount's files behave) must not hold
// the search: it is not a version file, so the runtime has no version.
TEST(DiscoverComfyui, AFifoAtTheVersionFileDoesNotHoldTheSearch) {
  DiscoveryFixture f;
  make_comfy(f.home / "ComfyUI");
  const fs::path fifo = f.home / "ComfyUI" / "comfyui_version.py";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Shared ownership keeps the promise alive for the detached thread, which may still be inside
  // set_value when this function has its answer.
  auto found = std::make_shared<std::promise<std::optional<RuntimeSpec>>>();
  auto answer = found->get_future();
  // Detached and not joined, because joining a search blocked on the FIFO would hang the test
  // instead of failing it.
  std::thread([&f, found] { found->set_value(discover_comfyui(*f.studio)); }).detach();
  if (answer.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "discovery blocked on the FIFO";
    // Opening the write end releases a reader that waits in open, and closing it gives that reader
    // end of file. O_NONBLOCK makes this open fail at once when nobody is reading, so the test
    // cannot block here itself.
    int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // the blocked reader then sees its end
    if (unblock >= 0) ::close(unblock);
    // The thread holds the fixture by reference, so it has to finish the search before the return
    // destroys the fixture.
    answer.wait();
    return;
  }
  auto spec = answer.get();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->root, f.home / "ComfyUI");
  EXPECT_EQ(spec->version, "本机版本");
}

// A folder that never answers (a dead network mount) holds the search
// past its limit: the caller gets "nothing found" in time, and a caller
// after it does not wait again while that search is still held.
TEST(DiscoverComfyui, GivesUpAtItsLimitWhileAFolderNeverAnswers) {
  // Blocks whoever asks for the volumes until release is called. The flag stays true afterwards,
  // so a call that arrives after the release passes straight through and cannot miss the
  // notification.
  struct StuckMachine : FakeMachine {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<fs::path> volume_roots() const override {
      // The override is const, but locking and waiting change the mutex and the condition
      // variable.
      auto* self = const_cast<StuckMachine*>(this);
      std::unique_lock lock(self->mu);
      self->cv.wait(lock, [self] { return self->released; });
      return {};
    }
    void release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  };
  StudioFixture f;
  StuckMachine machine;
  machine.use_home(f.scratch / "home");
  // Kept so that the shared limits can be put back once the search has been tried with shorter and
  // longer ones.
  ProbeLimits saved = probe_limits();
  probe_limits().discovery = 300ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(discover_comfyui(*f.studio), std::nullopt);
  // The limit is 300 ms; the 5 s bound leaves room for a slow host and still tells a timed-out
  // search from one that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(discover_comfyui(*f.studio), std::nullopt);
  // The bound of 200 ms is below the 300 ms limit, so a second full wait could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms) << "a held search is not waited for again";

  // Once the folder answers, the held search ends and the next one runs.
  make_comfy(f.scratch / "home" / "ComfyUI");
  machine.release();
  // The search is now meant to finish, so it gets ample time.
  probe_limits().discovery = 10s;
  std::optional<RuntimeSpec> spec;
  // The held search ends on its own thread some time after the release, and calls made before that
  // still find nothing. Up to 100 tries with 20 ms between them give it about two seconds.
  for (int i = 0; i < 100 && !spec; ++i) {
    spec = discover_comfyui(*f.studio);
    if (!spec) std::this_thread::sleep_for(20ms);
  }
  // Comes before the ASSERT, which returns from the test on failure and would leave the changed
  // limit to later tests.
  probe_limits() = saved;
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->root, f.scratch / "home" / "ComfyUI");
}

TEST(DetectComfy, RecordsWhatItFindsWithoutStartingIt) {
  DiscoveryFixture f;
  EXPECT_EQ(detect_comfy(*f.studio).value(), std::nullopt);
  make_comfy(f.home / "ComfyUI");
  auto first = detect_comfy(*f.studio).value();
  ASSERT_TRUE(first);
  // One detection leaves two records of the same spec: the current one, keyed by the engine name,
  // and the version entry, keyed by the spec's own id. Both must be there and equal.
  auto active = get_record<RuntimeSpec>(f.store(), kRuntimeActiveKind, "comfy", read_runtime_spec);
  EXPECT_EQ(active.value(), first);
  auto version = get_record<RuntimeSpec>(f.store(), "runtime-comfy", first->id, read_runtime_spec);
  EXPECT_EQ(version.value(), first);
  // The second call answers the record, not a new search.
  auto second = detect_comfy(*f.studio).value();
  // The comparison includes the id, and every fresh validation draws a new one, so equality rules
  // out a second search.
  EXPECT_EQ(second, first);
}

TEST(ProbeComfyInstall, MinimaxComfyuiWithAHostPython) {
  DiscoveryFixture f;
  fs::path dir = f.scratch / "lipsync-comfy";
  write_file(dir / "main.py", "");
  EXPECT_EQ(probe_comfy_install(*f.studio, dir), std::nullopt);  // no MiniMax H3 nodes
  write_file(dir / "comfy_extras/nodes_minimax_h3.py", "");
  EXPECT_EQ(probe_comfy_install(*f.studio, dir), std::nullopt);  // no Python passes
  // The script exits 0 whatever it is asked, so it passes the import check without a real PyTorch
  // on the host.
  write_script(f.scratch / "bin/python3", "exit 0");
  auto spec = probe_comfy_install(*f.studio, dir);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->program, f.scratch / "bin/python3");
  // The candidate check falls back on the probe for a folder without its own Python.
  EXPECT_EQ(check_comfyui_candidate(*f.studio, dir, false)->root, dir);
}

}  // namespace
}  // namespace tessarix::studio

namespace tessarix::studio {
namespace {

// The real process table, narrowed to this test's processes so that other
// tests' ComfyUI stand-ins running at the same time are not seen.
class OwnProcesses : public FakeMachine {
 public:
  // Must be set before the first search, since an unset path is contained in every argument and
  // would filter out nothing.
  fs::path mine;
  std::vector<platform::RunningProcess> comfy_processes() const override {
    // The qualified call reads the real process table instead of the fake's own list.
    auto all = SystemMachine::comfy_processes();
    std::erase_if(all, [&](const platform::RunningProcess& p) {
      return std::none_of(p.args.begin(), p.args.end(), [&](const std::string& a) {
        return a.find(mine.string()) != std::string::npos;
      });
    });
    return all;
  }
};

TEST(DiscoverComfyui, FindsARunningStandInThroughTheProcessTable) {
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  StudioFixture f;
  OwnProcesses machine;
  machine.use_home(f.scratch / "home");
  fs::path root = fakes::lay_out_fake_comfyui(f.scratch / "apps/ComfyUI");
  machine.mine = root;
  platform::ProcessOptions o;
  // The program path lies inside the root and becomes the first argument of the child. It is what
  // the OwnProcesses filter matches, since main.py is passed without its folder.
  o.program = fakes::fake_comfyui_python(root);
  o.args = {"main.py", "--listen", "127.0.0.1", "--port", std::to_string(testkit::closed_port())};
  o.cwd = root;
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child.ok()) << child.error().chain();
  std::optional<RuntimeSpec> spec;
  // A child just started may not show up in the process table with its final arguments yet, so the
  // search is repeated for about two seconds at most.
  for (int i = 0; i < 100 && !spec; ++i) {
    spec = discover_comfyui(*f.studio);
    if (!spec) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)child->kill_tree();
  // The child is stopped before this check, because a failed ASSERT returns at once and would
  // leave it running.
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->root, fs::canonical(root));
  // The interpreter of a venv is usually a link to a base Python that lacks the venv's packages,
  // so the link must be kept, whereas the root is expected with its links resolved.
  EXPECT_EQ(spec->program, fakes::fake_comfyui_python(root));  // the venv's, not its target
  EXPECT_FALSE(spec->managed);
}

TEST(ResolveRuntime, TelaAndLlamaStandInsOnThePath) {
  DiscoveryFixture f;
  if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  fakes::lay_out_fake_program(f.scratch / "bin", "tela");
  fakes::lay_out_fake_program(f.scratch / "bin", "llama-server");
  // The stand-ins are Python scripts: their interpreter must be on PATH too.
  f.machine.vars["PATH"] = (f.scratch / "bin").string() + ":" + fakes::python_interpreter().parent_path().string();
  EXPECT_EQ(resolve_runtime(*f.studio, "tela").value()->version, "tela 0.4.2");
  EXPECT_EQ(resolve_runtime(*f.studio, "llama").value()->version, "本机版本");
}

}  // namespace
}  // namespace tessarix::studio
