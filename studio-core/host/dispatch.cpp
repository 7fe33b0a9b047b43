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

}  // namespace

const std::vector<LocalWorkAction>& local_work_actions() {
  // Stopping or switching the engine the worker uses is a switch like any other.
  static const std::vector<LocalWorkAction> table = {
      {"queue", "", "", "运行本地创作"},
      {"start_llama", "", "", "启动本地模型"},
      {"start_comfy", "", "", "启动 ComfyUI"},
      {"use_version", "kind", "comfy", "切换 ComfyUI 版本"},
      {"use_version", "kind", "tela", "切换 Tela 版本"},
      {"runtime", "kind", "comfy", "更换 ComfyUI 目录"},
      {"runtime", "kind", "tela", "更换 Tela 程序"},
      {"stop_engine", "kind", "comfy", "停止 ComfyUI"},
      {"stop_engine", "kind", "tela", "停止 Tela"},
      {"prepare", "id", "comfy", "安装 ComfyUI"},
      {"prepare", "id", "comfy-install", "安装 ComfyUI"},
      {"prepare", "id", "tela", "安装 Tela"},
      {"prepare", "id", "tela-cu128", "安装 Tela"},
      {"prepare", "id", "tela-cu134", "安装 Tela"},
      {"migrate", "role", "runtimes", "更换运行环境目录"},
  };
  return table;
}

const LocalWorkAction* local_work_action(std::string_view action, const json::Value& args) {
  for (const auto& entry : local_work_actions()) {
    if (entry.action != action) continue;
    if (entry.key.empty() || arg_is(args, entry.key, {entry.value})) return &entry;
  }
  return nullptr;
}

ActionGate studio_action_gate(std::string_view action, const json::Value& args) {
  if (local_work_action(action, args)) return {true, true};
  if (action == "lipsync_download") return {true, false};
  return {};
}

namespace {

const std::vector<std::pair<std::string_view, StudioAction>>& action_table() {
  static const std::vector<std::pair<std::string_view, StudioAction>> table = {
      {"job", act_job_detail},
      {"chat", act_chat},
      {"theme", act_theme},
      {"pause", act_pause},
      {"queue", act_queue_job},
      {"asset", act_asset},
      {"cancel", act_cancel_job},
      {"prepare", act_prepare},
      {"runtime", act_runtime},
      {"migrate", act_migrate},
      {"snapshot", act_snapshot},
      {"hardware", act_hardware},
      {"theme_get", act_theme_get},
      {"reconcile", act_reconcile_job},
      {"stop_chat", act_stop_chat},
      {"open_data", act_open_data},
      {"start_tela", act_start_tela},
      {"clear_chat", act_clear_chat},
      {"open_asset", act_open_asset},
      {"use_version", act_use_version},
      {"start_comfy", act_start_comfy},
      {"stop_engine", act_stop_engine},
      {"open_canvas", act_open_canvas},
      {"start_llama", act_start_llama},
      {"detect_comfy", act_detect_comfy},
      {"import_model", act_import_model},
      {"delete_model", act_delete_model},
      {"export_asset", act_export_asset},
      {"local_api_copy", act_local_api_copy},
      {"tela_preflight", act_tela_preflight},
      {"import_workflow", act_import_workflow},
      {"lipsync_download", act_lipsync_download},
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

StudioAction find_action(std::string_view name) {
  static const std::map<std::string_view, StudioAction> index = [] {
    std::map<std::string_view, StudioAction> m;
    for (const auto& [n, a] : action_table()) m.emplace(n, a);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

const std::vector<std::string_view>& studio_action_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [n, a] : action_table()) out.push_back(n);
    return out;
  }();
  return names;
}

Result<json::Value> dispatch_studio_action(const StudioDesk& desk, LocalApiState& local_api,
                                           const std::shared_ptr<Studio>& studio, std::string_view action,
                                           const json::Value& args) {
  StudioAction act = find_action(action);
  if (!act) return Error("未知操作 " + std::string(action));
  ActionCall call{desk, local_api, studio, *studio, action, args};
  return act(call);
}

}  // namespace tessarix::studio
