// The desktop's side of the worker agent: the child process, the sharing
// switch (the `paused` marker) and the status the owner sees. The two
// programs meet only through files in the worker state directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "core/util/clock.h"
#include "platform/process/process.h"
#include "src/agent/agent_status.h"
#include "src/agent/runtime_log.h"
#include "src/agent/worker_files.h"
#include "src/progress/progress.h"
#include "src/wire/diagnostics.h"
#include "src/wire/workflows.h"

namespace tessarix::desktop_agent {

// Asked before the worker takes the machine: empty when the local studio
// is idle, else its refusal.
using StudioIdleGuard = std::function<Status()>;

// The supervisor's operation lock, held by the caller: several operations
// run as one under it (a restart, the exit flow's stop).
using OperationHold = std::unique_lock<std::timed_mutex>;

// The application a binding is for: the platform is sent its number, the
// installation's records keep its decimal text.
struct ApplicationId {
  explicit ApplicationId(std::uint64_t n) : number(n), text(std::to_string(n)) {}
  std::uint64_t number;
  std::string text;
};

struct AgentOptions {
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> program;  // tessarix-agent beside the desktop program
  std::string app_version = "0.1.49";
  std::shared_ptr<const http::Client> platform_client;  // 18 s
  std::shared_ptr<const http::Client> local_client;     // 4 s
  util::Clock* clock = nullptr;                          // real clock when null
  std::chrono::milliseconds stop_deadline{12000};
  std::chrono::milliseconds stop_poll{250};
  std::chrono::milliseconds hardware_limit{60000};
  progress::MonitorTiming monitor_timing;
  StudioIdleGuard studio_idle;  // none: always idle
};

class DesktopAgent {
 public:
  explicit DesktopAgent(AgentOptions options);
  ~DesktopAgent();

  const std::filesystem::path& state_dir() const { return o_.state_dir; }
  util::Clock& clock() const { return *clock_; }
  std::shared_ptr<const http::Client> platform_client() const { return o_.platform_client; }
  std::shared_ptr<const http::Client> local_client() const { return o_.local_client; }
  // The worker's files as the once-a-second status query reads them.
  WorkerFileCache& files() { return files_; }
  // The overview's ComfyUI queue poll, which pauses while ComfyUI is away.
  wire::ComfyQueuePoll& queue_poll() { return queue_poll_; }

  // Every start, stop, binding and sharing change below takes this lock for
  // its whole run; the forms given an OperationHold run under the caller's.
  // Work that must keep the worker as it is meanwhile (a studio action, the
  // assistant's tools) holds it too; the exit flow only tries it.
  std::timed_mutex& operation_lock() { return operation_lock_; }

  // The lock, waited for; a caller holds it to run several steps as one.
  OperationHold hold_operations() { return OperationHold(operation_lock_); }

  Result<AgentStatus> start();
  Result<AgentStatus> start(const OperationHold& held);
  // `explicit_stop` false is the exit flow's: the desktop-run marker stays.
  Status stop(bool explicit_stop);
  Status stop(const OperationHold& held, bool explicit_stop);
  Result<AgentStatus> stop_and_status();
  Result<AgentStatus> stop_and_status(const OperationHold& held);
  Result<AgentStatus> set_sharing(bool enabled);
  Result<AgentStatus> set_sharing(const OperationHold& held, bool enabled);
  // Binding: asks the platform for a ticket when one is needed, writes the
  // installation files, then starts the worker. The addresses are
  // normalised already.
  Result<AgentStatus> bind_device(const std::string& base_url, const std::string& comfy_url,
                                  const std::string& developer_key, const ApplicationId& application);
  Result<AgentStatus> bind_device(const OperationHold& held, const std::string& base_url, const std::string& comfy_url,
                                  const std::string& developer_key, const ApplicationId& application);
  // Takes no lock: it only reads.
  Result<AgentStatus> status();
  // status() plus the live progress of the running job.
  Result<AgentStatus> status_with_progress();
  // Ends the tracked child on the final exit; touches no marker.
  void stop_on_exit();
  // Ends the tracked child now, leaving the markers so the next launch
  // resumes; the worker's files stay consistent because the worker writes
  // each of them by rename.
  void force_exit();
  // True when the worker leaves the machine to the studio.
  Result<bool> probe_worker_activity();

  Result<platform::ProcessOptions> build_agent_command(std::string_view subcommand) const;
  void append_runtime_log(std::string_view level, std::string_view event, std::string_view message);
  // The studio's refusal while it holds the machine.
  Status ensure_studio_idle() const { return o_.studio_idle ? o_.studio_idle() : ok_status(); }

  // Turning sharing back on after an update; a failure is logged.
  void restore_sharing_after_update();
  // Keeps the text of a start that failed outside a command (the launch's
  // automatic start) where the status shows it, as "agent_error" while the
  // worker is not running, until a start or a stop clears it.
  void record_start_failure(const Error& failure);

 private:
  struct Process {
    std::optional<platform::ChildProcess> child;
    std::optional<std::chrono::system_clock::time_point> started_at;
    std::optional<std::string> last_exit;  // also a failed automatic start
    bool started_paused = false;
  };
  // Stops a caller whose hold is not on this supervisor's lock.
  void check_held(const OperationHold& held) const;
  // Child check under the lock: true when alive.
  Result<bool> child_alive(Process& p);
  Status kill_tracked_child(Process& p);
  // Polls the worker's files until it confirms the pause, or refuses.
  Status wait_for_pause(bool was_paused, std::optional<std::chrono::system_clock::time_point> started_at,
                        bool started_paused);

  AgentOptions o_;
  util::Clock* clock_;
  std::timed_mutex operation_lock_;
  std::mutex process_mu_;
  Process process_;
  RuntimeLog log_;
  progress::ProgressMonitor monitor_;
  WorkerFileCache files_;
  wire::ComfyQueuePoll queue_poll_;
};

}  // namespace tessarix::desktop_agent
