// The process-wide states the shell registers, in the least form the shell
// needs until each owning module lands: the worker supervisor, the studio
// host, the assistant, the cloud studio, the monitor and the updater. Each
// module replaces its part here with its own type of the same name.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/result.h"
#include "platform/lock/file_lock.h"

namespace tessarix::desktop {

// An exclusive whole-file lock held for as long as this lives.
struct HeldLock {
  platform::FileLock lock;
};

struct AgentProcess {
  std::mutex mu;
  std::optional<long> child_pid;  // the tracked worker child
  std::optional<std::string> last_error;
};

struct AgentStatus {
  bool running = false;
  bool bound = false;
  bool configured = false;
  bool sharing = false;
  std::string state = "unbound";
  nlohmann::json to_json() const;
};

// Try-lock with one permit, shared by the worker operations and the exit
// flow. Waiting callers block their task's thread.
class OperationLock {
 public:
  bool try_lock() { return mu_.try_lock(); }
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class DesktopAgent {
 public:
  DesktopAgent(std::filesystem::path agent_state_dir, std::optional<std::filesystem::path> worker_program,
               http::Client platform_client, http::Client probe_client, std::shared_ptr<AgentProcess> process,
               std::unique_ptr<HeldLock> desktop_lock);

  const std::filesystem::path& agent_state_dir() const { return agent_state_dir_; }
  const std::optional<std::filesystem::path>& worker_program() const { return worker_program_; }
  const std::shared_ptr<AgentProcess>& process() const { return process_; }
  OperationLock& operation_lock() { return op_lock_; }

  Result<AgentStatus> start();
  Status stop();
  Result<AgentStatus> status();
  Result<AgentStatus> set_sharing(bool enabled);
  // Ends the tracked worker child, if any.
  static void stop_on_exit(AgentProcess& process);

 private:
  std::filesystem::path agent_state_dir_;
  std::optional<std::filesystem::path> worker_program_;
  http::Client platform_client_;
  http::Client probe_client_;
  std::shared_ptr<AgentProcess> process_;
  std::unique_ptr<HeldLock> desktop_lock_;
  OperationLock op_lock_;
};

// Appends one entry to the desktop runtime log; callers ignore failures.
void append_runtime_log(const DesktopAgent& agent, const std::string& level, const std::string& event,
                        const std::string& message);

using WorkerActivityProbe = std::function<Result<bool>()>;

struct LocalApiSettings {
  bool enabled = false;
  uint16_t port = 14325;
  std::string key;
};

class StudioHost {
 public:
  StudioHost(std::filesystem::path studio_dir, std::filesystem::path settings_path, LocalApiSettings settings,
             std::optional<std::string> settings_load_error, WorkerActivityProbe probe);
  void shutdown();
  LocalApiSettings settings() const;
  const std::optional<std::string>& settings_load_error() const { return settings_error_; }

 private:
  std::filesystem::path studio_dir_;
  std::filesystem::path settings_path_;
  mutable std::mutex mu_;
  LocalApiSettings settings_;
  std::optional<std::string> settings_error_;
  WorkerActivityProbe probe_;
};

class StudioAgent {
 public:
  void shutdown();
};

struct CloudJob {
  std::string id, task_id, status, mode;
};

class CloudStudioState {
 public:
  std::filesystem::path root;
  std::filesystem::path results;
  std::mutex auth_mu;
  std::string api_key;
  std::mutex jobs_mu;
  std::vector<CloudJob> jobs;
};

// Cannot fail: creates the results folder and starts empty.
std::shared_ptr<CloudStudioState> load_cloud_studio_state(const std::filesystem::path& root);

class Monitor {};

class AppUpdater {
 public:
  explicit AppUpdater(std::filesystem::path updates_dir) : updates_dir_(std::move(updates_dir)) {}

 private:
  std::filesystem::path updates_dir_;
};

}  // namespace tessarix::desktop
