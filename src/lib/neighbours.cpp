/*
 * Runs the worker as a child process, reports its condition, and holds the small studio and cloud
 * studio states. The child's process id sits in AgentProcess behind a mutex, and checking,
 * spawning and ending the child all happen under it. Whether the device is configured, bound or
 * paused is read from files in the state folder on every status() call, not remembered. start()
 * and set_sharing() finish by calling status(), which takes that mutex itself, so they must not
 * hold it at that point.
 */
#include "src/lib/neighbours.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/util/random.h"
#include "core/util/time.h"
#include "core/util/uuid.h"
#include "core/version.h"

extern char** environ;

namespace tessarix::desktop {
namespace fs = std::filesystem;

namespace {

// A failed lookup, such as a folder that may not be read, counts as absent and does not throw.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Temporary file in the same folder, then rename: readers never see half.
Status write_atomic(const fs::path& target, const std::string& bytes) {
  // The random suffix keeps two writers from using the same temporary name. Being in the target's
  // folder also keeps the rename within one file system, where it can replace the target in one
  // step.
  fs::path tmp = target.parent_path() / (".tmp" + util::random_alnum(6));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing before the check brings out errors of buffered writes, such as a full disk. The
    // enclosing block then closes the stream before the rename.
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return Error("无法保存本地接单服务 配置。");
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Error("无法保存本地接单服务 配置。").because(ec.message());
  }
  return ok_status();
}

// The caller must hold p.mu. waitpid() gives 0 while the child runs; otherwise it has either
// reaped the child or failed because there is none to wait for. Both clear the id, since the
// system may give a reaped number to another process that must not be signalled.
bool child_alive(AgentProcess& p) {
  if (!p.child_pid) return false;
  int st = 0;
  pid_t r = waitpid(pid_t(*p.child_pid), &st, WNOHANG);
  if (r == 0) return true;
  p.child_pid.reset();
  return false;
}

// The caller must hold p.mu, and may be blocked for about a second: 50 checks 20 ms apart give the
// child time to end after SIGTERM. Then SIGKILL follows, and the last, blocking wait reaps the
// child so that no zombie remains.
void end_child(AgentProcess& p) {
  if (!p.child_pid) return;
  pid_t pid = pid_t(*p.child_pid);
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != 0) {
      p.child_pid.reset();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  p.child_pid.reset();
}

}  // namespace

// The entries that are null have no field in AgentStatus; they keep the keys present for whoever
// reads the reply.
nlohmann::json AgentStatus::to_json() const {
  return {{"running", running},       {"process_id", nullptr},  {"started_at", nullptr},
          {"bound", bound},           {"configured", configured}, {"sharing", sharing},
          {"device_id", nullptr},     {"application_id", nullptr}, {"base_url", nullptr},
          {"comfy_url", nullptr},     {"state", state},         {"reason", nullptr},
          {"updated_at", nullptr},    {"runtime_backend", nullptr}, {"active_attempt", nullptr},
          {"progress", nullptr}};
}

DesktopAgent::DesktopAgent(fs::path agent_state_dir, std::optional<fs::path> worker_program,
                           http::Client platform_client, http::Client probe_client,
                           std::shared_ptr<AgentProcess> process, std::unique_ptr<HeldLock> desktop_lock)
    : agent_state_dir_(std::move(agent_state_dir)),
      worker_program_(std::move(worker_program)),
      platform_client_(std::move(platform_client)),
      probe_client_(std::move(probe_client)),
      process_(std::move(process)),
      desktop_lock_(std::move(desktop_lock)) {}

Result<AgentStatus> DesktopAgent::status() {
  AgentStatus s;
  {
    std::lock_guard lock(process_->mu);
    s.running = child_alive(*process_);
  }
  s.configured = file_exists(agent_state_dir_ / "install.json");
  // Each flag needs the one before it, so without install.json the device is neither bound nor
  // sharing, whatever other files exist. A running child decides the state first. With no child,
  // both files present and "paused" there too, the state is "paused"; without "paused" it is
  // "stopped".
  s.bound = s.configured && file_exists(agent_state_dir_ / "desktop-binding.json");
  s.sharing = s.bound && !file_exists(agent_state_dir_ / "paused");
  s.state = s.running ? "starting" : (s.bound ? (s.sharing ? "stopped" : "paused") : "unbound");
  return s;
}

Result<AgentStatus> DesktopAgent::start() {
  if (!file_exists(agent_state_dir_ / "install.json")) return Error("请先绑定此设备。");
  {
    std::lock_guard lock(process_->mu);
    // With a live child nothing is spawned, and the call just returns the current status.
    if (!child_alive(*process_)) {
      if (!worker_program_) return Error("安装包缺少 接单服务组件，请重新安装。");
      // An empty marker, written before the spawn. stop() removes it, while stop_on_exit() leaves
      // it in place.
      TX_TRY(write_atomic(agent_state_dir_ / "desktop-run", ""));
      std::string prog = worker_program_->string(), dir = agent_state_dir_.string();
      std::vector<std::string> env_s;
      for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TESSARIX_APP_VERSION=", 0) != 0) env_s.emplace_back(*e);
      env_s.push_back(std::string("TESSARIX_APP_VERSION=") + kAppVersion);
      // These pointers reach into the strings of env_s, so the list must be complete first:
      // growing it later could move them. The closing null marks the end for posix_spawn().
      std::vector<char*> envp;
      for (auto& e : env_s) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string a0 = prog, a1 = "run", a2 = "--state-dir";
      char* argv[] = {a0.data(), a1.data(), a2.data(), dir.data(), nullptr};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      // Gives the child /dev/null as standard input, output and error in place of the desktop's
      // own streams.
      for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
      pid_t pid = 0;
      // posix_spawn() returns the error number itself, and pid is meaningful only when that is 0.
      int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) return Error("无法启动 接单服务组件。");
      process_->child_pid = pid;
    }
  }
  return status();
}

Status DesktopAgent::stop() {
  {
    std::lock_guard lock(process_->mu);
    end_child(*process_);
  }
  std::error_code ec;
  fs::remove(agent_state_dir_ / "desktop-run", ec);
  append_runtime_log(*this, "info", "agent_stopped", "接单服务已停止。");
  return ok_status();
}

Result<AgentStatus> DesktopAgent::set_sharing(bool enabled) {
  TX_ASSIGN_OR_RETURN(AgentStatus s, status());
  if (!s.bound) return Error("设备绑定完成后才能开启共享。");
  // Sharing is stored as the absence of "paused": enabling removes the file and disabling creates
  // it. A failed removal is not reported here, but the closing status() reads the folder again and
  // shows what is really in force.
  if (enabled) {
    std::error_code ec;
    fs::remove(agent_state_dir_ / "paused", ec);
    append_runtime_log(*this, "info", "sharing_enabled", "已开启共享接单。");
  } else {
    TX_TRY(write_atomic(agent_state_dir_ / "paused", ""));
  }
  return status();
}

void DesktopAgent::stop_on_exit(AgentProcess& process) {
  std::lock_guard lock(process.mu);
  end_child(process);
}

void append_runtime_log(const DesktopAgent& agent, const std::string& level, const std::string& event,
                        const std::string& message) {
  fs::path file = agent.agent_state_dir() / "desktop-runtime-logs.json";
  nlohmann::json list = nlohmann::json::array();
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // Parsing without exceptions gives a discarded value for bad input, which is not an array. A
      // missing or unreadable log therefore starts again as an empty list, and the write below
      // replaces the old content.
      auto parsed = nlohmann::json::parse(ss.str(), nullptr, false);
      if (parsed.is_array()) list = std::move(parsed);
    }
  }
  list.push_back({{"id", util::uuid_v4()},
                  {"occurred_at", util::format_rfc3339(std::chrono::system_clock::now())},
                  {"level", level},
                  {"event", event},
                  {"message", message},
                  {"task_id", nullptr},
                  {"installation_id", nullptr}});
  (void)write_atomic(file, list.dump());
}

StudioHost::StudioHost(fs::path studio_dir, fs::path settings_path, LocalApiSettings settings,
                       std::optional<std::string> settings_load_error, WorkerActivityProbe probe)
    : studio_dir_(std::move(studio_dir)),
      settings_path_(std::move(settings_path)),
      settings_(std::move(settings)),
      settings_error_(std::move(settings_load_error)),
      probe_(std::move(probe)) {}

void StudioHost::shutdown() {}

// Returns a copy made under the lock, so the caller's values do not change under it.
LocalApiSettings StudioHost::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void StudioAgent::shutdown() {}

std::shared_ptr<CloudStudioState> load_cloud_studio_state(const fs::path& root) {
  auto s = std::make_shared<CloudStudioState>();
  s->root = root;
  s->results = root / "assets";
  std::error_code ec;
  // The error code is dropped: the state is returned even if the folder could not be made.
  fs::create_directories(s->results, ec);
  return s;
}

}  // namespace tessarix::desktop
