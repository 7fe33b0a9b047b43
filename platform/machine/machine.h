// What the studio learns about the machine it runs on: the places where an
// owner's programs usually live, the running processes, the program search
// path, the processor, memory and display adapters, and short runs of
// outside programs. A Windows build answers the same questions from its own
// sources (CIM, the registry, drive letters); this one reads /proc, the XDG
// folders and the mounted volumes.
//
//   const auto& m = tessarix::platform::machine();   // the running machine
//   for (const auto& dir : m.search_path()) ...
//   tessarix::platform::set_machine_override(&fake); // tests
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/process/process.h"

namespace tessarix::platform {

struct RunningProcess {
  std::string name;                    // the program's file name, e.g. "python3.11"
  std::filesystem::path executable;    // as started where known (a venv's python, not its target)
  std::vector<std::string> args;       // the command line, program first, already split
  std::optional<std::filesystem::path> cwd;  // relative arguments are taken from here
};

// A finished short run of an outside program.
struct ProgramRun {
  ExitStatus status;
  std::string out;
};

class Machine {
 public:
  virtual ~Machine() = default;

  virtual std::optional<std::string> env(const std::string& name) const = 0;
  // This user's running processes that may be a ComfyUI: Python
  // interpreters whose command line names a main.py, and programs whose
  // name holds "comfyui".
  virtual std::vector<RunningProcess> comfy_processes() const = 0;
  // The command line of the live process `pid` (program first), nothing
  // when no such process runs or only its zombie is left; an error when
  // the process table cannot be asked.
  virtual Result<std::optional<std::vector<std::string>>> process_command_line(std::uint32_t pid) const = 0;

  // The owner's home folder (USERPROFILE; HOME).
  virtual std::optional<std::filesystem::path> home_dir() const = 0;
  // The per-user settings folder (APPDATA; XDG_CONFIG_HOME or ~/.config).
  virtual std::optional<std::filesystem::path> user_config_dir() const = 0;
  // Per-user application folders, in order (LOCALAPPDATA, APPDATA;
  // XDG_DATA_HOME or ~/.local/share, then the settings folder).
  virtual std::vector<std::filesystem::path> user_data_dirs() const = 0;
  // Folders that per-user program installs go into (LOCALAPPDATA\Programs;
  // the XDG data folder and ~/Applications).
  virtual std::vector<std::filesystem::path> user_program_dirs() const = 0;
  // Machine-wide program folders (ProgramFiles, ProgramFiles(x86); /opt).
  virtual std::vector<std::filesystem::path> system_program_dirs() const = 0;
  // Install locations the system records for an installed ComfyUI (the
  // uninstall entries on Windows); raw texts, as recorded.
  virtual std::vector<std::string> installed_comfy_locations() const = 0;
  // Roots of the mounted data volumes (the drive letters on Windows;
  // /mnt/* and /media/$USER/* here).
  virtual std::vector<std::filesystem::path> volume_roots() const = 0;

  // The program search path in its order.
  virtual std::vector<std::filesystem::path> search_path() const = 0;
  // The file name of a program ("name.exe" on Windows, "name" here).
  virtual std::string program_file_name(std::string_view name) const = 0;
  // Whether a file can be started as a program.
  virtual bool is_program(const std::filesystem::path& path) const = 0;

  // Runs a program with empty stdin and captured stdout to its end, or ends
  // its whole tree after `limit`. Fails when it cannot start or runs too long.
  virtual Result<ProgramRun> run(const ProcessOptions& options,
                                 std::chrono::milliseconds limit) const = 0;

  // "windows", "linux"; and "x86_64", "aarch64".
  virtual std::string os_name() const = 0;
  virtual std::string arch_name() const = 0;
  virtual std::optional<std::string> cpu_name() const = 0;
  virtual std::optional<std::uint64_t> ram_bytes() const = 0;
  // Names of the display adapters in the system's order; nothing when they
  // cannot be listed.
  virtual std::optional<std::vector<std::string>> display_adapters() const = 0;
  // Free bytes on the volume that holds `path`.
  virtual std::optional<std::uint64_t> free_disk(const std::filesystem::path& path) const = 0;
};

// This machine, read through its real sources. Tests derive from it and
// replace the answers they fake.
class SystemMachine : public Machine {
 public:
  std::optional<std::string> env(const std::string& name) const override;
  std::vector<RunningProcess> comfy_processes() const override;
  Result<std::optional<std::vector<std::string>>> process_command_line(std::uint32_t pid) const override;
  std::optional<std::filesystem::path> home_dir() const override;
  std::optional<std::filesystem::path> user_config_dir() const override;
  std::vector<std::filesystem::path> user_data_dirs() const override;
  std::vector<std::filesystem::path> user_program_dirs() const override;
  std::vector<std::filesystem::path> system_program_dirs() const override;
  std::vector<std::string> installed_comfy_locations() const override;
  std::vector<std::filesystem::path> volume_roots() const override;
  std::vector<std::filesystem::path> search_path() const override;
  std::string program_file_name(std::string_view name) const override;
  bool is_program(const std::filesystem::path& path) const override;
  Result<ProgramRun> run(const ProcessOptions& options,
                         std::chrono::milliseconds limit) const override;
  std::string os_name() const override;
  std::string arch_name() const override;
  std::optional<std::string> cpu_name() const override;
  std::optional<std::uint64_t> ram_bytes() const override;
  std::optional<std::vector<std::string>> display_adapters() const override;
  std::optional<std::uint64_t> free_disk(const std::filesystem::path& path) const override;

 protected:
  // The process table root; tests point it at a fake /proc.
  virtual std::filesystem::path proc_root() const { return "/proc"; }
  // The PCI devices folder the display adapters are read from, and the PCI
  // name list (Debian's pci.ids) that names them when it is installed.
  virtual std::filesystem::path drm_root() const { return "/sys/class/drm"; }
  virtual std::filesystem::path pci_ids_path() const { return "/usr/share/misc/pci.ids"; }
};

// The machine every caller asks: the override when one is set, else the
// real one. The override must outlive its use.
const Machine& machine();
void set_machine_override(const Machine* machine);

// The running processes of a process table (`proc` is /proc or a copy of
// its layout) that belong to this user and whose command line makes them a
// ComfyUI candidate.
std::vector<RunningProcess> read_comfy_processes(const std::filesystem::path& proc);

}  // namespace tessarix::platform
