// The names of the application's own commands, shared by the router and
// the command authority so the two can never disagree.
#pragma once

#include <array>
#include <string_view>

namespace tessarix::desktop {

inline constexpr std::array<std::string_view, 41> kCommandNames = {
    "benchmark_fetch_cases", "benchmark_finish_run", "benchmark_prepare_assets",
    "benchmark_start_run", "benchmark_subscribe_notify", "bind_device", "check_app_update",
    "clear_cloud_connection", "cloud_studio_auto_auth", "cloud_studio_balance",
    "cloud_studio_cancel", "cloud_studio_delete_job", "cloud_studio_jobs",
    "cloud_studio_list_user_keys", "cloud_studio_login", "cloud_studio_logout",
    "cloud_studio_models", "cloud_studio_open_asset", "cloud_studio_save_key",
    "cloud_studio_select_user_key", "cloud_studio_status", "cloud_studio_submit",
    "download_and_install_update", "get_agent_status", "get_claimable_workflows",
    "get_cloud_connection", "get_comfy_queue", "get_order_history", "get_runtime_logs",
    "install_cloud_workflow", "list_applications", "list_cloud_workflows", "run_diagnostics",
    "save_cloud_connection", "set_claimable_workflows", "set_sharing", "start_agent", "stop_agent",
    "studio", "studio_agent", "system_monitor",
};

// The framework's commands the main window may call.
inline constexpr std::array<std::string_view, 5> kFrameworkCommands = {
    "plugin:dialog|open", "plugin:dialog|save", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:window|set_theme",
};

}  // namespace tessarix::desktop
