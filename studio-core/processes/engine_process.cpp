#include "studio-core/processes/engine_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/errors/system_error.h"
#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/json/reader.h"
#include "core/text/text.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/files/paths.h"
#include "studio-core/files/text.h"

namespace tessarix::studio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPathSeparator = ':';
constexpr std::size_t kTailLines = 20;
// Start logs kept per engine, this start's included.
constexpr std::size_t kKeptLogs = 5;
constexpr auto kHealthPoll = std::chrono::milliseconds(400);
// While nothing listens yet a connection attempt costs next to nothing, so
// the wait looks more often and notices a fresh engine sooner.
constexpr auto kRefusedPoll = std::chrono::milliseconds(50);

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Binds as ComfyUI's server does, with SO_REUSEADDR: the socket of an
// engine that was just ended lingers on its port for about a minute, and a
// plain bind would take that port for busy although the next engine could
// listen on it at once.
Status bind_loopback(std::uint16_t port, std::uint16_t* bound) {
  Socket s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return system_failure_text("socket: ", errno);
  int on = 1;
  if (::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return system_failure_text("setsockopt: ", errno);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.fd, 1) != 0) {
    return system_failure_text("bind 127.0.0.1:" + std::to_string(port) + ": ", errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return system_failure_text("getsockname: ", errno);
  }
  if (bound != nullptr) *bound = ntohs(addr.sin_port);
  return {};
}

// Removes all but the newest `keep` start logs of one engine; one that
// cannot be read or removed stays.
void prune_engine_logs(const std::filesystem::path& logs, std::string_view engine, std::size_t keep) {
  namespace fs = std::filesystem;
  const std::string prefix = std::string(engine) + "-";
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".log") || !it->is_regular_file(ec)) continue;
    auto written = it->last_write_time(ec);
    if (!ec) found.emplace_back(written, it->path());
  }
  if (found.size() <= keep) return;
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = keep; i < found.size(); ++i) fs::remove(found[i].second, ec);
}

// Why an engine that ended before it was ready ended, in the owner's words.
std::string exit_reason(platform::ChildProcess& child) {
  std::optional<platform::ExitStatus> status = child.exit_status();
  if (!status) {
    auto checked = child.try_wait();
    if (checked.ok()) status = *checked;
  }
  if (!status) return "无法确认引擎进程的状态";
  if (status->exited()) return "引擎进程已退出，退出码 " + std::to_string(status->code);
  return "引擎进程被信号 " + std::to_string(status->signal) + " 终止";
}

// The owner reads the reason first and the engine's own words after it:
// its whole log would bury them.
Error start_failure(std::string text, const std::filesystem::path& log) {
  Error e(std::move(text));
  if (auto line = meaningful_log_line(log)) e.because(std::move(*line));
  return e;
}

// Whether the child has ended; a failed check counts as ended, since the
// engine can no longer be trusted to answer.
bool engine_gone(platform::ChildProcess& child) {
  auto status = child.try_wait();
  return !status.ok() || status->has_value();
}

}  // namespace

EngineProcess& EngineProcess::operator=(EngineProcess&& other) noexcept {
  if (this != &other) {
    (void)kill_process_tree(child);
    child = std::move(other.child);
    instance_id = std::move(other.instance_id);
    base_url = std::move(other.base_url);
    base_dir = std::move(other.base_dir);
    log_path = std::move(other.log_path);
    api_key = std::move(other.api_key);
    stats = std::move(other.stats);
  }
  return *this;
}

EngineProcess::~EngineProcess() { (void)kill_process_tree(child); }

Result<std::uint16_t> pick_free_port() {
  std::uint16_t port = 0;
  TX_TRY(bind_loopback(0, &port));
  return port;
}

bool loopback_port_free(std::uint16_t port) { return bind_loopback(port, nullptr).ok(); }

Result<EngineProcess> spawn_engine_process(platform::ProcessOptions command,
                                           const std::filesystem::path& data_dir,
                                           std::string_view engine, std::string instance_id,
                                           std::uint16_t port, std::filesystem::path base_dir) {
  std::filesystem::path log_path =
      data_dir / "logs" / (std::string(engine) + "-" + instance_id + ".log");
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tessarix::fs::system_failure("open", log_path, errno);
  ::close(fd);
  prune_engine_logs(log_path.parent_path(), engine, kKeptLogs);

  // Both streams append to the one file, so their lines never overwrite
  // each other.
  command.env_set.emplace_back(kEngineBaseVariable, base_dir.string());
  command.env_set.emplace_back(kEngineDataVariable, data_dir.string());
  command.in = platform::Stdio::null();
  command.out = platform::Stdio::append_to(log_path);
  command.err = platform::Stdio::append_to(log_path);
  auto child = platform::spawn_process(command);
  if (!child.ok()) return Error("无法启动 " + std::string(engine)).because(child.error());

  EngineProcess process;
  process.child = std::move(child).value();
  process.instance_id = std::move(instance_id);
  process.base_url = "http://127.0.0.1:" + std::to_string(port);
  process.base_dir = std::move(base_dir);
  process.log_path = std::move(log_path);
  return process;
}

Status wait_engine_health(EngineProcess& engine, const http::Client& client, std::string_view path,
                          double timeout_seconds, const HealthCheck& is_ours, const std::atomic<bool>* stop) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         timeout_seconds > 0 ? timeout_seconds : 0));
  const std::string url = engine.base_url + std::string(path);
  for (;;) {
    if (stop != nullptr && stop->load()) return Error(kEngineStartStoppedText);
    if (engine_gone(engine.child))
      return start_failure("引擎启动失败。" + exit_reason(engine.child), engine.log_path);
    auto reply = client.get(url);
    const bool refused = !reply.ok() && http::kind_of(reply.error()) == http::ErrorKind::kConnect;
    if (reply.ok() && reply->status >= 200 && reply->status <= 299) {
      auto body = json::parse(reply->body, json::Duplicates::keep_last);
      if (!body.ok()) return Error("引擎健康响应不完整").because(body.error().text());
      // Another program answering on the port is not our engine coming up.
      if (!is_ours || is_ours(*body)) {
        engine.stats = std::move(*body);
        if (!engine_gone(engine.child)) return {};
        continue;  // the next pass reports the exit
      }
    }
    if (Clock::now() >= deadline) {
      return start_failure("等待引擎启动超时。引擎在 " + std::to_string(std::llround(timeout_seconds)) + " 秒内没有就绪",
                           engine.log_path);
    }
    const auto pause = Clock::now() + (refused ? kRefusedPoll : kHealthPoll);
    while (Clock::now() < pause) {
      if (stop != nullptr && stop->load()) return Error(kEngineStartStoppedText);
      std::this_thread::sleep_for(kRefusedPoll);
    }
  }
}

std::string read_log_tail(const std::filesystem::path& path) {
  std::optional<std::string> text = tessarix::fs::read_whole_file(path);
  if (!text || !valid_utf8(*text)) return "";
  return last_lines(*text, kTailLines);
}

std::optional<std::string> meaningful_log_line(const std::filesystem::path& path) {
  constexpr std::size_t kMaxLine = 400;
  const std::string tail = read_log_tail(path);
  std::vector<std::string> lines;
  for (std::string_view rest = tail; !rest.empty();) {
    std::size_t end = rest.find('\n');
    std::string line = trim_text(rest.substr(0, end));
    if (!line.empty()) lines.push_back(std::move(line));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (lines.empty()) return std::nullopt;
  auto names_failure = [](std::string_view line) {
    const std::string lower = ascii_lower(line);
    for (std::string_view word : {"error", "fail", "fatal", "exception", "abort", "panic", "cannot", "unable"})
      if (lower.find(word) != std::string::npos) return true;
    return false;
  };
  std::string_view chosen = lines.back();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (names_failure(*it)) {
      chosen = *it;
      break;
    }
  if (chosen.size() <= kMaxLine) return std::string(chosen);
  std::size_t cut = kMaxLine;
  while (cut > 0 && (static_cast<unsigned char>(chosen[cut]) & 0xc0) == 0x80) --cut;  // a whole character
  return std::string(chosen.substr(0, cut)) + "…";
}

// A POSIX PATH has no quoting, so an entry holding the separator cannot be
// written at all.
std::optional<std::string> join_path_list(const std::vector<std::filesystem::path>& dirs) {
  std::string out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const std::string& entry = dirs[i].native();
    if (entry.find(kPathSeparator) != std::string::npos || entry.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    if (i > 0) out += kPathSeparator;
    out += entry;
  }
  return out;
}

std::optional<std::string> path_with_prefix(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> dirs{dir};
  const char* inherited = std::getenv("PATH");
  for (auto& d : split_path_list(inherited != nullptr ? inherited : "")) dirs.push_back(std::move(d));
  return join_path_list(dirs);
}

std::vector<std::filesystem::path> split_path_list(std::string_view value) {
  std::vector<std::filesystem::path> out;
  if (value.empty()) return out;
  for (std::string_view dir : text::split(value, std::string_view(&kPathSeparator, 1)))
    out.emplace_back(std::string(dir));
  return out;
}

namespace {

bool lies_under(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots) {
  const std::filesystem::path p = path.lexically_normal();
  for (const auto& root : roots) {
    auto rel = p.lexically_relative(root);
    if (!rel.empty() && rel.native() != "." && *rel.begin() != "..") return true;
  }
  return false;
}

}  // namespace

std::vector<int> find_left_engines(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> roots{data_dir.lexically_normal()};
  std::error_code ec;
  if (auto canon = std::filesystem::canonical(data_dir, ec); !ec && canon != roots[0]) roots.push_back(canon);
  const std::string marker = std::string(kEngineBaseVariable) + "=";
  const std::string data_marker = std::string(kEngineDataVariable) + "=";
  auto is_root = [&](const std::filesystem::path& p) {
    const std::filesystem::path n = p.lexically_normal();
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::filesystem::path& r) { return n.lexically_relative(r).native() == "."; });
  };
  std::vector<int> found;
  for (const auto& p : platform::list_user_processes()) {
    bool ours = false;
    for (const auto& var : p.environment) {
      if (var.starts_with(marker)) ours = ours || lies_under(var.substr(marker.size()), roots);
      if (var.starts_with(data_marker)) ours = ours || is_root(var.substr(data_marker.size()));
    }
    for (std::size_t i = 0; i + 1 < p.args.size(); ++i)
      if (p.args[i] == "--base-directory") ours = ours || lies_under(p.args[i + 1], roots);
    if (ours) found.push_back(p.pid);
  }
  return found;
}

// Its port and GPU memory are free once it has gone.
void end_left_engine(int pid) { (void)platform::end_foreign_tree(pid, std::chrono::seconds(5)); }

std::vector<int> end_left_engines(const std::filesystem::path& data_dir) {
  std::vector<int> found = find_left_engines(data_dir);
  for (int pid : found) end_left_engine(pid);
  return found;
}

// The child leads its own process group; ending the group at once ends
// every process it started that stayed in it. A leader that has ended but
// is not yet reaped still names its group, so its orphans go too.
Status kill_process_tree(platform::ChildProcess& child) {
  if (!child.valid()) return {};
  return child.kill_tree(std::chrono::milliseconds(0));
}

bool engine_running(EngineProcess& engine) {
  auto status = engine.child.try_wait();
  return status.ok() && !status->has_value();
}

}  // namespace tessarix::studio
