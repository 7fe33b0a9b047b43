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

#include "core/comfy_ws/follow.h"
#include "core/comfy_ws/progress.h"
#include "core/result.h"

namespace tessarix::progress {

// The record and its reduction are ComfyUI's, shared with the studio's jobs.
using comfy_ws::AgentProgress;
using comfy_ws::kStageNode;
using comfy_ws::kStagePreparing;
using comfy_ws::kStageRunning;
using comfy_ws::kStageSampling;
using comfy_ws::parse_comfy_ws_message;
using comfy_ws::to_json;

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

using MonitorTiming = comfy_ws::FollowTiming;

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
  comfy_ws::Follower follower_;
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
