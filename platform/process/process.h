// Starting outside programs without a console, with null, inherited,
// captured or log-file standard streams, each child leading its own process
// group so that ending it ends its whole tree.
//
//   ProcessOptions o{.program = agent, .args = {"run", "--state-dir", dir}};
//   o.env_set = {{"TESSARIX_APP_VERSION", "0.1.49"}};
//   auto child = tessarix::platform::spawn_process(o);          // Result<ChildProcess>
//   auto out = tessarix::platform::run_process(o, {.timeout = 30s, .cancel = &stop});
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tessarix::platform {

// Where one standard stream of a child goes.
struct Stdio {
  enum class Kind { null, inherit, pipe, append_file };
  Kind kind = Kind::null;
  std::filesystem::path file;  // append_file: created 0600 when missing

  static Stdio null() { return {}; }
  static Stdio inherit() { return {Kind::inherit, {}}; }
  static Stdio pipe() { return {Kind::pipe, {}}; }
  static Stdio append_to(std::filesystem::path p) { return {Kind::append_file, std::move(p)}; }
};

struct ProcessOptions {
  std::filesystem::path program;  // run as given: no search of PATH
  std::vector<std::string> args;  // after the program name
  // Added to (or replacing in) the inherited environment, in order.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  bool inherit_environment = true;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::null();
  Stdio out = Stdio::null();
  Stdio err = Stdio::null();
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // the exit code when exited(), else 128 + signal
  int signal = 0;  // the ending signal, 0 when the child exited
  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
};

// A started child, owned: destruction ends its tree and reaps it unless it
// was waited for. Other descriptors of ours never reach it (close-on-exec).
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // The exit status once the child has ended (cached after the first reap).
  std::optional<ExitStatus> exit_status() const { return status_; }

  // Zero-timeout check: the status when the child has ended, nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits up to `limit`; nullopt when the child still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  Result<ExitStatus> wait();

  // Ends the child itself at once (SIGKILL), not its tree. A child that has
  // already ended counts as success.
  Status kill();
  // Ends the whole tree: the process group and every descendant by
  // parentage, sessions of their own included. SIGTERM, then SIGKILL after
  // `grace` for whatever is left; reaps the child. Safe to call after it ended.
  Status kill_tree(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  // Pipe ends for Stdio::pipe streams, -1 otherwise; owned by the child
  // object until taken (the taker closes it).
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  int take_stdin_fd() { return std::exchange(in_fd_, -1); }
  int take_stdout_fd() { return std::exchange(out_fd_, -1); }
  int take_stderr_fd() { return std::exchange(err_fd_, -1); }

 private:
  friend struct ChildProcessAccess;
  void close_pipes();
  void reset();
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts a child in a new session (its own process group). Errors name the
// program and the system's reason, including a failed exec.
Result<ChildProcess> spawn_process(const ProcessOptions& options);

// Starts a program that outlives us and is never waited for (an installer,
// a relaunched program): in its own session, its parent is not this process.
// Returns its process id.
Result<pid_t> spawn_detached(const ProcessOptions& options);

// A variable this program set for itself (the desktop's settings for its
// web view) that no child inherits; a child's own `env_set` still sets it.
// Called while the program has one thread, before any child starts.
void withhold_from_children(std::string name);

// The program itself when `name` holds a slash, else its place on PATH;
// empty when it is nowhere executable.
std::string find_program(const std::string& name);
// The folders of a PATH value in order; empty entries (the current folder)
// are left out, so no program is taken from wherever we happen to run.
std::vector<std::filesystem::path> split_search_path(std::string_view path_value);
// A regular file (links followed) that this user may execute.
bool is_executable_file(const std::filesystem::path& path);

// Runs a child to its end, capturing stdout and stderr (their Stdio is
// ignored; stdin stays as given). The time limit and the cancel flag end
// the whole tree.
struct RunLimits {
  std::optional<std::chrono::milliseconds> timeout;
  const std::atomic<bool>* cancel = nullptr;
  std::function<bool()> should_stop;  // checked with `cancel`, every poll
  std::chrono::milliseconds poll = std::chrono::milliseconds(50);
  std::chrono::milliseconds kill_grace = std::chrono::milliseconds(2000);
};
struct RunOutput {
  std::optional<ExitStatus> status;  // absent when the run was ended early
  std::string out;
  std::string err;
  bool timed_out = false;
  bool canceled = false;
};
Result<RunOutput> run_process(const ProcessOptions& options, const RunLimits& limits = {});

// One of this user's running processes: its command line and the
// environment it started with.
struct ProcessDetails {
  pid_t pid = 0;
  std::vector<std::string> args;
  std::vector<std::string> environment;  // "NAME=value"
};
// This user's running processes, ours left out; those that cannot be read
// (ended meanwhile) are skipped.
std::vector<ProcessDetails> list_user_processes();

// Ends a process that is not our child at once (SIGKILL), with every
// descendant by parentage and its process group, and waits up to `limit`
// for them to be gone. True when nothing of it is left running.
bool end_foreign_tree(pid_t pid, std::chrono::milliseconds limit);

// Whether a process of the group `group` (a child's whole tree: each child
// leads its own group) listens on TCP `port` of the loopback or any address.
// nullopt when the system cannot tell: nobody is seen listening there, or
// the process tables cannot be read.
std::optional<bool> group_listens_on(pid_t group, std::uint16_t port);

}  // namespace tessarix::platform
