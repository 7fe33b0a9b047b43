// Live progress of the platform job the worker is running, read from
// ComfyUI's own websocket. The worker submits every prompt with its prompt
// id as ComfyUI's client id, so a connection opened with that clientId gets
// the prompt's execution messages; everything else on it is ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tessarix::progress {

inline constexpr std::string_view kStagePreparing = "推理管线准备中";
inline constexpr std::string_view kStageNode = "节点计算中";
inline constexpr std::string_view kStageSampling = "采样推理中";
inline constexpr std::string_view kStageRunning = "推理执行中";

struct AgentProgress {
  std::string node;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string stage;
  std::uint64_t completed_nodes = 0;
  std::uint64_t total_nodes = 0;

  bool operator==(const AgentProgress&) const = default;
};

// `node`, `current`, `total` always; `stage` when set; the node counters
// when not 0.
nlohmann::ordered_json to_json(const AgentProgress& progress);
// null for no progress.
nlohmann::ordered_json to_json(const std::optional<AgentProgress>& progress);

// Folds one websocket text message into the record. Messages for other
// prompts, unknown types and malformed text leave it unchanged.
void parse_comfy_ws_message(std::string_view text, std::string_view prompt_id,
                            std::optional<AgentProgress>& record);

// 1 to 128 of [A-Za-z0-9_-]: safe to put in the query unescaped.
bool valid_prompt_id(std::string_view prompt_id);

// "ws[s]://host[:port]/ws?clientId=<prompt id>" from a normalised loopback
// ComfyUI origin; fails on anything else.
Result<std::string> progress_ws_url(std::string_view comfy_origin, std::string_view prompt_id);

// One record shared by the monitor thread (the only writer) and the status
// queries that copy it.
struct ProgressSlot {
  std::mutex mu;
  std::optional<AgentProgress> record;

  std::optional<AgentProgress> copy() {
    std::lock_guard lock(mu);
    return record;
  }
};

struct MonitorTiming {
  std::chrono::milliseconds connect_limit{3000};
  std::chrono::milliseconds retry_pause{1000};
  std::size_t max_message_bytes = 8u << 20;
};

// A running monitor: connects, reads, clears the slot when the connection
// ends, pauses, reconnects, until cancelled. Cancelling does not wait; the
// thread stops at its next wait and touches only its own slot.
class MonitorTask {
 public:
  MonitorTask(std::string url, std::string prompt_id, std::shared_ptr<ProgressSlot> slot,
              MonitorTiming timing = {});
  // Cancels and waits for the thread, so it never outlives its owner (nor,
  // at exit, the statics its network code uses).
  ~MonitorTask();
  MonitorTask(const MonitorTask&) = delete;
  MonitorTask& operator=(const MonitorTask&) = delete;

  void cancel();
  // Connections opened so far (for tests and diagnostics).
  std::uint64_t connections() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// What a status query tells the monitor.
struct MonitorInput {
  bool running = false;
  bool bound = false;
  std::optional<std::string> phase;      // of the shown active attempt
  std::optional<std::string> prompt_id;  // of the shown active attempt
  std::string comfy_url;                 // as stored in install.json
};

// At most one monitor, keyed by its websocket address. Every status query
// goes through reconcile(), which starts, keeps, replaces or cancels the
// monitor and returns the progress to show.
class ProgressMonitor {
 public:
  explicit ProgressMonitor(MonitorTiming timing = {}) : timing_(timing) {}

  std::optional<AgentProgress> reconcile(const MonitorInput& input);

  // The address of the running monitor, if any.
  std::optional<std::string> url() const;
  void stop();

 private:
  struct Running {
    std::string url;
    std::shared_ptr<ProgressSlot> slot;
    std::unique_ptr<MonitorTask> task;
  };
  MonitorTiming timing_;
  mutable std::mutex mu_;
  std::optional<Running> running_;
};

}  // namespace tessarix::progress
