#include "platform/machine/machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/testkit/temp_dir.h"

namespace tessarix::platform {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::write_file;

void fake_process(const fs::path& proc, int pid, std::string_view cmdline,
                  const std::optional<fs::path>& cwd = {}) {
  fs::path dir = proc / std::to_string(pid);
  write_file(dir / "cmdline", cmdline);
  if (cwd) fs::create_directory_symlink(*cwd, dir / "cwd");
}

TEST(ComfyProcesses, KeepsPythonWithMainPyAndComfyPrograms) {
  TempDir t;
  fs::path proc = t / "proc";
  fs::path venv = t / "ComfyUI/.venv/bin/python";
  write_file(venv, "");
  using namespace std::string_literals;
  fake_process(proc, 10, (venv.string() + "\0main.py\0--port\0"s + "8188\0"s), t / "ComfyUI");
  fake_process(proc, 11, "/usr/bin/bash\0-c\0main.py\0"s);           // not a Python
  fake_process(proc, 12, "/usr/bin/python3\0server.py\0"s);          // no main.py
  fake_process(proc, 13, "/opt/ComfyUI/ComfyUI\0--no-sandbox\0"s);  // the desktop application
  fake_process(proc, 14, ""s);                                       // a kernel thread
  write_file(proc / "self" / "cmdline", "x");

  auto found = read_comfy_processes(proc);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "python");
  EXPECT_EQ(found[0].executable, venv);  // the venv's interpreter, not its target
  EXPECT_EQ(found[0].args, (std::vector<std::string>{venv.string(), "main.py", "--port", "8188"}));
  EXPECT_EQ(found[0].cwd, t / "ComfyUI");
  EXPECT_EQ(found[1].name, "ComfyUI");
}

TEST(ComfyProcesses, RelativeInterpreterIsTakenFromTheProcessFolder) {
  TempDir t;
  write_file(t / "app/venv/bin/python3", "");
  using namespace std::string_literals;
  fake_process(t / "proc", 7, "venv/bin/python3\0main.py\0"s, t / "app");
  auto found = read_comfy_processes(t / "proc");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].executable, t / "app/venv/bin/python3");
}

class EnvMachine : public SystemMachine {
 public:
  std::map<std::string, std::string> vars;
  std::optional<std::string> env(const std::string& name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

TEST(SystemMachine, FoldersFollowHomeAndXdg) {
  EnvMachine m;
  m.vars = {{"HOME", "/home/owner"}, {"PATH", "/a::/b"}};
  EXPECT_EQ(m.home_dir(), fs::path("/home/owner"));
  EXPECT_EQ(m.user_config_dir(), fs::path("/home/owner/.config"));
  EXPECT_EQ(m.user_data_dirs(),
            (std::vector<fs::path>{"/home/owner/.local/share", "/home/owner/.config"}));
  EXPECT_EQ(m.search_path(), (std::vector<fs::path>{"/a", "/b"}));  // no empty entry
  m.vars["XDG_CONFIG_HOME"] = "/cfg";
  m.vars["XDG_DATA_HOME"] = "relative";  // ignored, as the XDG rules say
  EXPECT_EQ(m.user_data_dirs(), (std::vector<fs::path>{"/home/owner/.local/share", "/cfg"}));
}

TEST(SystemMachine, RunEndsAProgramThatRunsTooLong) {
  SystemMachine m;
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "echo hi; sleep 5"};
  auto start = std::chrono::steady_clock::now();
  auto run = m.run(o, std::chrono::milliseconds(200));
  EXPECT_FALSE(run.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  o.args = {"-c", "echo hi"};
  auto quick = m.run(o, std::chrono::seconds(5));
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->out, "hi\n");
  EXPECT_TRUE(quick->status.success());
}

}  // namespace
}  // namespace tessarix::platform
