// The desktop's reading side of the worker's state directory. Every reader
// returns absent for a missing file and one of three fixed texts otherwise.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "src/wire/history.h"
#include "src/wire/install.h"
#include "src/wire/id.h"

namespace tessarix::desktop_agent {

using wire::Id;

struct AgentReport {
  std::string state;
  std::string reason;
  std::string updated_at;
  std::string runtime_backend;
};

struct DiskJob {
  std::optional<Id> attempt_id;
  std::optional<Id> task_id;
};

struct DiskAttempt {
  DiskJob job;
  std::string phase;
  std::optional<std::string> prompt_id;
  std::string probe_revision;
};

struct DiskState {
  std::string base_url;
  std::optional<Id> tenant_id;
  std::string installation_id;
  std::string credential_slot;
  std::optional<Id> device_id;
  bool revoked = false;
  std::string claim_request_id;
  std::optional<DiskAttempt> active;
};

Result<std::optional<AgentReport>> read_status_json(const std::filesystem::path& path);
Result<std::optional<DiskState>> read_state_json(const std::filesystem::path& path);
Result<std::optional<wire::InstallConfig>> read_install_config(const std::filesystem::path& state_dir);
Result<std::optional<wire::BindingRecord>> read_binding_record(const std::filesystem::path& path);
// The slugs of claimable-workflows.json as stored; empty when missing.
Result<std::vector<std::string>> read_claimable_workflows(const std::filesystem::path& state_dir);

// The platform address, tenant and decrypted token of the bound device.
Result<wire::DeviceCredentials> read_device_credentials(const std::filesystem::path& state_dir);

// The text form of an optional identifier; none for absent, 0, "" and "0".
std::optional<std::string> format_opt_u64(const std::optional<Id>& id);

}  // namespace tessarix::desktop_agent
