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

bool arg_is(const json::Value& args, std::string_view key, std::initializer_list<std::string_view> values) {
  const json::Value& v = studio_arg(args, key);
  if (!v.is_string()) return false;
  for (std::string_view want : values)
    if (v.get_ref<const std::string&>() == want) return true;
  return false;
}

// Before some actions run, the command entry takes the worker's runtime lock
// and checks that the worker is not busy: those that start work on an engine
// the worker shares, or switch, stop or install one.
ActionGate ungated(const json::Value&) { return {}; }
ActionGate gated(const json::Value&) { return {true, true}; }
ActionGate runtime_lock_only(const json::Value&) { return {true, false}; }
// Stopping or switching the engine the worker uses is a switch like any other.
ActionGate gated_for_engine_kind(const json::Value& args) {
  return arg_is(args, "kind", {"tela", "comfy"}) ? gated(args) : ungated(args);
}
ActionGate gated_for_engine_install(const json::Value& args) {
  return arg_is(args, "id", {"tela", "comfy", "tela-cu128", "tela-cu134", "comfy-install"}) ? gated(args)
                                                                                           : ungated(args);
}
ActionGate gated_for_runtimes_root(const json::Value& args) {
  return arg_is(args, "role", {"runtimes"}) ? gated(args) : ungated(args);
}

struct ActionRow {
  std::string_view name;
  StudioAction act;
  ActionGate (*gate)(const json::Value& args) = ungated;
};

const std::vector<ActionRow>& action_table() {
  static const std::vector<ActionRow> table = {
      {"job", act_job_detail},
      {"chat", act_chat},
      {"theme", act_theme},
      {"pause", act_pause},
      {"queue", act_queue_job, gated},
      {"asset", act_asset},
      {"cancel", act_cancel_job},
      {"prepare", act_prepare, gated_for_engine_install},
      {"runtime", act_runtime, gated_for_engine_kind},
      {"migrate", act_migrate, gated_for_runtimes_root},
      {"snapshot", act_snapshot},
      {"hardware", act_hardware},
      {"theme_get", act_theme_get},
      {"reconcile", act_reconcile_job},
      {"stop_chat", act_stop_chat},
      {"open_data", act_open_data},
      {"start_tela", act_start_tela},
      {"clear_chat", act_clear_chat},
      {"open_asset", act_open_asset},
      {"use_version", act_use_version, gated_for_engine_kind},
      {"start_comfy", act_start_comfy, gated},
      {"stop_engine", act_stop_engine, gated_for_engine_kind},
      {"open_canvas", act_open_canvas},
      {"start_llama", act_start_llama, gated},
      {"detect_comfy", act_detect_comfy},
      {"import_model", act_import_model},
      {"delete_model", act_delete_model},
      {"export_asset", act_export_asset},
      {"local_api_copy", act_local_api_copy},
      {"tela_preflight", act_tela_preflight},
      {"import_workflow", act_import_workflow},
      {"lipsync_download", act_lipsync_download, runtime_lock_only},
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

ActionGate studio_action_gate(std::string_view action, const json::Value& args) {
  const ActionRow* row = find_action(action);
  return row ? row->gate(args) : ActionGate{};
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
  ActionCall call{desk, local_api, studio, *studio, action, args};
  return row->act(call);
}

}  // namespace tessarix::studio
