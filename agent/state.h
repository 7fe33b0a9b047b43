// The files of the worker's state directory. Everything the worker must
// remember across restarts lives here, and the desktop application reads
// and writes some of them; every write is a rename of a complete file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/comfy.h"
#include "core/json/record.h"
#include "core/result.h"

namespace tessarix::agent {

using OV = json::OrderedValue;

inline constexpr const char* kDefaultComfyUrl = "http://127.0.0.1:8188";
inline constexpr const char* kInvalidIdentifier = "invalid platform identifier";
inline constexpr const char* kStateUnreadable = "agent state could not be read; recover it before continuing";
inline constexpr const char* kStateMismatch =
    "existing device is registered to a different platform or state is invalid";
inline constexpr const char* kInvalidSlot = "invalid credential slot";
inline constexpr const char* kEmptyToken = "device token is empty";
inline constexpr const char* kTokenMissing = "device token is missing";
inline constexpr const char* kLocked = "an agent is already using this state directory";

// A platform identifier, sent as a JSON string or an unsigned integer;
// kept as text, digits as written, and written back as a string.
inline constexpr json::StringOrUnsigned kFlexId{kInvalidIdentifier};
// Text fields the platform or the desktop may leave null.
using Text = json::OrNull<std::string>;

// Written as install.json: the four keys in this order, an empty ticket or
// tenant left out, the ComfyUI address in use always written.
struct InstallConfig {
  std::string base_url;
  std::string ticket;
  std::string comfy_url;
  std::string tenant_id;
};

// Reads the first 64 KiB of an installation file.
Result<InstallConfig> read_config(const std::string& path);

struct MediaInput {
  std::string name;
  int64_t index = 0;
  std::string type;
  std::string url;
  std::string target;
  bool operator==(const MediaInput&) const = default;
};

struct DiskJob {
  std::string attempt_id;
  int64_t generation = 0;
  std::string task_id;
  std::string prompt;  // raw JSON, kept as the platform sent it
  std::string output_node;
  std::vector<MediaInput> media_inputs;
};

struct DiskAttempt {
  DiskJob job;
  std::string probe_revision;
  ComfyCapability probe_capability;
  int64_t probe_deadline = 0;
  std::string prompt_id;
  std::string submitted_event_id;
  std::string terminal_event_id;
  std::string phase;
  bool submitted_reported = false;
  int64_t submitted_at_unix = 0;
  // When ComfyUI's result was in hand; GPU time stops there, whatever the
  // upload or a restart later costs.
  int64_t finished_at_unix = 0;
  // The run's own duration by ComfyUI's timestamps, when it gave them.
  std::optional<int64_t> run_ms;
  std::string failure_message;
};

struct DiskState {
  std::string base_url;
  std::string tenant_id;
  std::string installation_id;
  std::string credential_slot;
  std::string device_id;
  bool revoked = false;
  std::string claim_request_id;
  std::string probe_revision;
  std::string probe_backend;
  std::optional<DiskAttempt> active;
};

// status.json, keys in alphabetical order.
struct AgentReport {
  std::string device_id;
  std::string reason;
  std::string runtime_backend;
  std::string state;
  std::string updated_at;
};

const json::Record<InstallConfig>& install_config_record();
const json::Record<MediaInput>& media_input_record();
const json::Record<DiskJob>& disk_job_record();
const json::Record<DiskAttempt>& disk_attempt_record();
const json::Record<DiskState>& disk_state_record();
const json::Record<AgentReport>& agent_report_record();

}  // namespace tessarix::agent

namespace tessarix::json {
template <>
struct Codec<agent::InstallConfig> : RecordCodec<agent::InstallConfig, &agent::install_config_record> {};
template <>
struct Codec<agent::MediaInput> : RecordCodec<agent::MediaInput, &agent::media_input_record> {};
template <>
struct Codec<agent::DiskJob> : RecordCodec<agent::DiskJob, &agent::disk_job_record> {};
template <>
struct Codec<agent::DiskAttempt> : RecordCodec<agent::DiskAttempt, &agent::disk_attempt_record> {};
template <>
struct Codec<agent::DiskState> : RecordCodec<agent::DiskState, &agent::disk_state_record> {};
template <>
struct Codec<agent::AgentReport> : RecordCodec<agent::AgentReport, &agent::agent_report_record> {};
}  // namespace tessarix::json

namespace tessarix::agent {

Result<DiskState> read_state(const std::string& root, const std::string& base_url);

Status atomic_write(const std::string& path, const std::string& bytes);
// The record's stored form (compact, keys in field order) through the
// atomic write.
template <class T>
Status write_record(const std::string& path, const T& value) {
  return atomic_write(path, json::write_text(value));
}

Result<std::string> token_path(const std::string& root, const std::string& slot);
// Reads the protected token of the slot; a missing one is created, or with
// `create` false fails with kTokenMissing.
Result<std::string> read_token(const std::string& root, const std::string& slot, bool create = true);
// The token of the stored device: empty when the device is registered but
// its token file is gone (it then needs a new binding).
Result<std::string> device_token(const std::string& root, const DiskState& state);

// Up to `limit` bytes of a regular file. A missing file fails with a text
// ending in "no such file or directory"; a folder or other non-file fails too.
Result<std::string> read_prefix(const std::string& path, size_t limit);
bool path_missing(const std::string& path);

// Creates the state directory and its missing parents with mode 0700; an
// existing directory keeps its mode.
Status make_state_dir(const std::string& root);
// Temporary files of writes a kill cut short (older than `min_age`) and
// cached results of attempts already forgotten.
void remove_leftovers(const std::string& root, const std::string& active_prompt_id,
                      std::chrono::system_clock::duration min_age = std::chrono::minutes(1));

// Holds agent.lock until destroyed.
class AgentLock {
 public:
  virtual ~AgentLock() = default;
};
Result<std::unique_ptr<AgentLock>> lock_agent(const std::string& path);

bool sharing_enabled(const std::string& root);
Status set_sharing(const std::string& root, bool on);
std::vector<std::string> read_claimable_slugs(const std::string& root);

// status.json; write errors are ignored.
void write_status(const std::string& root, const std::string& device_id, const std::string& state,
                  const std::string& reason, const std::string& runtime_backend);

std::string join_path(const std::string& dir, const std::string& name);

}  // namespace tessarix::agent
