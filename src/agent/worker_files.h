// The desktop's reading side of the worker's state directory. Every reader
// returns absent for a missing file and one of three fixed texts otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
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

// The four readers of the status query, answered from their last result
// while a file is unchanged: same device, inode, size, change and
// modification times. Writers replace these files by rename, so a new
// version is a new inode. A file modified less than `settle` before it was
// looked at is read again next time, since two writes within one tick of
// the file system's clock can leave the same times (and, after a rename
// frees it, the same inode number).
class WorkerFileCache {
 public:
  explicit WorkerFileCache(std::chrono::milliseconds settle = std::chrono::seconds(1)) : settle_(settle) {}

  // `modified`, when given, gets the modification time of the report read.
  Result<std::optional<AgentReport>> status_json(const std::filesystem::path& path,
                                                 std::optional<std::chrono::system_clock::time_point>* modified = nullptr);
  Result<std::optional<DiskState>> state_json(const std::filesystem::path& path);
  // Without its ticket: the views that poll need none, and a secret kept
  // between polls would outlive every wiped copy of it.
  Result<std::optional<wire::InstallConfig>> install_config(const std::filesystem::path& state_dir);
  Result<std::optional<wire::BindingRecord>> binding_record(const std::filesystem::path& path);

  // How many times a file was actually read and parsed.
  std::size_t reads() const;

  struct Signature {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Signature&) const = default;
  };
  template <class T>
  struct Slot {
    std::filesystem::path path;
    Signature signature;
    std::optional<Result<std::optional<T>>> value;
  };

 private:
  template <class T, class F>
  Result<std::optional<T>> cached(Slot<T>& slot, const std::filesystem::path& path, F read,
                                  Signature* seen = nullptr);

  std::chrono::milliseconds settle_;
  mutable std::mutex mu_;
  std::size_t reads_ = 0;
  Slot<AgentReport> status_;
  Slot<DiskState> state_;
  Slot<wire::InstallConfig> install_;
  Slot<wire::BindingRecord> binding_;
};

// The text form of an optional identifier; none for absent, 0, "" and "0".
std::optional<std::string> format_opt_u64(const std::optional<Id>& id);

}  // namespace tessarix::desktop_agent
