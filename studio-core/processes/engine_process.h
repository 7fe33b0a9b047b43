// One started engine (ComfyUI, the lip-sync ComfyUI, llama.cpp's server,
// Tela) on the loopback interface, and the steps every engine start shares:
// a free port, a per-start log that takes both output streams, the health
// wait, the log tail for messages, and stopping the whole process tree.
//
// An EngineProcess has exactly one owner; destroying it stops the engine
// with everything it started. There is no other stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "platform/process/process.h"

namespace tessarix::studio {

struct EngineProcess {
  platform::ChildProcess child;
  std::string instance_id;
  std::string base_url;  // "http://127.0.0.1:<port>", no trailing slash
  std::filesystem::path base_dir;
  std::filesystem::path log_path;  // <data dir>/logs/<engine>-<instance id>.log
  std::optional<std::string> api_key;
  json::Value stats;  // null until the health wait stores the answer

  EngineProcess() = default;
  EngineProcess(EngineProcess&&) noexcept = default;
  EngineProcess& operator=(EngineProcess&& other) noexcept;
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess();
};

// A loopback port that was free a moment ago; nothing reserves it.
Result<std::uint16_t> pick_free_port();

// Starts `command` with stdin from the null device and stdout and stderr
// into the start's log file (created or truncated; the logs folder must
// exist). Fails with "无法启动 <engine>" when the program cannot start.
Result<EngineProcess> spawn_engine_process(platform::ProcessOptions command,
                                           const std::filesystem::path& data_dir,
                                           std::string_view engine, std::string instance_id,
                                           std::uint16_t port, std::filesystem::path base_dir);

// Tells the answer of the engine we started from that of another program
// already listening on the port; an answer it refuses counts as not ready.
using HealthCheck = std::function<bool(const json::Value& body)>;

// Polls base_url + path until a 2xx JSON answer (kept in `stats`), the
// engine's exit, the deadline or `stop` (the studio shutting down). One
// request is always tried.
Status wait_engine_health(EngineProcess& engine, const http::Client& client, std::string_view path,
                          double timeout_seconds, const HealthCheck& is_ours = nullptr,
                          const std::atomic<bool>* stop = nullptr);
inline constexpr const char* kEngineStartStoppedText = "Studio 正在关闭，已停止启动引擎";

// Whether a listening socket can be bound on 127.0.0.1:port right now.
bool loopback_port_free(std::uint16_t port);

// The last 20 lines of a log, or "" when it cannot be read as UTF-8.
std::string read_log_tail(const std::filesystem::path& path);
// The line of a start log that says why the engine stopped: the last that
// names an error or a failure, else the last with any text (at most 400
// bytes of it); nothing for an empty or unreadable log.
std::optional<std::string> meaningful_log_line(const std::filesystem::path& path);

// A PATH value with the system's list separator; nullopt when an entry
// cannot be written into one (the caller keeps the inherited PATH).
std::optional<std::string> join_path_list(const std::vector<std::filesystem::path>& dirs);
// PATH with `dir` in front of the inherited entries; nullopt when it cannot
// be written (the inherited PATH then stays).
std::optional<std::string> path_with_prefix(const std::filesystem::path& dir);
// The entries of a PATH value, empty ones kept; none for an empty value.
std::vector<std::filesystem::path> split_path_list(std::string_view value);

// Every engine start carries its base folder in this variable, so that the
// engines a killed or crashed studio left running can be told as its own
// (their helpers inherit it too).
inline constexpr const char* kEngineBaseVariable = "TESSARIX_ENGINE_BASE";
// And the studio's data folder, which holds it even when the engine's own
// folder lies elsewhere (a runtime on another disk).
inline constexpr const char* kEngineDataVariable = "TESSARIX_ENGINE_DATA";

// This user's processes whose data folder (the variable above) is
// `data_dir`, or whose engine base folder (the base variable, or a
// ComfyUI's --base-directory) lies under it: engines that an earlier
// run on this data folder left behind. Only the holder of the data folder's
// lock may end them, since that proves no running studio owns them.
std::vector<int> find_left_engines(const std::filesystem::path& data_dir);
// Ends one of them with its whole tree, and waits a moment for it to go.
void end_left_engine(int pid);
// Both: finds and ends them; returns the ended process ids.
std::vector<int> end_left_engines(const std::filesystem::path& data_dir);

// Ends a process and every process it started; success when it had ended.
Status kill_process_tree(platform::ChildProcess& child);

// Whether the engine's process is still running.
bool engine_running(EngineProcess& engine);

}  // namespace tessarix::studio
