#include "platform/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/errors/system_error.h"
#include "core/fs/atomic_write.h"
#include "platform/process/nul_list.h"

extern char** environ;

namespace tessarix::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::vector<std::string>& withheld() {
  static std::vector<std::string> names;
  return names;
}

// Every descriptor we open is close-on-exec; a child only ever gets what it
// is handed as its standard streams.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  int release() { return std::exchange(fd, -1); }
};

Error spawn_error(const ProcessOptions& o, std::string_view step, int err) {
  return system_failure_text("start " + o.program.string() + ": " + std::string(step) + ": ", err);
}

// What the child process needs, made before fork: after fork only
// async-signal-safe calls are allowed.
struct Prepared {
  std::vector<std::string> argv_store, env_store;
  std::vector<char*> argv, envp;
  std::string cwd;
  Fd child_in, child_out, child_err;  // the child's ends
  Fd parent_in, parent_out, parent_err;  // our ends of pipes
};

Result<Fd> open_stream(const ProcessOptions& o, const Stdio& s, bool for_input, Fd& parent_end) {
  switch (s.kind) {
    case Stdio::Kind::null: {
      int fd = ::open("/dev/null", (for_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return spawn_error(o, "open /dev/null", errno);
      return Fd(fd);
    }
    case Stdio::Kind::inherit:
      return Fd();
    case Stdio::Kind::pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return spawn_error(o, "pipe", errno);
      parent_end = Fd(for_input ? p[1] : p[0]);
      return Fd(for_input ? p[0] : p[1]);
    }
    case Stdio::Kind::append_file: {
      int fd = ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) return Error("start " + o.program.string() + ": " + fs::system_error_text("open", s.file, errno));
      return Fd(fd);
    }
  }
  return Fd();
}

Result<Prepared> prepare(const ProcessOptions& o) {
  if (o.program.empty()) return Error("start: no program given");
  Prepared p;
  p.argv_store.push_back(o.program.string());
  p.argv_store.insert(p.argv_store.end(), o.args.begin(), o.args.end());
  for (auto& a : p.argv_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  auto put = [&](const std::string& k, const std::string& v) {
    if (!env.count(k)) order.push_back(k);
    env[k] = v;
  };
  if (o.inherit_environment && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      put(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& k : withheld()) env.erase(k);
  for (const auto& k : o.env_unset) env.erase(k);
  for (const auto& [k, v] : o.env_set) {
    if (k.empty() || k.find('=') != std::string::npos) return Error("start: invalid environment name: " + k);
    put(k, v);
  }
  for (const auto& k : order) {
    auto it = env.find(k);
    if (it != env.end()) p.env_store.push_back(k + "=" + it->second);
  }
  for (auto& e : p.env_store) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  if (o.cwd) p.cwd = o.cwd->string();

  TX_ASSIGN_OR_RETURN(p.child_in, open_stream(o, o.in, true, p.parent_in));
  TX_ASSIGN_OR_RETURN(p.child_out, open_stream(o, o.out, false, p.parent_out));
  TX_ASSIGN_OR_RETURN(p.child_err, open_stream(o, o.err, false, p.parent_err));
  return p;
}

// Failure report from a child before exec: which step, and errno.
struct ChildFailure {
  int step;
  int err;
};
constexpr const char* kSteps[] = {"session", "standard streams", "working directory", "exec"};

void write_full(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void fail_child(int report_fd, int step) {
  ChildFailure f{step, errno};
  write_full(report_fd, &f, sizeof f);
  ::_exit(127);
}

bool place_stream(int from, int to) {
  if (from < 0) return true;  // inherited
  if (from == to) {
    int flags = ::fcntl(from, F_GETFD);
    return flags >= 0 && ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(from, to) >= 0;
}

// Runs in the forked child; never returns.
[[noreturn]] void exec_child(Prepared& p, int report_fd, bool new_session) {
  if (new_session && ::setsid() < 0) fail_child(report_fd, 0);
  // Signal state we set for ourselves (an ignored SIGPIPE, a blocked mask)
  // must not leak into programs that expect the defaults.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  if (!place_stream(p.child_in.fd, 0) || !place_stream(p.child_out.fd, 1) || !place_stream(p.child_err.fd, 2)) {
    fail_child(report_fd, 1);
  }
  // Descriptors inherited from code that forgot close-on-exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) fail_child(report_fd, 2);
  ::execve(p.argv[0], p.argv.data(), p.envp.data());
  fail_child(report_fd, 3);
}

Result<std::optional<ExitStatus>> reap(pid_t pid, bool block) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    if (r == pid) break;
    if (r == 0) return std::optional<ExitStatus>();
    if (errno == EINTR) continue;
    return system_failure_text("wait for process " + std::to_string(pid) + ": ", errno);
  }
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.code = 128 + s.signal;
  }
  return std::optional<ExitStatus>(s);
}

// Whether the child has ended, leaving it unreaped so its id (and so its
// process group's id) cannot be reused while we still signal the group.
bool has_ended_unreaped(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // not our child any more
  }
}

// A /proc file of unknown size, up to 1 MiB. Read with plain calls: a
// process that ends while its file is read gives an error, never a throw.
std::optional<std::string> read_proc_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  while (data.size() < (1u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// One process as the process table shows it; the start time tells a
// process from a later one that got its id.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  unsigned long long start = 0;
};

std::optional<ProcEntry> read_proc_entry(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime ...": the name may hold spaces and parentheses.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string state, skip;
  ProcEntry e;
  e.pid = pid;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  for (int i = 0; i < 17 && rest >> skip; ++i) {
  }
  if (!(rest >> e.start)) return std::nullopt;
  e.ppid = static_cast<pid_t>(ppid);
  return e;
}

std::vector<ProcEntry> process_table() {
  std::vector<ProcEntry> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* d = readdir(proc)) {
    std::string_view name = d->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (auto e = read_proc_entry(static_cast<pid_t>(std::strtol(d->d_name, nullptr, 10)))) out.push_back(*e);
  }
  closedir(proc);
  return out;
}

// Every process descended from `root` by parentage, whatever its session:
// a helper that started a session of its own is still its parent's child.
std::vector<ProcEntry> descendants_of(pid_t root) {
  std::vector<ProcEntry> table = process_table();
  std::vector<ProcEntry> out;
  std::set<pid_t> known{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : table) {
      if (known.count(e.ppid) && !known.count(e.pid)) {
        known.insert(e.pid);
        out.push_back(e);
        grew = true;
      }
    }
  }
  return out;
}

// Signals a process seen earlier only while it is still that process.
void signal_if_same(const ProcEntry& e, int sig) {
  auto now = read_proc_entry(e.pid);
  if (now && now->start == e.start) ::kill(e.pid, sig);
}

}  // namespace

struct ChildProcessAccess {
  static ChildProcess make(pid_t pid, Prepared& p) {
    ChildProcess c;
    c.pid_ = pid;
    c.in_fd_ = p.parent_in.release();
    c.out_fd_ = p.parent_out.release();
    c.err_fd_ = p.parent_err.release();
    return c;
  }
};

ChildProcess::~ChildProcess() { reset(); }

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_fd_(std::exchange(o.in_fd_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = std::exchange(o.pid_, -1);
    in_fd_ = std::exchange(o.in_fd_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

void ChildProcess::close_pipes() {
  for (int* fd : {&in_fd_, &out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
}

// A child dropped while it runs would be orphaned with nobody to end it.
void ChildProcess::reset() {
  close_pipes();
  if (pid_ > 0 && !status_) (void)kill_tree(milliseconds(0));
  pid_ = -1;
  status_.reset();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return Error("wait: no process");
  TX_ASSIGN_OR_RETURN(auto s, reap(pid_, false));
  if (s) status_ = s;
  return s;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  milliseconds step(1);
  for (;;) {
    TX_ASSIGN_OR_RETURN(auto s, try_wait());
    if (s || Clock::now() >= deadline) return s;
    std::this_thread::sleep_for(std::min(step, std::chrono::duration_cast<milliseconds>(deadline - Clock::now())));
    step = std::min(step * 2, milliseconds(25));
  }
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return Error("wait: no process");
  TX_ASSIGN_OR_RETURN(auto s, reap(pid_, true));
  status_ = s;
  return *s;
}

Status ChildProcess::kill() {
  if (pid_ <= 0 || status_) return ok_status();
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
    return system_failure_text("end process " + std::to_string(pid_) + ": ", errno);
  }
  return ok_status();
}

// The child leads its own group (it started a new session), so the group id
// is its pid. Until we reap the child that id cannot be reused, so the group
// signals below never reach a stranger. A child reaped earlier is not
// signalled again for the same reason. Descendants that left the group (a
// session of their own) are found by parentage while the child still holds
// them, stopped so they cannot start more, and ended with the group.
Status ChildProcess::kill_tree(milliseconds grace) {
  if (pid_ <= 0 || status_) return ok_status();
  std::vector<ProcEntry> others;
  std::set<pid_t> seen;
  for (int pass = 0; pass < 3; ++pass) {
    bool grew = false;
    for (const auto& e : descendants_of(pid_)) {
      if (!seen.insert(e.pid).second) continue;
      others.push_back(e);
      grew = true;
      if (grace.count() == 0) signal_if_same(e, SIGSTOP);
    }
    if (!grew) break;
  }
  if (grace.count() > 0) {
    ::kill(-pid_, SIGTERM);
    for (const auto& e : others) signal_if_same(e, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (!has_ended_unreaped(pid_) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  }
  for (const auto& e : others) signal_if_same(e, SIGKILL);
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
    return system_failure_text("end process group " + std::to_string(pid_) + ": ", errno);
  }
  TX_ASSIGN_OR_RETURN(auto s, reap(pid_, true));
  status_ = s;
  return ok_status();
}

Result<ChildProcess> spawn_process(const ProcessOptions& options) {
  TX_ASSIGN_OR_RETURN(Prepared p, prepare(options));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return spawn_error(options, "pipe", errno);
  Fd report_read(report[0]), report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return spawn_error(options, "fork", errno);
  if (pid == 0) exec_child(p, report_write.fd, true);

  report_write.reset();
  p.child_in.reset();
  p.child_out.reset();
  p.child_err.reset();
  ChildFailure f{};
  ssize_t n;
  do n = ::read(report_read.fd, &f, sizeof f);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof f)) {
    (void)reap(pid, true);
    return spawn_error(options, kSteps[f.step], f.err);
  }
  return ChildProcessAccess::make(pid, p);
}

std::vector<std::filesystem::path> split_search_path(std::string_view path_value) {
  std::vector<std::filesystem::path> out;
  while (!path_value.empty()) {
    size_t colon = path_value.find(':');
    std::string_view dir = path_value.substr(0, colon);
    if (!dir.empty()) out.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    path_value.remove_prefix(colon + 1);
  }
  return out;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void withhold_from_children(std::string name) { withheld().push_back(std::move(name)); }

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : "";
  const char* path = std::getenv("PATH");
  for (const auto& dir : split_search_path(path ? path : ""))
    if (is_executable_file(dir / name)) return (dir / name).string();
  return "";
}

Result<pid_t> spawn_detached(const ProcessOptions& options) {
  TX_ASSIGN_OR_RETURN(Prepared p, prepare(options));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return spawn_error(options, "pipe", errno);
  Fd report_read(report[0]), report_write(report[1]);

  // Double fork: the middle process starts a session, forks the program and
  // exits, so the program is re-parented away from us and never becomes
  // our zombie.
  pid_t middle = ::fork();
  if (middle < 0) return spawn_error(options, "fork", errno);
  if (middle == 0) {
    if (::setsid() < 0) fail_child(report_write.fd, 0);
    pid_t grandchild = ::fork();
    if (grandchild < 0) fail_child(report_write.fd, 0);
    if (grandchild == 0) exec_child(p, report_write.fd, false);
    ChildFailure started{-1, static_cast<int>(grandchild)};
    write_full(report_write.fd, &started, sizeof started);
    ::_exit(0);
  }
  report_write.reset();
  p.child_in.reset();
  p.child_out.reset();
  p.child_err.reset();
  (void)reap(middle, true);

  pid_t started = -1;
  ChildFailure f{};
  for (;;) {
    ssize_t n = ::read(report_read.fd, &f, sizeof f);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof f)) break;  // end: the program's exec closed the pipe
    if (f.step < 0) {
      started = static_cast<pid_t>(f.err);
      continue;
    }
    return spawn_error(options, kSteps[f.step], f.err);
  }
  if (started <= 0) return spawn_error(options, "fork", ECHILD);
  return started;
}

Result<RunOutput> run_process(const ProcessOptions& options, const RunLimits& limits) {
  ProcessOptions o = options;
  o.out = Stdio::pipe();
  o.err = Stdio::pipe();
  TX_ASSIGN_OR_RETURN(ChildProcess child, spawn_process(o));
  Fd out(child.take_stdout_fd()), err(child.take_stderr_fd());
  RunOutput result;
  const auto start = Clock::now();
  auto stop_requested = [&] {
    return (limits.cancel != nullptr && limits.cancel->load()) || (limits.should_stop && limits.should_stop());
  };

  char buf[16384];
  while (out.fd >= 0 || err.fd >= 0 || !has_ended_unreaped(child.pid())) {
    if (stop_requested()) {
      result.canceled = true;
      break;
    }
    if (limits.timeout && Clock::now() - start >= *limits.timeout) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(limits.poll.count()));
    if (ready < 0 && errno != EINTR) return system_failure_text("wait for output: ", errno);
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  if (result.canceled || result.timed_out) {
    TX_TRY(child.kill_tree(limits.kill_grace));
    return result;
  }
  TX_ASSIGN_OR_RETURN(ExitStatus st, child.wait());
  result.status = st;
  return result;
}

namespace {

// The socket inodes listening on `port`, from the kernel's TCP tables.
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && inode != "0")
        inodes.insert(inode);
    }
  }
  return inodes;
}

// The process group of `pid`, or -1 when its status cannot be read.
pid_t group_of(const std::string& pid) {
  const std::string text = read_proc_file("/proc/" + pid + "/stat").value_or("");
  // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = -1;
  if (!(rest >> state >> ppid >> pgrp)) return -1;
  return static_cast<pid_t>(pgrp);
}

bool holds_any(const std::string& pid, const std::set<std::string>& inodes) {
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    // "socket:[12345]"
    if (link.size() > 9 && link.starts_with("socket:[") && link.back() == ']' &&
        inodes.count(std::string(link.substr(8, link.size() - 9)))) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

std::optional<bool> group_listens_on(pid_t group, std::uint16_t port) {
  if (group <= 0) return std::nullopt;
  std::set<std::string> inodes = listening_inodes(port);
  if (inodes.empty()) return std::nullopt;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  bool ours = false;
  while (dirent* e = readdir(proc)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (group_of(pid) == group && holds_any(pid, inodes)) {
      ours = true;
      break;
    }
  }
  closedir(proc);
  return ours;
}

namespace {


bool gone_or_zombie(const ProcEntry& e) {
  const std::string text = read_proc_file("/proc/" + std::to_string(e.pid) + "/stat").value_or("");
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  auto now = read_proc_entry(e.pid);
  return !now || now->start != e.start || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

}  // namespace

std::vector<ProcessDetails> list_user_processes() {
  std::vector<ProcessDetails> out;
  const uid_t self = ::geteuid();
  const pid_t own = ::getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* d = readdir(proc)) {
    std::string_view name = d->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pid_t pid = static_cast<pid_t>(std::strtol(d->d_name, nullptr, 10));
    if (pid == own) continue;
    const std::string dir = "/proc/" + std::string(name);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != self) continue;
    auto cmdline = read_proc_file(dir + "/cmdline");
    if (!cmdline || cmdline->empty()) continue;  // a kernel thread, a zombie, or gone
    ProcessDetails p;
    p.pid = pid;
    p.args = split_nul_list(*cmdline);
    if (auto env = read_proc_file(dir + "/environ")) p.environment = split_nul_list(*env);
    out.push_back(std::move(p));
  }
  closedir(proc);
  return out;
}

bool end_foreign_tree(pid_t pid, std::chrono::milliseconds limit) {
  auto root = read_proc_entry(pid);
  if (!root || pid <= 1 || pid == ::getpid()) return true;
  // Frozen first, so that nothing in the tree starts more while it ends.
  std::vector<ProcEntry> tree{*root};
  std::set<pid_t> seen{pid};
  signal_if_same(*root, SIGSTOP);
  for (int pass = 0; pass < 3; ++pass) {
    bool grew = false;
    for (const auto& e : descendants_of(pid)) {
      if (!seen.insert(e.pid).second) continue;
      signal_if_same(e, SIGSTOP);
      tree.push_back(e);
      grew = true;
    }
    if (!grew) break;
  }
  for (const auto& e : tree) signal_if_same(e, SIGKILL);
  // Its group, when it leads one, while its id still names it.
  auto now = read_proc_entry(pid);
  if (now && now->start == root->start && group_of(std::to_string(pid)) == pid) ::kill(-pid, SIGKILL);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool left = false;
    for (const auto& e : tree) left = left || !gone_or_zombie(e);
    if (!left) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace tessarix::platform
