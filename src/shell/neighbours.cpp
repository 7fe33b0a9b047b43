/*
 * Reads the stored install config and yields its base_url, turning a failed read or absent config
 * into "".
 */
#include "src/shell/neighbours.h"

#include "src/agent/worker_files.h"

namespace tessarix::desktop {
namespace fs = std::filesystem;

std::string stored_platform_origin(const DesktopAgent& agent) {
  auto install = desktop_agent::read_install_config(agent.state_dir());
  return install.ok() && *install ? (*install)->base_url : std::string();
}

}  // namespace tessarix::desktop
