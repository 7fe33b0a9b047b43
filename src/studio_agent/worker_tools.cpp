/*
 * Answers the assistant's tool calls about the local worker by calling the supervision object held
 * in the turn and turning its records into JSON. A tool that needs the worker fetches the agent
 * pointer first, and a failed step normally leaves the function early as the tool's own error.
 * Calls that change something ask for approval before they act; controlling and repairing the
 * worker then take the operation lock and hand it on to the agent's calls. Order history, the
 * platform catalogue and the update check tool wait on a studio thread, so a stop can end the
 * wait. clear_stuck_attempt relies on its caller having stopped the worker.
 */
#include "src/studio_agent/worker_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/json/reader.h"
#include "core/util/time.h"
#include "src/agent/claimable_workflows.h"
#include "src/agent/platform_calls.h"
#include "src/studio_agent/command.h"
#include "src/studio_agent/studio_tools.h"
#include "src/studio_agent/text.h"

namespace tessarix::studio_agent {

namespace da = desktop_agent;
namespace fs = std::filesystem;
namespace tfs = tessarix::fs;

namespace {

// The supervision's builders keep their own member order; the model gets
// every object with its keys in byte order.
json::Value sorted(const json::OrderedValue& v) { return json::Value(v); }

// A turn without a worker becomes an ordinary error here, so the tools that call this never hold a
// null pointer. The pointer is borrowed from the turn, not owned.
Result<da::DesktopAgent*> worker_of(ToolInvocation& t) {
  if (t.turn.worker.agent == nullptr) return Error(std::string(kTextNoWorker));
  return t.turn.worker.agent;
}

// state.json may be as large as the worker makes it; past this it is not ours.
constexpr std::size_t kStateFileLimit = 8u << 20;

// Text of a member that is a string, or the decimal text of an integer.
std::string text_member(const json::OrderedValue& object, const char* key, bool integers) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Unsigned is tried first so that an id above the signed 64-bit range keeps its value. An
  // attempt_id stored as 42 comes back as "42".
  if (integers && it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (integers && it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return {};
}

// A prompt id names a file of the state directory only as a plain name.
bool plain_file_part(std::string_view s) {
  // An empty id is refused too, so an attempt without a prompt id never leads to a cache file.
  // "p1" passes, "x/../y" does not, and a NUL is refused because it would cut the C path short.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

std::string dash_if_empty(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

json::Value agent_status_json(const da::AgentStatus& status) { return sorted(da::to_json(status)); }

json::Value log_entries_json(const std::vector<da::LocalLogEntry>& entries) {
  json::Value out = json::Value::array();
  for (const auto& e : entries) out.push_back(sorted(da::to_json(e)));
  return out;
}

// Removes in place and keeps the order of the rest, which the cut to the newest entries depends
// on. The keyword reaches the matcher as given; runtime_logs_answer trims and lowers it first.
void keep_logs_matching(std::vector<da::LocalLogEntry>& entries, std::string_view keyword) {
  std::erase_if(entries, [&](const da::LocalLogEntry& e) { return !da::log_entry_matches_keyword(keyword, e); });
}

json::Value order_history_json(const wire::HistoryResponse& history) { return sorted(wire::to_json(history)); }

json::Value platform_workflows_json(const std::vector<wire::CloudWorkflowItem>& items) {
  json::Value out = json::Value::array();
  for (const auto& i : items) out.push_back(sorted(wire::to_json(i)));
  return out;
}

json::Value app_update_json(const updater::AppUpdateInfo& info) { return sorted(updater::to_json(info)); }

std::vector<std::string> read_slug_list(const json::Value& slugs) {
  std::vector<std::string> out;
  if (!slugs.is_array()) return out;
  for (const auto& s : slugs) {
    if (!s.is_string()) continue;
    // The view points into the string held by the array, so it has to be taken from a reference
    // and not from a temporary copy; emplace_back then makes the owned copy.
    std::string_view trimmed = trim(s.get_ref<const std::string&>());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::size_t runtime_log_limit(const json::Value& args) {
  // -3, 2.5 and "12" are no unsigned integers and give 40, while 0 is raised to 1 and 1000 lowered
  // to 120.
  std::uint64_t limit = json::as_u64(action_arg(args, "limit")).value_or(40);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, 120));
}

json::Value runtime_logs_answer(std::vector<da::LocalLogEntry> entries, const json::Value& args) {
  const std::size_t limit = runtime_log_limit(args);
  const json::Value& k = action_arg(args, "keyword");
  // A keyword that is not a string counts as empty and filters nothing. The trimmed view may point
  // into a temporary, so it is lowered into an owned string within the same expression.
  const std::string keyword = da::lower_text(trim(k.is_string() ? k.get_ref<const std::string&>() : std::string()));
  // Filtering comes before the cut, so a limit of 5 gives the five newest matches and not the
  // matches among the five newest entries.
  if (!keyword.empty()) keep_logs_matching(entries, keyword);
  // The list is newest first: the cut keeps the most recent entries, the
  // ones the limit is described to return.
  if (entries.size() > limit) entries.resize(limit);
  return json::Value{{"count", entries.size()}, {"logs", log_entries_json(entries)}};
}

Result<RepairOutcome> clear_stuck_attempt(const fs::path& dir) {
  const fs::path state_path = dir / "state.json";
  // When no regular file is at the path this empty object stands in, and the write below still
  // creates a file holding just an empty claim_request_id.
  json::OrderedValue state = json::OrderedValue::object();
  struct stat st {};
  // A link is never followed: whatever it points to is not the worker's state.
  if (::lstat(state_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // One byte more than the limit is asked for so that an oversized file shows by its length:
    // 8388608 bytes pass, 8388609 do not.
    auto text = tfs::read_file_prefix(state_path, kStateFileLimit + 1);
    if (!text.ok()) return Error("读取本地接单状态失败：" + text.error().chain());
    // The file can disappear between the lstat and the read. That is reported as a failure, not
    // taken for an empty state.
    if (!*text) return Error("读取本地接单状态失败：state.json 已被移走");
    if ((*text)->size() > kStateFileLimit) return Error("读取本地接单状态失败：文件过大");
    auto parsed = json::parse_ordered(**text);
    if (!parsed.ok()) return Error("解析本地接单状态失败：" + parsed.error().chain());
    state = std::move(*parsed);
  }
  RepairOutcome out;
  // JSON that is not an object is left on disk as it is, and the outcome says nothing was cleared.
  if (!state.is_object()) return out;
  if (auto active = state.find("active"); active != state.end() && active->is_object()) {
    // The ids are copied out before the erase below destroys the object they are read from.
    out.phase = text_member(*active, "phase", false);
    out.prompt_id = text_member(*active, "prompt_id", false);
    if (auto job = active->find("job"); job != active->end() && job->is_object()) {
      out.task_id = text_member(*job, "task_id", true);
      out.attempt_id = text_member(*job, "attempt_id", true);
    }
  }
  state.erase("active");
  // The worker's pending claim belongs to the attempt just removed.
  state["claim_request_id"] = "";
  // The state is written before the cached image goes, so a failed write leaves both the attempt
  // and its image in place.
  if (auto written = tfs::write_file_atomic(state_path, json::write_indented(state, 2)); !written.ok())
    return Error("写回本地接单状态失败：" + written.error().chain());
  if (plain_file_part(out.prompt_id)) {
    const fs::path cache = dir / ("result-" + out.prompt_id + ".img");
    // Both lstat and unlink act on the directory entry itself, so a link under this name is
    // removed without touching its target.
    if (::lstat(cache.c_str(), &st) == 0) {
      out.removed_cache_file = true;
      (void)::unlink(cache.c_str());
    }
  }
  // A prompt id alone does not count: an active object holding just prompt_id "p1" gives cleared =
  // false.
  out.cleared = !out.phase.empty() || !out.attempt_id.empty() || !out.task_id.empty();
  return out;
}

Result<json::Value> device_status_tool(ToolInvocation& t) {
  TX_ASSIGN_OR_RETURN(da::DesktopAgent * agent, worker_of(t));
  TX_ASSIGN_OR_RETURN(da::AgentStatus status, agent->status_with_progress());
  json::Value out = agent_status_json(status);
  out["app_version"] = t.turn.worker.app_version;
  return out;
}

Result<json::Value> runtime_logs_tool(ToolInvocation& t) {
  TX_ASSIGN_OR_RETURN(da::DesktopAgent * agent, worker_of(t));
  TX_ASSIGN_OR_RETURN(auto entries,
                      da::collect_runtime_logs(agent->state_dir(), util::unix_seconds(agent->clock().now())));
  return runtime_logs_answer(std::move(entries), t.args);
}

Result<json::Value> order_history_tool(ToolInvocation& t) {
  TX_ASSIGN_OR_RETURN(da::DesktopAgent * agent, worker_of(t));
  // After a stop this may go on running when the tool has already returned, so it captures the
  // agent pointer by value and not the invocation.
  auto fetch = [agent]() -> Result<wire::HistoryResponse> {
    TX_ASSIGN_OR_RETURN(auto device, da::read_device_credentials(agent->state_dir()));
    return wire::fetch_job_history(agent->platform_client(), device);
  };
  TX_ASSIGN_OR_RETURN(auto history,
                      race_cancelled<wire::HistoryResponse>(t.turn.studio->threads, t.turn.cancel(), fetch));
  return order_history_json(history);
}

Result<json::Value> claimable_workflows_tool(ToolInvocation& t) {
  TX_ASSIGN_OR_RETURN(da::DesktopAgent * agent, worker_of(t));
  TX_ASSIGN_OR_RETURN(auto slugs, da::read_claimable_workflows(agent->state_dir()));
  auto platform = race_cancelled<std::vector<wire::CloudWorkflowItem>>(
      t.turn.studio->threads, t.turn.cancel(), [agent] { return da::list_platform_workflows(*agent); });
  // A stop has to end the tool; without this test it would look like an unreachable platform with
  // an empty catalogue.
  if (!platform.ok() && is_cancelled(platform.error())) return std::move(platform).error();
  // An unreachable platform still lets the owner see the local list.
  return json::Value{{"claimable_slugs", slugs},
                     {"cloud_workflows", platform.ok() ? platform_workflows_json(*platform) : json::Value::array()}};
}

Result<json::Value> set_claimable_workflows_tool(ToolInvocation& t) {
  const json::Value& slugs = action_arg(t.args, "slugs");
  // A missing or wrong argument is refused before the owner is asked. An empty array is valid and
  // goes on to the approval as an empty list.
  if (!slugs.is_array()) return Error("缺少 slugs 数组");
  std::vector<std::string> list = read_slug_list(slugs);
  TX_ASSIGN_OR_RETURN(da::DesktopAgent * agent, worker_of(t));
  TX_TRY(t.approve(json::Value{{"slugs", list}}));
  // The answer shows what was stored, which can differ from what was approved: z, a, z is stored
  // as a, z.
  TX_ASSIGN_OR_RETURN(auto stored, da::write_claimable_workflows(*agent, list));
  return json::Value{{"claimable_slugs", stored}};
}

Result<json::Value> control_agent_tool(ToolInvocation& t) {
  TX_ASSIGN_OR_RETURN(std::string action, json_require_str(t.args, "action"));
  // The match is exact, with no trimming or case folding, and comes first so that an unknown
  // action never raises a question.
  if (action != "start" && action != "stop" && action != "restart" && action != "resume_sharing" &&
      action != "pause_sharing")
    return Error("不支持的接单服务操作：" + action);
  TX_ASSIGN_OR_RETURN(da::DesktopAgent * agent, worker_of(t));
  TX_TRY(t.approve(json::Value{{"action", action}}));
  // Taken after the approval, so the lock is not held while the owner decides, and kept until the
  // function returns.
  TX_ASSIGN_OR_RETURN(auto held, lock_operation(&agent->operation_lock(), t.turn.cancel()));
  auto open_host = [&] {
    if (t.turn.worker.open_studio_host) t.turn.worker.open_studio_host();
  };
  Result<da::AgentStatus> last = Error("");
  if (action == "start") {
    open_host();
    last = agent->start(held);
  } else if (action == "stop") {
    TX_TRY(agent->stop_and_status(held));
    TX_TRY(agent->stop(held, true));
    last = agent->status();
  } else if (action == "restart") {
    (void)agent->stop_and_status(held);
    (void)agent->stop(held, true);
    open_host();
    // Start is reached whatever the two stop calls returned, so a worker that was not running can
    // be restarted. The stop action, by contrast, returns their failures.
    last = agent->start(held);
  } else if (action == "resume_sharing") {
    open_host();
    last = agent->set_sharing(held, true);
  } else {
    // The check at the top leaves pause_sharing as the one action that gets here.
    last = agent->set_sharing(held, false);
  }
  if (!last.ok()) return std::move(last).error();
  return agent_status_json(*last);
}

Result<json::Value> repair_stuck_task_tool(ToolInvocation& t) {
  TX_ASSIGN_OR_RETURN(da::DesktopAgent * agent, worker_of(t));
  TX_TRY(t.approve(json::Value{{"operation", std::string(kTextRepairOperation)}}));
  // One hold of the lock spans the stop, the clearing and the restart, so no other operation that
  // takes it can start the worker in between.
  TX_ASSIGN_OR_RETURN(auto held, lock_operation(&agent->operation_lock(), t.turn.cancel()));
  // A status that cannot be read may hide a running worker: it is stopped
  // like one, and the state is touched only once a status says it is not
  // running, so the worker never sees its file change under it.
  auto before = agent->status();
  const bool was_running = !before.ok() || before->running;
  if (was_running) {
    (void)agent->stop_and_status(held);
    // The result of the stop serves just as the cause in the error text; whether to go on is
    // decided by the status read after it.
    auto stopped = agent->stop(held, true);
    auto after = agent->status();
    if (!after.ok()) return Error(std::string(kTextWorkerStillRunning)).because(std::move(after).error());
    if (after->running)
      return stopped.ok() ? Error(std::string(kTextWorkerStillRunning))
                          : Error(std::string(kTextWorkerStillRunning)).because(std::move(stopped).error());
  }
  TX_ASSIGN_OR_RETURN(RepairOutcome r, clear_stuck_attempt(agent->state_dir()));
  agent->append_runtime_log("info", "stuck_task_cleared",
                            "已清理卡住的本地接单任务（task_id=" + dash_if_empty(r.task_id) + ", attempt_id=" +
                                dash_if_empty(r.attempt_id) + ", phase=" + dash_if_empty(r.phase) + "）");
  // A worker that was found stopped stays stopped. If this call fails the repair still counts as
  // done, and current_state is empty.
  auto current = was_running ? agent->start(held) : agent->status();
  return json::Value{{"cleared", r.cleared},
                     {"task_id", r.task_id},
                     {"attempt_id", r.attempt_id},
                     {"prompt_id", r.prompt_id},
                     {"previous_phase", r.phase},
                     {"removed_cache_file", r.removed_cache_file},
                     {"restarted", was_running},
                     {"current_state", current.ok() ? current->state : std::string()}};
}

Result<json::Value> check_app_update_tool(ToolInvocation& t) {
  auto check = t.turn.worker.check_update;
  if (!check) return Error(std::string(kTextNoWorker));
  TX_ASSIGN_OR_RETURN(auto info,
                      race_cancelled<updater::AppUpdateInfo>(t.turn.studio->threads, t.turn.cancel(), check));
  return app_update_json(info);
}

Result<json::Value> trigger_app_update_tool(ToolInvocation& t) {
  const WorkerDesk& w = t.turn.worker;
  if (!w.check_update || !w.start_update) return Error(std::string(kTextNoWorker));
  TX_ASSIGN_OR_RETURN(updater::AppUpdateInfo info, w.check_update());
  // An update without a download address is answered like no update, before the owner is asked
  // anything.
  if (!info.has_update || info.download_url.empty())
    return json::Value{{"updated", false},
                       {"message", std::string(kTextUpToDate)},
                       {"current_version", info.current_version},
                       {"latest_version", info.latest_version}};
  TX_TRY(t.approve(json::Value{{"current_version", info.current_version},
                               {"latest_version", info.latest_version},
                               {"release_notes", info.release_notes}}));
  // The updater waits for the running platform job to be accepted first.
  w.start_update(updater::UpdateRequest{info.download_url, info.sha256, info.latest_version, false, info.bytes});
  return json::Value{{"started", true},
                     {"target_version", info.latest_version},
                     {"message", std::string(kTextUpdateStarted)}};
}

}  // namespace tessarix::studio_agent
