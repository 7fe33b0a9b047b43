// The assistant's tools over the order-taking worker and the desktop
// application itself: the worker's status, logs and order history, the
// workflows it may claim, starting and stopping it, repairing a platform
// job stuck in its local state, and the update check and start. The result
// builders shape what the model is given from the supervision's records.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "core/util/thread_group.h"
#include "src/agent/desktop_agent.h"
#include "src/studio_agent/tools.h"
#include "src/updater/update_check.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kTextNoWorker = "本机接单服务不可用";
inline constexpr std::string_view kTextRepairOperation = "停止接单进程 → 清理本地卡住的活动任务与残留缓存 → 自动重启接单服务";
inline constexpr std::string_view kTextUpToDate = "当前已是最新版本";
inline constexpr std::string_view kTextUpdateStarted =
    "已开始后台下载最新版本；若当前有执行中任务，将在任务验收完成后自动静默安装并重启，不会丢单。";
inline constexpr std::string_view kTextWorkerStillRunning = "接单服务未能停止，未清理本地接单状态";

// Runs `work` on a thread of `threads` (the studio's, which its shutdown
// joins) and waits for it or for the stop, whichever comes first; a stop
// gives `Cancelled` and the work's result is dropped when it ends.
template <class T>
Result<T> race_cancelled(util::ThreadGroup& threads, const CancelSignal& cancel, std::function<Result<T>()> work) {
  auto done = std::make_shared<std::promise<Result<T>>>();
  auto future = done->get_future();
  TX_TRY(threads.spawn([done, work = std::move(work)] { done->set_value(work()); }));
  for (;;) {
    if (cancel.cancelled()) return cancelled_error();
    if (future.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      if (cancel.cancelled()) return cancelled_error();
      return future.get();
    }
  }
}

// The worker status without `app_version`.
json::Value agent_status_json(const desktop_agent::AgentStatus& status);
json::Value log_entries_json(const std::vector<desktop_agent::LocalLogEntry>& entries);
void keep_logs_matching(std::vector<desktop_agent::LocalLogEntry>& entries, std::string_view keyword);
json::Value order_history_json(const wire::HistoryResponse& history);
json::Value platform_workflows_json(const std::vector<wire::CloudWorkflowItem>& items);
json::Value app_update_json(const updater::AppUpdateInfo& info);
// The strings of the array, trimmed, blank ones and non-strings skipped.
std::vector<std::string> read_slug_list(const json::Value& slugs);
// `limit` as a number of entries, 1 to 120, 40 unless a non-negative integer.
std::size_t runtime_log_limit(const json::Value& args);

// The runtime_logs answer over the collected entries (newest first): the
// keyword filter, then the newest `limit` entries.
json::Value runtime_logs_answer(std::vector<desktop_agent::LocalLogEntry> entries, const json::Value& args);

// What repair_stuck_task does to the state directory once the worker is
// stopped: reads state.json without following a link, takes the active
// attempt out of it (and the pending claim), replaces it atomically and
// removes the attempt's cached result image.
struct RepairOutcome {
  bool cleared = false;
  std::string task_id, attempt_id, prompt_id, phase;
  bool removed_cache_file = false;
};
Result<RepairOutcome> clear_stuck_attempt(const std::filesystem::path& state_dir);

Result<json::Value> device_status_tool(ToolInvocation& t);
Result<json::Value> runtime_logs_tool(ToolInvocation& t);
Result<json::Value> order_history_tool(ToolInvocation& t);
Result<json::Value> claimable_workflows_tool(ToolInvocation& t);
Result<json::Value> set_claimable_workflows_tool(ToolInvocation& t);
Result<json::Value> control_agent_tool(ToolInvocation& t);
Result<json::Value> repair_stuck_task_tool(ToolInvocation& t);
Result<json::Value> check_app_update_tool(ToolInvocation& t);
Result<json::Value> trigger_app_update_tool(ToolInvocation& t);

}  // namespace tessarix::studio_agent
