/*
 * Runs one studio action for the window: ActionGate says whether it needs the worker's operation
 * lock and the busy check, then the host is opened, the action dispatched and the reply turned
 * into ordered JSON. worker_hold is the one judgement behind both the refusal at the press and the
 * table the page reads beforehand, so the two agree in condition and wording. A process-wide count
 * tells other code whether an action is holding the lock.
 */
#include "src/shell/studio_command.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/desktop/external.h"
#include "src/agent/worker_files.h"
#include "src/local_api/configure.h"
#include "studio-core/workflows/pin_conflict.h"

namespace tessarix::desktop {
namespace fs = std::filesystem;

namespace {

enum class WorkerHold { kNone, kPlatformJob, kSharing };

// Decides from the worker's status and its state file. A worker that is not running holds nothing,
// whatever its files say, and a platform job outranks sharing. With status idle, a saved attempt
// in phase "running" counts as a job; one in phase "detached" does not.
Result<WorkerHold> worker_hold(DesktopAgent& agent) {
  auto status = agent.status();
  if (!status.ok()) return Error(status.error().chain());
  if (!status->running) return WorkerHold::kNone;
  auto state = desktop_agent::read_state_json(agent.state_dir() / "state.json");
  if (!state.ok()) return Error(state.error().chain());
  bool attempt_on_disk = *state && (*state)->active && (*state)->active->phase != "detached";
  if (status->active_attempt || attempt_on_disk || status->state == "busy") return WorkerHold::kPlatformJob;
  return status->sharing ? WorkerHold::kSharing : WorkerHold::kNone;
}

// The refusal names what the owner was about to do, so a stop is not told
// to wait before "running local creation".
std::string hold_refusal(WorkerHold hold, std::string_view doing) {
  // Any other hold gets the sharing text, so callers must rule out kNone first.
  if (hold == WorkerHold::kPlatformJob)
    return "当前有平台接单任务正在执行，请等待任务完成后再" + std::string(doing) + "。";
  return "当前已开启自动接单，请先在「工作台」点击「暂停接单」后再" + std::string(doing) + "。";
}

}  // namespace

Status agent_busy_state(DesktopAgent& agent, std::string_view doing) {
  // A status or state file that cannot be read becomes the error itself, so the caller is refused
  // instead of let through.
  TX_ASSIGN_OR_RETURN(WorkerHold hold, worker_hold(agent));
  if (hold == WorkerHold::kNone) return {};
  return Error(hold_refusal(hold, doing));
}

Result<json::OrderedValue> local_work_refusals(DesktopAgent& agent) {
  TX_ASSIGN_OR_RETURN(WorkerHold hold, worker_hold(agent));
  json::OrderedValue out = json::OrderedValue::object();
  if (hold == WorkerHold::kNone) return out;
  for (const auto& entry : studio::local_work_actions()) {
    std::string key(entry.action);
    // An entry for stop_engine with value comfy is keyed "stop_engine:comfy"; one without a value,
    // such as queue, keeps its bare name.
    if (!entry.value.empty()) key += ":" + std::string(entry.value);
    out[key] = hold_refusal(hold, entry.doing);
  }
  return out;
}

namespace {
std::atomic<int> runtime_holds{0};
}  // namespace

StudioRuntimeHold::StudioRuntimeHold() { ++runtime_holds; }
StudioRuntimeHold::~StudioRuntimeHold() { --runtime_holds; }
bool StudioRuntimeHold::any() { return runtime_holds.load() > 0; }

studio::StudioDesk studio_desk(platform::desktop::App& app) {
  studio::StudioDesk desk;
  platform::desktop::App* a = &app;
  desk.allow_asset_directory = [a](const fs::path& dir) { return a->asset_scope().allow_directory(dir); };
  desk.emit_event = [a](const std::string& event, const json::Value& payload) { a->emit(event, payload); };
  desk.write_clipboard = [a](const std::string& text) { return a->clipboard_write_text(text); };
  desk.configure_local_api = local_api::configure_local_api;
  // The scope holds folders: a result file is allowed with its job's own
  // result folder, which lies inside the results root.
  desk.allow_asset_file = [a](const fs::path& file) { return a->asset_scope().allow_directory(file.parent_path()); };
  // The file shell is looked up at the call, not when the desk is built.
  desk.open_in_explorer = [a](const fs::path& path) { return platform::desktop::file_shell_of(a->states())->open(path); };
  desk.reveal_in_explorer = [a](const fs::path& file) {
    return platform::desktop::file_shell_of(a->states())->reveal(file);
  };
  return desk;
}

void spawn_studio_host_open(platform::desktop::App& app) {
  platform::desktop::App* a = &app;
  app.runtime().spawn_blocking([a] {
    // Registered at start-up before any command runs; nothing to open without it.
    if (auto host = a->states().get<StudioHost>()) studio::run_open_studio_host_task(*host);
  });
}

// Copies the tree recursively; object keys arrive sorted and are inserted in that order.
json::OrderedValue to_ordered(const json::Value& value) {
  if (value.is_object()) {
    json::OrderedValue out = json::OrderedValue::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_ordered(*it);
    return out;
  }
  if (value.is_array()) {
    json::OrderedValue out = json::OrderedValue::array();
    for (const auto& e : value) out.push_back(to_ordered(e));
    return out;
  }
  switch (value.type()) {
    case json::Value::value_t::string: return value.get<std::string>();
    case json::Value::value_t::boolean: return value.get<bool>();
    // Unsigned and signed integers stay apart, so a value above the signed 64-bit maximum is not
    // turned negative.
    case json::Value::value_t::number_unsigned: return value.get<std::uint64_t>();
    case json::Value::value_t::number_integer: return value.get<std::int64_t>();
    case json::Value::value_t::number_float: return value.get<double>();
    case json::Value::value_t::binary: {
      // Text written earlier (json::raw_json) travels on as it is.
      const auto& bytes = value.get_binary();
      return bytes.has_subtype() ? json::OrderedValue::binary(bytes, bytes.subtype())
                                 : json::OrderedValue::binary(bytes);
    }
    default: return nullptr;
  }
}

Result<json::OrderedValue> run_studio_command(platform::desktop::App& app, DesktopAgent& agent,
                                              std::string_view action, const json::Value& args) {
  auto host = app.states().get<StudioHost>();
  TX_CHECK(host != nullptr, "the studio host is registered at start-up");
  studio::ActionGate gate = studio::studio_action_gate(action, args);
  // Declared before the hold and so destroyed after it: the count drops while the lock is still
  // owned. Both last until the reply is built.
  std::unique_lock<std::timed_mutex> runtime(agent.operation_lock(), std::defer_lock);
  std::optional<StudioRuntimeHold> hold;
  if (gate.runtime_lock) {
    // Waits without a limit. The hold is counted after the lock is won, so an action still queued
    // is not reported as holding it, and the busy check below sees the worker's state as it is
    // after the wait.
    runtime.lock();
    hold.emplace();
  }
  // The dereference relies on every busy-checked action having an entry in the local work table. A
  // refusal here leaves the studio unopened.
  if (gate.busy_check) TX_TRY(agent_busy_state(agent, studio::local_work_action(action, args)->doing));

  auto studio = host->open();
  // The whole chain is the text the page shows; the kind goes with it.
  if (!studio.ok()) return Error(studio.error().chain()).with_kind(studio.error().kind());
  auto reply = studio::dispatch_studio_action(studio_desk(app), host->local_api(), *studio, action, args);
  if (!reply.ok()) {
    // A refusal the page acts on keeps its parts.
    if (studio::model_pin_conflict(reply.error())) return reply.error();
    return Error(reply.error().chain()).with_kind(reply.error().kind());
  }
  // A reply already written as text (the snapshot) goes on without a copy.
  if (reply->is_binary() && reply->get_binary().has_subtype()) {
    auto& bytes = reply->get_binary();
    // Read before the bytes are moved out; the cast passes on the plain byte vector and the
    // subtype travels beside it, still marking the reply as ready text.
    const auto subtype = bytes.subtype();
    return json::OrderedValue::binary(std::move(static_cast<std::vector<std::uint8_t>&>(bytes)), subtype);
  }
  return to_ordered(*reply);
}

}  // namespace tessarix::desktop
