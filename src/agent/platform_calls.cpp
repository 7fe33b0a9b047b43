// The platform calls that need the worker's files: the ComfyUI address
// and the platform's workflow list.
#include "src/agent/platform_calls.h"

#include "src/agent/markers.h"
#include "src/wire/connection.h"
#include "src/wire/platform.h"
#include "src/wire/url.h"

namespace tessarix::desktop_agent {

// Reads install.json first, so a failure to read it is returned even when the given address would
// have been enough.
Result<std::string> normalize_comfy_url(const std::filesystem::path& dir, std::optional<std::string_view> given) {
  TX_ASSIGN_OR_RETURN(auto install, read_install_config(dir));
  return normalize_comfy_url(install, given);
}

Result<std::string> normalize_comfy_url(const std::optional<wire::InstallConfig>& install,
                                        std::optional<std::string_view> given) {
  // A blank address counts as not given. The installed and default addresses pass through the same
  // normalisation below as a typed one, so a stored address can be refused too.
  std::string address = given && !wire::is_blank(*given) ? std::string(wire::trim_space(*given))
                        : install                         ? install->comfy_url
                                                          : std::string(wire::kDefaultComfyUrl);
  auto origin = wire::normalize_api_url(address, true);
  if (!origin) return Error(std::string(wire::kComfyNotLoopbackMessage));
  return *origin;
}

// Prefers the device's own credentials. Whatever keeps them from being read, the saved connection
// is tried next, and if that fails as well, its error is the one returned.
Result<std::vector<wire::CloudWorkflowItem>> list_platform_workflows(const DesktopAgent& agent) {
  auto device = read_device_credentials(agent.state_dir());
  if (device.ok()) return wire::fetch_workflows_as_device(agent.platform_client(), *device);
  TX_ASSIGN_OR_RETURN(auto saved, wire::load_cloud_connection(agent.state_dir()));
  return wire::fetch_workflows_with_key(agent.platform_client(), saved.base_url, saved.key.str());
}

}  // namespace tessarix::desktop_agent
