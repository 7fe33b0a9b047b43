/*
 * Checks how paths on disk become runtime specs: which folder and interpreter are chosen, where
 * versions come from, which inputs are refused, and how the tree and search path look-ups behave.
 * Files and scripts are laid out in temporary folders, and a FakeMachine supplies the home, the
 * search path and a log of the programs run. The last test needs root, because it repeats the
 * look-ups as an unprivileged user.
 */
#include "studio-core/runtimes/runtime_spec.h"

#include <gtest/gtest.h>

#include "studio-core/testing/fake_machine.h"
#include "studio-core/runtimes/resolve.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::studio {
namespace {

using testing::FakeMachine;
using testing::write_script;
using testkit::TempDir;
using testkit::write_file;

// The builders return canonical paths, so expected paths need the same treatment in case the
// temporary folder is reached through a link.
fs::path canon(const fs::path& p) { return fs::canonical(p); }

TEST(ComfyuiDir, FindsTheFolderAndItsOwnPython) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    const char* chosen;
    const char* root;
    const char* program;
  };
  // Paths are relative to the temporary folder: the files to create, the folder handed in, then
  // the expected root and program. The first two cases share one layout and must agree whether the
  // package or its inner folder was chosen. Two others offer competing interpreters to pin the
  // order of the search.
  const Case cases[] = {
      {"portable package root", {"pkg/ComfyUI/main.py", "pkg/python_embeded/python.exe"}, "pkg",
       "pkg/ComfyUI", "pkg/python_embeded/python.exe"},
      {"portable ComfyUI folder itself", {"pkg/ComfyUI/main.py", "pkg/python_embeded/python.exe"},
       "pkg/ComfyUI", "pkg/ComfyUI", "pkg/python_embeded/python.exe"},
      {"venv python3 only", {"c/main.py", "c/venv/bin/python3"}, "c", "c", "c/venv/bin/python3"},
      {".venv before venv", {"c/main.py", "c/venv/bin/python", "c/.venv/bin/python"}, "c", "c",
       "c/.venv/bin/python"},
      {"own venv before the parent's", {"p/c/main.py", "p/c/venv/bin/python", "p/.venv/bin/python"},
       "p/c", "p/c", "p/c/venv/bin/python"},
      {"venv beside the folder", {"p/c/main.py", "p/venv/bin/python"}, "p/c", "p/c",
       "p/venv/bin/python"},
      {"embedded Python with a bin folder beside the folder",
       {"pkg/ComfyUI/main.py", "pkg/python_embeded/bin/python3"}, "pkg", "pkg/ComfyUI",
       "pkg/python_embeded/bin/python3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (const char* f : c.files) write_file(t / f, "");
    auto spec = validate_comfyui_dir(t / c.chosen, false);
    ASSERT_TRUE(spec.ok()) << spec.error().chain();
    EXPECT_EQ(spec->root, canon(t / c.root));
    // Only the temporary folder is canonicalised here, since the interpreter is joined to the
    // canonical root and not resolved itself.
    EXPECT_EQ(spec->program, canon(t.path()) / c.program);
    EXPECT_FALSE(spec->managed);
  }
}

TEST(ComfyuiDir, RefusesWhatIsNoComfyui) {
  TempDir t;
  write_file(t / "empty/readme", "");
  write_file(t / "nopython/main.py", "");
  EXPECT_EQ(validate_comfyui_dir(t / "empty", false).error().text(),
            "请选择含 main.py 的 ComfyUI 目录或便携包根目录");
  EXPECT_EQ(validate_comfyui_dir(t / "nopython", true).error().text(),
            "该目录没有可用的独立 Python 解释器");
  // A missing folder already fails while its path is made canonical, before main.py is looked for,
  // so only the failure is checked and not a text.
  EXPECT_FALSE(validate_comfyui_dir(t / "missing", false).ok());
}

TEST(ComfyuiDir, GivenInterpreterOrSystemPythonForTheOwnersChoice) {
  TempDir t;
  FakeMachine m;
  write_file(t / "c/main.py", "");
  write_script(t / "bin/python3", "exit 0");
  // The search path holds just this folder, so no Python of the host can answer.
  m.use_home(t / "home", (t / "bin").string());

  auto given = validate_comfyui_dir(t / "c", true, fs::path("relative/python"));
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->program, fs::path("relative/python"));  // used as it stands
  EXPECT_TRUE(given->managed);

  // python3 is on the search path, yet the folder is refused: the system Python counts only when
  // the caller asks for it.
  EXPECT_FALSE(validate_comfyui_dir(t / "c", false).ok());
  auto chosen = validate_comfyui_dir(t / "c", false, {}, PythonFallback::system);
  ASSERT_TRUE(chosen.ok()) << chosen.error().chain();
  // Compared without canonicalising, because the look-up joins the search path entry and the file
  // name as they are.
  EXPECT_EQ(chosen->program, t / "bin/python3");
}

TEST(ComfyuiDir, VersionFromComfyuiVersionPy) {
  struct Case {
    const char* text;
    const char* version;
  };
  // The first two cases cover both quote styles and a CRLF line end. The next two miss the exact
  // prefix, one by its spacing and one by its indent. In the fifth the first matching line wins
  // with an empty value, and the later "2" is not reached.
  const Case cases[] = {
      {"# generated\n__version__ = \"0.3.40\"\n", "0.3.40"},
      {"__version__ = '0.48.0'\r\n", "0.48.0"},
      {"__version__=\"0.3.40\"\n", "本机版本"},
      {"  __version__ = \"1\"\n", "本机版本"},
      {"__version__ = \"\"\n__version__ = \"2\"\n", ""},
      {"", "本机版本"},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / "main.py", "");
    write_file(t / "comfyui_version.py", c.text);
    // Without an interpreter the validation would fail before it reads a version.
    write_file(t / "venv/bin/python", "");
    auto spec = validate_comfyui_dir(t.path(), false);
    ASSERT_TRUE(spec.ok());
    EXPECT_EQ(spec->version, c.version) << c.text;
  }
  TempDir none;
  write_file(none / "main.py", "");
  EXPECT_EQ(comfyui_version(none.path()), "本机版本");
}

TEST(ComfyuiDir, EveryBuildDrawsAFreshId) {
  TempDir t;
  write_file(t / "main.py", "");
  write_file(t / "venv/bin/python", "");
  auto a = validate_comfyui_dir(t.path(), false);
  auto b = validate_comfyui_dir(t.path(), false);
  ASSERT_TRUE(a.ok() && b.ok());
  // The text form of a UUID has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(a->id.size(), 36u);
  EXPECT_NE(a->id, b->id);
}

TEST(TelaProgram, PicksTheProgramAndReadsItsVersion) {
  TempDir t;
  FakeMachine m;
  m.use_home(t / "home");
  // Both places offer a program, so the expected path shows that bin is preferred. The padding and
  // the second line of output check that only the first line is kept, and trimmed.
  write_script(t / "tela/bin/tela", "echo '  tela 0.6.1 (abc)  '; echo second");
  write_script(t / "tela/tela", "echo direct");
  auto spec = resolve_tela_program(t / "tela", false);
  ASSERT_TRUE(spec.ok()) << spec.error().chain();
  EXPECT_EQ(spec->program, canon(t / "tela/bin/tela"));
  EXPECT_EQ(spec->root, canon(t / "tela/bin"));
  EXPECT_EQ(spec->version, "tela 0.6.1 (abc)");
  EXPECT_EQ(m.runs.back(), (std::vector<std::string>{"tela", "--version"}));

  // Cleared so that the empty log below proves that a managed program was not run.
  m.runs.clear();
  auto managed = resolve_tela_program(t / "tela/tela", true);
  ASSERT_TRUE(managed.ok());
  EXPECT_EQ(managed->version, "v0.5.19");
  EXPECT_TRUE(m.runs.empty());
}

TEST(TelaProgram, UnreadableVersionsAreLocal) {
  TempDir t;
  FakeMachine m;
  m.use_home(t / "home");
  // Lowered from the default of 10 s, so that the script sleeping for 30 s is given up quickly and
  // the 5 s bound below can hold.
  probe_limits().version_run = std::chrono::milliseconds(300);
  // It prints a plausible version but exits with 3, so the output must not be used.
  write_script(t / "fails", "echo 1.0; exit 3");
  write_script(t / "blank", "echo '   '");
  write_script(t / "hangs", "sleep 30");
  for (const char* name : {"fails", "blank", "hangs"}) {
    auto start = std::chrono::steady_clock::now();
    auto spec = resolve_tela_program(t / name, false);
    ASSERT_TRUE(spec.ok()) << name;
    EXPECT_EQ(spec->version, "本机版本") << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << name;
  }
  // The limits are shared by the whole process, so later tests need the defaults back.
  probe_limits() = ProbeLimits{};
}

TEST(TelaProgram, Errors) {
  TempDir t;
  write_file(t / "folder/readme", "");
  EXPECT_EQ(resolve_tela_program(t / "missing", false).error().text(), "Tela 路径无效");
  EXPECT_EQ(resolve_tela_program(t / "folder", false).error().text(),
            "请选择 tela 可执行文件或包含 bin/tela 的目录");
}

TEST(LlamaServerProgram, AnyFileButNoFolder) {
  TempDir t;
  // An empty file with an arbitrary name and nothing runnable in it is accepted, since the program
  // is neither run nor checked by name.
  write_file(t / "bin/my-server", "");
  auto local = validate_llama_server_program(t / "bin/my-server", false);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->root, canon(t / "bin"));
  EXPECT_EQ(local->version, "本机版本");
  EXPECT_EQ(validate_llama_server_program(t / "bin/my-server", true)->version, "b9780");
  EXPECT_EQ(validate_llama_server_program(t / "bin", false).error().text(), "请选择 llama-server 程序");
  EXPECT_FALSE(validate_llama_server_program(t / "none", false).ok());
}

TEST(FileInTree, SearchesDownToTheDepthWithoutFollowingLinks) {
  TempDir t;
  write_file(t / "a/b/c/main.py", "");
  write_file(t / "outside/deep/tela", "");
  fs::create_directory_symlink(t / "outside", t / "a/link");
  // From a, the file lies two levels down, through b and c. A depth of 3 reaches it, while a depth
  // of 1 stops in a/b.
  EXPECT_EQ(find_file_in_tree(t / "a", "main.py", 3).value(), t / "a/b/c/main.py");
  EXPECT_EQ(find_file_in_tree(t / "a", "main.py", 1).error().text(), "安装包缺少 main.py");
  EXPECT_EQ(find_file_in_tree(t / "a/b/c", "main.py", 0).value(), t / "a/b/c/main.py");
  EXPECT_EQ(find_file_in_tree(t / "a", "main.py", 0).error().text(), "安装包缺少 main.py");
  // Through the link, tela would be just two levels down, within the depth of 3, so only the rule
  // against following links keeps it from being found.
  EXPECT_FALSE(find_file_in_tree(t / "a", "tela", 3).ok());
  EXPECT_FALSE(find_file_in_tree(t / "missing", "main.py", 2).ok());
}

TEST(ProgramOnPath, FollowsPathInItsOrderOnly) {
  TempDir t;
  FakeMachine m;
  write_file(t / "one/llama-server", "");  // not executable
  fs::create_directories(t / "zero/llama-server");  // a folder is no program
  write_script(t / "two/llama-server", "exit 0");
  write_script(t / "three/llama-server", "exit 0");
  // The first three entries must all be passed over: zero has a folder of that name, the doubled
  // colon makes an empty entry, and one has a file that may not be executed. Both two and three
  // would do, so the earlier one is expected.
  m.use_home(t / "home", (t / "zero").string() + "::" + (t / "one").string() + ":" +
                             (t / "two").string() + ":" + (t / "three").string());
  EXPECT_EQ(find_program_on_path("llama-server"), t / "two/llama-server");
  m.vars["PATH"] = (t / "three").string();
  // The search path is asked for on each call, so a changed variable takes effect at once.
  EXPECT_EQ(find_program_on_path("llama-server"), t / "three/llama-server");
  // No fixed folders ahead of or besides PATH.
  m.vars["PATH"] = "";
  // A Unix host has sh in a standard folder, so a hit would mean that places outside PATH were
  // searched.
  EXPECT_EQ(find_program_on_path("sh"), std::nullopt);
  // An unset variable must behave like an empty one and not bring in a default path.
  m.vars.erase("PATH");
  EXPECT_EQ(find_program_on_path("sh"), std::nullopt);
}

}  // namespace
}  // namespace tessarix::studio

namespace tessarix::studio {
namespace {

// What root may run or list says nothing of what the owner may: the
// look-ups run again as an unprivileged user.
TEST(ProgramOnPath, AnotherUsersPrivateProgramIsSkippedByAnUnprivilegedOwner) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to make another user's files";
  TempDir t;
  // The other user must be able to enter the temporary folder; otherwise every look-up would fail
  // there and the private files would prove nothing.
  fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  write_script(t / "one/llama-server", "exit 0");
  fs::permissions(t / "one/llama-server", fs::perms::owner_all);  // root's own
  write_script(t / "two/llama-server", "exit 0");
  write_file(t / "home/Documents/ComfyUI-private/main.py", "");
  fs::permissions(t / "home/Documents", fs::perms::owner_all);  // root's own
  write_file(t / "home/Downloads/ComfyUI-shared/main.py", "");
  FakeMachine m;
  m.use_home(t / "home", (t / "one").string() + ":" + (t / "two").string());

  // Run as root, the first entry counts as a program. The layout stays the same below, so a
  // different answer comes from the change of user alone.
  EXPECT_EQ(find_program_on_path("llama-server"), t / "one/llama-server");
  // The result comes back as an exit code, so each look-up has its own number: 1 for the program,
  // 2 for the folder listing and 3 for the tree search.
  int code = testkit::exit_code_as(testkit::nobody(), [&] {
    if (find_program_on_path("llama-server") != t / "two/llama-server") return 1;
    std::vector<fs::path> found;
    find_comfy_subdirs(t / "home/Documents", found);  // cannot be listed: nothing
    find_comfy_subdirs(t / "home/Downloads", found);
    // Both calls append to the same list, so a single entry shows that the folder that cannot be
    // listed added nothing.
    if (found != std::vector<fs::path>{t / "home/Downloads/ComfyUI-shared"}) return 2;
    // The file is two levels below home. Documents cannot be read by this user, and that must not
    // end the search before Downloads is tried.
    if (find_file_in_tree(t / "home", "main.py", 2).value_or({}) !=
        t / "home/Downloads/ComfyUI-shared/main.py")
      return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tessarix::studio
