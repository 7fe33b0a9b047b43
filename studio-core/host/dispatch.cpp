/*
 * Keeps one static table that ties each action name to its handler and to the conditions that hold
 * it back, and answers lookups from it. The gate query, the list of held calls, the list of names
 * and the dispatcher all read that table, so a new action needs one new row. A caller asks for the
 * gate first and meets it, then dispatches, because the dispatcher neither takes a lock nor checks
 * for a busy worker. The derived lists are built once on first use and hold views and pointers
 * into the table, which therefore must not change afterwards.
 */
#include "studio-core/host/dispatch.h"

#include <map>

#include "studio-core/downloads/download_settings.h"
#include "studio-core/engines/engine_actions.h"
#include "studio-core/install/install_actions.h"
#include "studio-core/install/workflow_actions.h"
#include "studio-core/jobs/job_actions.h"
#include "studio-core/lipsync/trial_start.h"
#include "studio-core/local_chat/chat_actions.h"
#include "studio-core/migration/migration.h"
#include "studio-core/model_library/model_actions.h"
#include "studio-core/runtimes/hardware_actions.h"
#include "studio-core/studio/actions.h"
#include "studio-core/studio/local_api.h"
#include "studio-core/tela/tela_actions.h"
#include "studio-core/workflows/workflow_actions.h"

namespace tessarix::studio {

namespace {

// A value that is not a string matches nothing, and the comparison is exact: "Tela" does not match
// "tela", and the number 5 matches no id.
bool arg_is(const json::Value& args, std::string_view key, std::initializer_list<std::string_view> values) {
  const json::Value& v = studio_arg(args, key);
  if (!v.is_string()) return false;
  for (std::string_view want : values)
    if (v.get_ref<const std::string&>() == want) return true;
  return false;
}

// A call the worker's busy check holds back while the worker shares the
// machine: the string argument that selects it and that argument's value
// (both "" when the name alone does), and what the owner was about to do.
struct HeldCall {
  std::string_view key, value, doing;
};

// An aggregate filled by position, so the field order is part of every table row. A row that needs
// only the lock writes an empty `held` before `true`, as "lipsync_download" does.
struct ActionRow {
  std::string_view name;
  StudioAction act;
  // Held back, under the worker's runtime lock, while the worker is busy.
  // Stopping or switching the engine the worker uses is a switch like any other.
  std::vector<HeldCall> held = {};
  // The runtime lock alone, with no busy check.
  bool runtime_lock = false;
};

// The static vector is built on the first call and handed out as const, so row addresses stay
// valid for the index in `find_action`. Its names and texts are string literals, which lets the
// views be copied out freely.
const std::vector<ActionRow>& action_table() {
  static const std::vector<ActionRow> table = {
      {"job", act_job_detail},
      {"chat", act_chat},
      {"theme", act_theme},
      {"pause", act_pause},
      {"queue", act_queue_job, {{"", "", "运行本地创作"}}},
      {"asset", act_asset},
      {"cancel", act_cancel_job},
      {"prepare", act_prepare, {{"id", "comfy", "安装 ComfyUI"},
                                {"id", "comfy-install", "安装 ComfyUI"},
                                {"id", "tela", "安装 Tela"},
                                {"id", "tela-cu128", "安装 Tela"},
                                {"id", "tela-cu134", "安装 Tela"}}},
      {"runtime", act_runtime, {{"kind", "comfy", "更换 ComfyUI 目录"}, {"kind", "tela", "更换 Tela 程序"}}},
      {"migrate", act_migrate, {{"role", "runtimes", "更换运行环境目录"}}},
      {"snapshot", act_snapshot},
      {"hardware", act_hardware},
      {"theme_get", act_theme_get},
      {"reconcile", act_reconcile_job},
      {"stop_chat", act_stop_chat},
      {"open_data", act_open_data},
      {"start_tela", act_start_tela},
      {"clear_chat", act_clear_chat},
      {"open_asset", act_open_asset},
      {"use_version", act_use_version, {{"kind", "comfy", "切换 ComfyUI 版本"}, {"kind", "tela", "切换 Tela 版本"}}},
      {"start_comfy", act_start_comfy, {{"", "", "启动 ComfyUI"}}},
      {"stop_engine", act_stop_engine, {{"kind", "comfy", "停止 ComfyUI"}, {"kind", "tela", "停止 Tela"}}},
      {"open_canvas", act_open_canvas},
      {"start_llama", act_start_llama, {{"", "", "启动本地模型"}}},
      {"detect_comfy", act_detect_comfy},
      {"import_model", act_import_model},
      {"delete_model", act_delete_model},
      {"export_asset", act_export_asset},
      {"local_api_copy", act_local_api_copy},
      {"tela_preflight", act_tela_preflight},
      {"import_workflow", act_import_workflow},
      {"lipsync_download", act_lipsync_download, {}, true},
      {"expand_h3_prompt", act_expand_h3_prompt},
      {"workflow_downloads", act_workflow_downloads},
      {"uninstall_workflow", act_uninstall_workflow},
      {"local_api_configure", act_local_api_configure},
      {"clean_model_backups", act_clean_model_backups},
      {"workflow_node_lookup", act_workflow_node_lookup},
      {"workflow_dependencies", act_workflow_dependencies},
      {"model_cleanup_preview", act_model_cleanup_preview},
      {"download_settings_save", act_download_settings_save},
      {"workflow_download_link", act_workflow_download_link},
  };
  return table;
}

// Gives null for an unknown name. The index points at the rows of the static table instead of
// copying them, and `emplace` would keep the first of two rows with the same name.
const ActionRow* find_action(std::string_view name) {
  static const std::map<std::string_view, const ActionRow*> index = [] {
    std::map<std::string_view, const ActionRow*> m;
    for (const ActionRow& row : action_table()) m.emplace(row.name, &row);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

// Flattens the table to one entry per held argument value: "prepare" gives five entries,
// "stop_engine" two, and an action without held calls none.
const std::vector<LocalWorkAction>& local_work_actions() {
  static const std::vector<LocalWorkAction> calls = [] {
    std::vector<LocalWorkAction> out;
    for (const ActionRow& row : action_table())
      for (const HeldCall& held : row.held) out.push_back({row.name, held.key, held.value, held.doing});
    return out;
  }();
  return calls;
}

const LocalWorkAction* local_work_action(std::string_view action, const json::Value& args) {
  for (const LocalWorkAction& entry : local_work_actions()) {
    if (entry.action != action) continue;
    // An empty key means the name alone decides, so `args` is not looked at and "queue" is held
    // even with an array. For "stop_engine" with kind "llama" both entries fail here and the loop
    // ends with null.
    if (entry.key.empty() || arg_is(args, entry.key, {entry.value})) return &entry;
  }
  return nullptr;
}

// A held call needs the lock and the busy check together, so it is tested before the lock-only
// flag of the row. An unknown name gets an empty gate here and its error from the dispatcher.
ActionGate studio_action_gate(std::string_view action, const json::Value& args) {
  if (local_work_action(action, args)) return {true, true};
  const ActionRow* row = find_action(action);
  return row && row->runtime_lock ? ActionGate{true, false} : ActionGate{};
}

const std::vector<std::string_view>& studio_action_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const ActionRow& row : action_table()) out.push_back(row.name);
    return out;
  }();
  return names;
}

Result<json::Value> dispatch_studio_action(const StudioDesk& desk, LocalApiState& local_api,
                                           const std::shared_ptr<Studio>& studio, std::string_view action,
                                           const json::Value& args) {
  const ActionRow* row = find_action(action);
  if (!row) return Error("未知操作 " + std::string(action));
  // `studio` is dereferenced here, so it must not be null. The handler receives the shared pointer
  // as well as the plain reference.
  ActionCall call{desk, local_api, studio, *studio, action, args};
  return row->act(call);
}

}  // namespace tessarix::studio
