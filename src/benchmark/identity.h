// What identifies this machine to the compute platform's benchmark.
#pragma once

#include <filesystem>
#include <string>

namespace tessarix::benchmark {

struct MachineIdentity {
  std::string machine_hash;
  std::string device_name;
  std::string gpu_name;
  std::string os;
};

// From the system's machine id (hashed, so the id itself never leaves the
// machine), the host name, the first display adapter and the release name.
// Any part that cannot be read is empty.
MachineIdentity derive_machine_identity(const std::filesystem::path& machine_id_file = "/etc/machine-id",
                                        const std::filesystem::path& os_release_file = "/etc/os-release");

}  // namespace tessarix::benchmark
