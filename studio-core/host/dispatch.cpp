#include "studio-core/host/dispatch.h"

#include <limits>
#include <map>

#include "core/json/reader.h"
#include "studio-core/downloads/studio_tasks.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/engines/runtime_select.h"
#include "studio-core/host/arguments.h"
#include "studio-core/host/workflow_removal.h"
#include "studio-core/local_chat/llama_engine.h"
#include "studio-core/local_chat/local_chat.h"
#include "studio-core/install/node_lookup.h"
#include "studio-core/install/workflow_actions.h"
#include "studio-core/jobs/job_actions.h"
#include "studio-core/model_library/model_cleanup.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/model_library/model_uninstall.h"
#include "studio-core/runtimes/hardware.h"
#include "studio-core/store/migration.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/workflow_actions.h"
#include "studio-core/tela/tela_engine.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {
namespace fs = std::filesystem;

namespace {

bool arg_is(const json::Value& args, std::string_view key, std::initializer_list<std::string_view> values) {
  const json::Value& v = studio_arg(args, key);
  if (!v.is_string()) return false;
  for (std::string_view want : values)
    if (v.get_ref<const std::string&>() == want) return true;
  return false;
}

}  // namespace

ActionGate studio_action_gate(std::string_view action, const json::Value& args) {
  constexpr ActionGate kBoth{true, true};
  if (action == "queue" || action == "start_llama" || action == "start_comfy") return kBoth;
  // Stopping or switching the engine the worker uses is a switch like any other.
  if (action == "use_version" || action == "runtime" || action == "stop_engine")
    return arg_is(args, "kind", {"tela", "comfy"}) ? kBoth : ActionGate{};
  if (action == "prepare")
    return arg_is(args, "id", {"tela", "comfy", "tela-cu128", "tela-cu134", "comfy-install"}) ? kBoth
                                                                                              : ActionGate{};
  if (action == "migrate") return arg_is(args, "role", {"runtimes"}) ? kBoth : ActionGate{};
  if (action == "lipsync_download") return {true, false};
  return {};
}

Error action_not_available(std::string_view action) {
  return Error("此功能尚未在本版本中提供：studio/" + std::string(action));
}

void active_task_request_cancel(Studio& studio, const std::string& key) {
  std::lock_guard lock(studio.active_tasks.lock);
  auto it = studio.active_tasks.tasks.find(active_task_key(key));
  if (it != studio.active_tasks.tasks.end() && it->second) *it->second = true;
}

Result<json::Value> engine_info_json(const RuntimeSpec& spec) {
  TX_ASSIGN_OR_RETURN(std::string text, write_runtime_spec(spec));
  return json::parse(text);
}

namespace {

struct Call {
  const StudioDesk& desk;
  LocalApiState& local_api;
  const std::shared_ptr<Studio>& shared;
  Studio& studio;
  std::string_view action;
  const json::Value& args;

  Result<std::string> str(std::string_view key) const { return studio_arg_str(args, key); }
  bool flag(std::string_view key) const { return studio_flag(args, key); }
  Error later() const { return action_not_available(action); }
};

using Action = Result<json::Value> (*)(Call&);

json::Value empty_reply() { return json::Value::object(); }

Status open_folder_of(const Call& c, const fs::path& path, const char* no_parent) {
  if (!path.has_parent_path() || path.parent_path() == path) return Error(no_parent);
  if (!c.desk.open_in_explorer) return c.later();
  return c.desk.open_in_explorer(path.parent_path());
}

// The local chat and the prompt expansion need the local language model.
Result<json::Value> act_chat(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string text, c.str("text"));
  const StudioDesk& desk = c.desk;
  TX_ASSIGN_OR_RETURN(std::string answer, run_local_chat(c.studio, text, [&desk](const std::string& fragment) {
                        if (desk.emit_event) desk.emit_event("chat-fragment", json::Value(fragment));
                      }));
  return json::Value(std::move(answer));
}

Result<json::Value> act_stop_chat(Call& c) {
  c.studio.chat_stop = true;
  return empty_reply();
}

Result<json::Value> act_clear_chat(Call& c) {
  TX_TRY(clear_chat_history(c.studio));
  return empty_reply();
}

Result<json::Value> act_expand_h3_prompt(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string prompt, c.str("prompt"));
  const json::Value& mode = studio_arg(c.args, "mode");
  return expand_h3_prompt(c.studio, prompt, mode.is_string() ? mode.get_ref<const std::string&>() : "t2v");
}

Result<json::Value> act_theme(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string theme, c.str("theme"));
  TX_TRY(save_theme(c.studio.store(), theme));
  return empty_reply();
}

Result<json::Value> act_theme_get(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string theme, load_theme(c.studio.store()));
  return json::Value(theme);
}

Result<json::Value> act_snapshot(Call& c) { return act_snapshot_studio(c.desk, c.local_api, c.studio); }

Result<json::Value> act_download_settings_save(Call& c) {
  auto read = read_download_settings_json(studio_arg(c.args, "settings"));
  if (!read.ok()) return Error("下载设置格式无效").because(read.error());
  TX_TRY(save_download_settings(c.studio.store(), *read));
  return json::parse(write_download_settings(*read));
}

// Jobs and their results.
Result<json::Value> act_queue(Call& c) { return act_queue_job(c.studio, c.args); }
Result<json::Value> act_cancel(Call& c) { return act_cancel_job(c.studio, c.args); }
Result<json::Value> act_reconcile(Call& c) { return act_reconcile_job(c.studio, c.args); }
Result<json::Value> act_asset_view(Call& c) { return act_asset(c.desk, c.studio, c.args); }
Result<json::Value> act_open_asset_file(Call& c) { return act_open_asset(c.desk, c.studio, c.args); }
Result<json::Value> act_export_asset_file(Call& c) { return act_export_asset(c.studio, c.args); }

Result<json::Value> act_lipsync_download(Call& c) {
  const json::Value& retry = studio_arg(c.args, "retry_files");
  if (!retry.is_null()) TX_TRY(json_string_list(retry));
  TX_TRY(c.str("id"));
  return c.later();
}

// Engines and runtimes.
Result<json::Value> act_start_tela(Call& c) {
  const json::Value& checkpoint = studio_arg(c.args, "checkpoint");
  TX_ASSIGN_OR_RETURN(json::Value info,
                      start_tela_service(c.studio, checkpoint.is_string()
                                                       ? std::optional<std::string>(checkpoint.get<std::string>())
                                                       : std::nullopt));
  c.studio.studio_in_use = true;
  return info;
}

Result<json::Value> act_start_llama(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  const json::Value& arg = studio_arg(c.args, "context");
  std::uint32_t context = kDefaultChatContext;
  if (arg.is_number_unsigned()) {
    if (arg.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return Error("out of range integral type conversion attempted");
    context = static_cast<std::uint32_t>(arg.get<std::uint64_t>());
  }
  return start_llama_server(c.studio, id, context, c.flag("cpu"));
}

Result<json::Value> act_start_comfy(Call& c) {
  TX_ASSIGN_OR_RETURN(json::Value stats, start_comfyui(c.studio, c.flag("cpu")));
  c.studio.studio_in_use = true;
  return stats;
}

Result<json::Value> act_stop_engine(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string kind, c.str("kind"));
  TX_TRY(stop_engine(c.studio, kind));
  return empty_reply();
}

Result<json::Value> act_use_version(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string kind, c.str("kind"));
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_TRY(use_runtime_version(c.studio, kind, id));
  return empty_reply();
}

Result<json::Value> act_runtime(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string kind, c.str("kind"));
  TX_ASSIGN_OR_RETURN(std::string path, c.str("path"));
  TX_ASSIGN_OR_RETURN(RuntimeSpec spec, set_engine_runtime(c.studio, kind, path));
  return engine_info_json(spec);
}

Result<json::Value> act_detect_comfy(Call& c) {
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> found, detect_engines(c.studio));
  if (!found) return json::Value(nullptr);
  return engine_info_json(*found);
}

Result<json::Value> act_hardware(Call& c) { return probe_hardware(c.studio); }

Result<json::Value> act_tela_preflight(Call&) { return json::Value(tela_preflight_json(check_tela_gpu())); }

// Installs and downloads.
Result<json::Value> act_prepare(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  // The lip-sync environment arrives with its own installer, not yet in
  // this version.
  if (id == "lipsync-environment") return c.later();
  TX_TRY(start_install_item(c.shared, id));
  return empty_reply();
}

Result<json::Value> act_pause(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string key, c.str("id"));
  active_task_request_cancel(c.studio, key);
  return empty_reply();
}

// The model library and the data roots.
Result<json::Value> act_import_model(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string path, c.str("path"));
  TX_ASSIGN_OR_RETURN(std::string role, c.str("role"));
  TX_ASSIGN_OR_RETURN(Model model, import_model(c.studio, path, role));
  return model_view_json(model);
}

Result<json::Value> act_delete_model(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  return uninstall_model(c.studio, id);
}

Result<json::Value> act_migrate(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string role, c.str("role"));
  TX_ASSIGN_OR_RETURN(std::string path, c.str("path"));
  TX_ASSIGN_OR_RETURN(Roots roots, migrate_data_root(c.studio, role, path));
  return roots_json(roots);
}

Result<json::Value> act_model_cleanup_preview(Call& c) { return model_cleanup_preview(c.studio); }

Result<json::Value> act_clean_model_backups(Call& c) {
  return clean_model_backups(c.studio, studio_arg(c.args, "ids"));
}

Result<json::Value> act_open_data(Call& c) {
  TX_TRY(open_folder_of(c, c.studio.data_dir(), "无法找到Tessarin数据目录"));
  return empty_reply();
}

// Workflows.
Result<json::Value> act_import_workflow(Call& c) { return import_workflow_action(c.studio, c.args); }

Result<json::Value> act_uninstall_workflow(Call& c) { return uninstall_workflow(c.studio, c.args); }

// Shows the folder that holds a canvas workflow's canvas file.
Result<json::Value> act_open_canvas(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_ASSIGN_OR_RETURN(fs::path canvas, read_workflow_canvas(c.studio.store(), id));
  TX_TRY(open_folder_of(c, canvas, "画布目录不可用"));
  return empty_reply();
}

Result<json::Value> act_workflow_node_lookup(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_TRY(lookup_workflow_nodes(c.studio, id, [] { return false; }));
  return empty_reply();
}

Result<json::Value> act_workflow_dependencies(Call& c) { return act_on_workflow_dependencies(c.studio, c.args); }
Result<json::Value> act_workflow_downloads(Call& c) { return act_on_workflow_downloads(c.shared, c.args); }
Result<json::Value> act_workflow_download_link(Call& c) { return act_on_workflow_download_link(c.shared, c.args); }

// The local HTTP APIs.
Result<json::Value> act_local_api_configure(Call& c) {
  const json::Value& port = studio_arg(c.args, "port");
  bool valid = port.is_number_integer() && !port.is_number_float() &&
               (port.is_number_unsigned() ? port.get<std::uint64_t>() <= 65535
                                          : port.get<std::int64_t>() >= 0 && port.get<std::int64_t>() <= 65535);
  if (!valid) return Error("请输入有效的固定端口。");
  const json::Value& enabled = studio_arg(c.args, "enabled");
  if (!enabled.is_boolean()) return Error("请选择本地 API 服务开关状态。");
  if (!c.desk.configure_local_api) return c.later();
  auto number = port.is_number_unsigned() ? port.get<std::uint64_t>() : std::uint64_t(port.get<std::int64_t>());
  return c.desk.configure_local_api(c.local_api, c.shared, enabled.get<bool>(), std::uint16_t(number),
                                    c.flag("rotate"));
}

Result<json::Value> act_local_api_copy(Call& c) {
  TX_ASSIGN_OR_RETURN(std::string field, c.str("field"));
  TX_ASSIGN_OR_RETURN(std::string text, local_api_copy_value(c.local_api, c.studio, field));
  if (!c.desk.write_clipboard) return c.later();
  TX_TRY(c.desk.write_clipboard(text));
  return empty_reply();
}

const std::vector<std::pair<std::string_view, Action>>& action_table() {
  static const std::vector<std::pair<std::string_view, Action>> table = {
      {"chat", act_chat},
      {"theme", act_theme},
      {"pause", act_pause},
      {"queue", act_queue},
      {"asset", act_asset_view},
      {"cancel", act_cancel},
      {"prepare", act_prepare},
      {"runtime", act_runtime},
      {"migrate", act_migrate},
      {"snapshot", act_snapshot},
      {"hardware", act_hardware},
      {"theme_get", act_theme_get},
      {"reconcile", act_reconcile},
      {"stop_chat", act_stop_chat},
      {"open_data", act_open_data},
      {"start_tela", act_start_tela},
      {"clear_chat", act_clear_chat},
      {"open_asset", act_open_asset_file},
      {"use_version", act_use_version},
      {"start_comfy", act_start_comfy},
      {"stop_engine", act_stop_engine},
      {"open_canvas", act_open_canvas},
      {"start_llama", act_start_llama},
      {"detect_comfy", act_detect_comfy},
      {"import_model", act_import_model},
      {"delete_model", act_delete_model},
      {"export_asset", act_export_asset_file},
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

Action find_action(std::string_view name) {
  static const std::map<std::string_view, Action> index = [] {
    std::map<std::string_view, Action> m;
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
  Action act = find_action(action);
  if (!act) return Error("未知操作 " + std::string(action));
  Call call{desk, local_api, studio, *studio, action, args};
  return act(call);
}

}  // namespace tessarix::studio
