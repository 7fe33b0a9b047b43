// A machine for tests: its environment, processes, volumes and program
// folders are what the test says, and chosen programs answer canned output.
// While it lives it is the machine every caller asks.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/machine/machine.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio::testing {

class FakeMachine : public platform::SystemMachine {
 public:
  std::map<std::string, std::string> vars;
  std::vector<platform::RunningProcess> processes;
  std::vector<std::filesystem::path> volumes;
  std::vector<std::filesystem::path> system_programs;
  std::vector<std::string> installed;
  // Program file name -> canned output (exit code 0 unless set).
  std::map<std::string, platform::ProgramRun> canned;
  // Program file names that fail to start.
  std::vector<std::string> broken;
  mutable std::vector<std::vector<std::string>> runs;  // program name and args of every run
  std::optional<std::vector<std::string>> adapters;

  FakeMachine() { platform::set_machine_override(this); }
  ~FakeMachine() override { platform::set_machine_override(nullptr); }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  // Sets HOME and the XDG folders under `home`, and PATH.
  void use_home(const std::filesystem::path& home, std::string path = "") {
    vars["HOME"] = home.string();
    vars["XDG_CONFIG_HOME"] = (home / ".config").string();
    vars["XDG_DATA_HOME"] = (home / ".local/share").string();
    vars["PATH"] = path;
    vars["USER"] = "owner";
  }

  std::optional<std::string> env(const std::string& name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::vector<platform::RunningProcess> comfy_processes() const override { return processes; }
  std::vector<std::filesystem::path> volume_roots() const override { return volumes; }
  std::vector<std::filesystem::path> system_program_dirs() const override {
    return system_programs;
  }
  std::vector<std::string> installed_comfy_locations() const override { return installed; }
  std::optional<std::vector<std::string>> display_adapters() const override { return adapters; }

  Result<platform::ProgramRun> run(const platform::ProcessOptions& o,
                                   std::chrono::milliseconds limit) const override {
    std::string name = o.program.filename().string();
    std::vector<std::string> call{name};
    call.insert(call.end(), o.args.begin(), o.args.end());
    runs.push_back(call);
    if (std::find(broken.begin(), broken.end(), name) != broken.end())
      return Error("cannot start " + name);
    if (auto it = canned.find(name); it != canned.end()) return it->second;
    return SystemMachine::run(o, limit);
  }
};

// A studio on a fake machine with an empty home; PATH is <scratch>/bin.
struct FakeMachineStudio : StudioFixture {
  FakeMachine machine;
  std::filesystem::path home = scratch / "home";
  FakeMachineStudio() {
    std::filesystem::create_directories(home);
    machine.use_home(home, (scratch / "bin").string());
  }
};

// An executable shell script: a fake outside program.
inline void write_script(const std::filesystem::path& path, std::string_view body) {
  testkit::write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace tessarix::studio::testing
