#include "platform/machine/machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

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

// Root sees every user's processes; another user's ComfyUI is not ours.
TEST(ComfyProcesses, LeaveOutAnotherUsersProcesses) {
  // The system's Python: one under root's home is out of nobody's reach.
  std::string python = "/usr/bin/python3";
  if (!is_executable_file(python)) GTEST_SKIP() << "no /usr/bin/python3";
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to start a process as another user";
  std::string setpriv = find_program("setpriv");
  ASSERT_FALSE(setpriv.empty()) << "util-linux's setpriv";
  auto start = [&](std::vector<std::string> prefix, const std::string& marker) {
    ProcessOptions o;
    o.program = prefix.empty() ? python : prefix[0];
    if (!prefix.empty()) prefix.erase(prefix.begin());
    o.args = prefix;
    if (!o.args.empty()) o.args.push_back(python);
    for (const char* a : {"-c", "import time; time.sleep(60)"}) o.args.emplace_back(a);
    o.args.push_back("/nowhere/" + marker + "/ComfyUI/main.py");
    auto child = spawn_process(o);
    EXPECT_TRUE(child.ok()) << child.error().chain();
    return std::move(child).value();
  };
  auto nobody = testkit::nobody();
  ChildProcess mine = start({}, "mine");
  ChildProcess theirs = start({setpriv, "--reuid=" + std::to_string(nobody.uid),
                               "--regid=" + std::to_string(nobody.gid), "--clear-groups"}, "theirs");
  auto names = [&](const std::string& marker) {
    int n = 0;
    for (const auto& p : read_comfy_processes("/proc"))
      for (const auto& a : p.args) n += a.find("/" + marker + "/") != std::string::npos;
    return n;
  };
  // Both have exec'd their Python once their command lines name the marker.
  for (int i = 0; i < 500; ++i) {
    auto cmd = SystemMachine().process_command_line(static_cast<std::uint32_t>(theirs.pid()));
    if (cmd.ok() && *cmd && (*cmd)->back().find("/theirs/") != std::string::npos && names("mine") == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(theirs.try_wait().ok() && !theirs.try_wait()->has_value()) << "the other user's process runs";
  EXPECT_EQ(names("mine"), 1);
  EXPECT_EQ(names("theirs"), 0);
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

class SysfsMachine : public SystemMachine {
 public:
  fs::path drm, ids, proc = "/nonexistent";
  fs::path drm_root() const override { return drm; }
  fs::path proc_root() const override { return proc; }
  fs::path pci_ids_path() const override { return ids; }
};

TEST(SystemMachine, DisplayAdaptersFromSysfsNamedByPciIds) {
  TempDir t;
  SysfsMachine m;
  m.drm = t / "drm";
  m.ids = t / "pci.ids";
  EXPECT_EQ(m.display_adapters(), std::nullopt);  // no DRM folder at all
  auto device = [&](const char* slot, const char* vendor, const char* dev) {
    fs::path d = t / "devices" / slot;
    write_file(d / "vendor", std::string(vendor) + "\n");
    write_file(d / "device", std::string(dev) + "\n");
    return d;
  };
  for (const char* card : {"card0", "card1"}) fs::create_directories(m.drm / card);
  fs::create_directory_symlink(device("0000:01:00.0", "0x10de", "0x2684"), m.drm / "card1/device");
  fs::create_directory_symlink(device("0000:00:02.0", "0x8086", "0x46a6"), m.drm / "card0/device");
  fs::create_directories(m.drm / "card0-DP-1");  // a connector, not a card
  EXPECT_EQ(m.display_adapters(), (std::vector<std::string>{"Intel 0x46a6", "NVIDIA 0x2684"}));
  write_file(m.ids, "# list\n10de  NVIDIA Corporation\n\t1234  Other\n\t2684  AD102 [GeForce RTX 4090]\n"
                    "\t\t1043 88e2  Subsystem\n8086  Intel Corporation\n");
  EXPECT_EQ(m.display_adapters(),
            (std::vector<std::string>{"Intel 0x46a6", "NVIDIA AD102 [GeForce RTX 4090]"}));
}

TEST(SystemMachine, ProcessorAndMemoryFromProc) {
  TempDir t;
  SysfsMachine m;
  EXPECT_EQ(m.cpu_name(), std::nullopt);
  EXPECT_EQ(m.ram_bytes(), std::nullopt);
  m.proc = t / "proc";
  write_file(m.proc / "cpuinfo", "processor\t: 0\nmodel name\t: AMD Ryzen 9 7950X 16-Core Processor\n\n"
                                 "processor\t: 1\nmodel name\t: AMD Ryzen 9 7950X 16-Core Processor\n");
  write_file(m.proc / "meminfo", "MemTotal:       65536000 kB\nMemFree:         1000 kB\n");
  EXPECT_EQ(m.cpu_name(), "AMD Ryzen 9 7950X 16-Core Processor");
  EXPECT_EQ(m.ram_bytes(), 65536000ull * 1024);
  write_file(m.proc / "meminfo", "MemTotal:       lots kB\n");
  EXPECT_EQ(m.ram_bytes(), std::nullopt);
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
