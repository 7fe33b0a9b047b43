/*
 * Turns the command line and environment into launch options, then brings the application up in
 * one fixed order: data folder, instance lock, worker supervisor, cloud studio, studio host, main
 * window, local API and tray. The result of parse_launch feeds setup_app, which calls the smaller
 * steps here. Objects that must outlive the sequence go into app.states(), where later callbacks
 * find them by type. Once the worker may be running, a failing step stops the host and the worker
 * before it returns. A failed autostart, download endpoints file or tray does not end the launch.
 */
#include "src/shell/startup.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/util/uuid.h"
#include "core/version.h"
#include "platform/desktop/external.h"
#include "platform/desktop/picked_files.h"
#include "platform/paths/paths.h"
#include "platform/secret/secret.h"
#include "src/agent/markers.h"
#include "src/local_api/configure.h"
#include "src/local_api/settings.h"
#include "src/shell/config.h"
#include "src/shell/exit_flow.h"
#include "src/shell/layout.h"
#include "src/wire/connection.h"
#include "src/wire/platform.h"
#include "src/wire/url.h"
#include "core/util/test_switches.h"
#include "studio-core/downloads/download_client.h"

namespace tessarix::desktop {
namespace fs = std::filesystem;
namespace pd = platform::desktop;

LaunchOptions parse_launch(int argc, char** argv) {
  LaunchOptions o;
  // Read before the arguments, so a --data-dir on the command line replaces it; an empty variable
  // counts as unset.
  if (const char* env = std::getenv("TESSARIX_DATA_DIR"); env && *env) o.data_dir = fs::path(env);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--automation") o.automation = true;
    else if (a == "--data-dir" && i + 1 < argc) o.data_dir = fs::path(argv[++i]);
  }
  if (o.automation) util::enable_test_switches();
  if (const char* env = std::getenv("TESSARIX_AUTOMATION_DIALOGS"); o.automation && env && *env)
    o.dialog_answers = fs::path(env);
  if (o.data_dir) {
    // An unreadable working folder leaves the path as given rather than aborting the launch.
    std::error_code ec;
    auto abs = fs::absolute(*o.data_dir, ec);
    if (!ec) o.data_dir = std::move(abs);
  }
  return o;
}

// Takes a share of the monitor, clamps it to a preferred range, then cuts it to leave a margin,
// but never below 960 by 640. At 1024x600 and scale 1 the width share 880.64 rises to 1080 and is
// cut to 976; the height share 528 rises to 720, the margin would leave 536, so the floor gives
// 640.
WindowSize fit_to_monitor(const pd::Monitor& m) {
  // Scales below 1, zero included, count as 1, so the division cannot enlarge the monitor or
  // divide by zero.
  double s = m.scale > 1.0 ? m.scale : 1.0;
  double W = m.width / s, H = m.height / s;
  double w = std::min(std::clamp(0.86 * W, 1080.0, 1480.0), std::max(W - 48, 960.0));
  double h = std::min(std::clamp(0.88 * H, 720.0, 940.0), std::max(H - 64, 640.0));
  return {w, h};
}

void fit_main_window(pd::Window& w) {
  auto mon = w.current_monitor();
  // Both a failed query and no current monitor leave the window at the size and place it already
  // has.
  if (!mon.ok() || !*mon) return;
  auto size = fit_to_monitor(**mon);
  (void)w.set_size(size.width, size.height);
  (void)w.center();
}

Status apply_download_endpoints_file(const fs::path& file) {
  TX_ASSIGN_OR_RETURN(auto bytes, wire::read_small_file(file));
  if (!bytes) return ok_status();
  auto endpoints = studio::read_download_endpoints(*bytes);
  if (!endpoints) return Error("无法读取下载地址配置 " + file.string()).because(endpoints.error());
  // Reached only after the whole file parsed, so a bad file leaves the hosts in force as they
  // were.
  studio::set_download_endpoints_override(std::move(*endpoints));
  return ok_status();
}

void clean_updates_dir(const fs::path& dir) {
  (void)create_owner_dirs(dir);
  std::error_code ec;
  // ec ends the walk when the folder cannot be read; each entry has its own e, so one file that
  // cannot be removed does not stop the rest.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "restore-sharing.flag") continue;
    std::error_code e;
    // symlink_status does not follow links, so a link to a folder is removed as a link and its
    // target is untouched. Real folders are left alone.
    if (!fs::is_directory(fs::symlink_status(it->path(), e))) fs::remove(it->path(), e);
  }
}

Status autostart_worker(DesktopAgent& agent) {
  auto marker = desktop_agent::marker_exists(agent.state_dir() / "desktop-run");
  // A marker that cannot be checked is treated like a missing one: the worker stays off and no
  // failure is reported.
  if (!marker.ok() || !*marker) return ok_status();
  auto started = agent.start();
  if (started.ok()) return ok_status();
  agent.append_runtime_log("error", "agent_start_failed", "接单服务启动失败，请检查本机配置和安装组件。");
  agent.record_start_failure(started.error());
  return started.error();
}

void restore_sharing_after_update(DesktopAgent& agent, const fs::path& updates_dir) {
  fs::path flag = updates_dir / "restore-sharing.flag";
  std::error_code ec;
  if (!fs::is_regular_file(flag, ec)) return;
  // Deleted first, so it is used at most once whatever happens next.
  fs::remove(flag, ec);
  auto st = agent.status();
  // The flag is already gone here, so an unbound agent loses the request instead of keeping it for
  // a later launch.
  if (!st.ok() || !st->bound || st->sharing) return;
  agent.restore_sharing_after_update();
}

std::shared_ptr<CloudStudioState> start_cloud_studio(pd::App& app, const fs::path& data_dir,
                                                     cloud_studio::FollowUpOptions options) {
  auto cloud = load_cloud_studio_state(data_dir / "cloud-studio");
  (void)app.asset_scope().allow_directory(cloud->assets_dir);
  // The sink holds a bare pointer, so the app must outlive the follow-ups that emit through it.
  pd::App* handle = &app;
  cloud_studio::EventSink events = [handle](const std::string& event, const json::Value& payload) {
    handle->emit(event, payload);
  };
  // Every unfinished cloud task is followed again, on the one scheduler.
  auto followups = std::make_shared<cloud_studio::CloudFollowUps>(cloud, events, std::move(options));
  cloud_studio::resume_cloud_jobs(*cloud, *followups);
  app.states().manage(cloud);
  app.states().manage(followups);
  app.states().manage(std::make_shared<pd::PickedFiles>());
  app.states().manage(std::shared_ptr<pd::FileShell>(pd::system_file_shell()));
  return cloud;
}

namespace {

fs::path legacy_root(const fs::path& app_data) { return app_data / kLegacyFolderName; }

}  // namespace

Status setup_app(pd::App& app, const LaunchOptions& opts) {
  // Directories, migration and the single-instance lock.
  TX_ASSIGN_OR_RETURN(fs::path exe, platform::executable_path());
  if (!exe.has_parent_path()) return Error("无法确定Tessarin安装目录");
  fs::path install_dir = exe.parent_path();
  TX_ASSIGN_OR_RETURN(fs::path app_data, platform::local_app_data_dir());
  fs::path data_dir = opts.data_dir.value_or(install_dir / "data");
  {
    std::unique_ptr<pd::ProgressNotice> notice;
    MigrationHooks hooks;
    hooks.progress = [&](const fs::path& file) {
      if (!notice) notice = app.show_progress(kProductName, "正在迁移旧版数据，请稍候…");
      notice->update("正在迁移旧版数据，请稍候…\n" + file.filename().string());
    };
    auto show_error = [&](const std::string& chain) {
      notice.reset();
      app.message_box(kDataBoxTitle, chain, pd::MessageKind::kError, nullptr);
    };
    TX_TRY(prepare_data_dir(install_dir, legacy_root(app_data), data_dir, hooks, show_error,
                            opts.data_dir ? DataDirKind::kChosen : DataDirKind::kBesideProgram));
  }
  // While a first launch holds the lock, a second one ends here, before it can start a worker,
  // load the cloud records or open a window.
  TX_ASSIGN_OR_RETURN(InstanceLock instance, acquire_instance_lock(data_dir));

  std::optional<fs::path> worker;
  {
    std::error_code ec;
    fs::path candidate = install_dir / "tessarix-agent";
    if (fs::is_regular_file(candidate, ec)) worker = candidate;
  }
  desktop_agent::AgentOptions agent_opts;
  agent_opts.state_dir = instance.agent_state_dir;
  agent_opts.program = worker;
  agent_opts.app_version = kAppVersion;
  pd::App* handle = &app;
  // The studio host is registered after the supervisor; it is found by type
  // when a start or a binding asks, and none yet means no studio is open.
  agent_opts.studio_idle = [handle]() -> Status {
    auto host = handle->states().get<StudioHost>();
    return host ? host->ensure_studio_idle() : ok_status();
  };
  // One builder for both, so neither follows a redirect or a proxy.
  agent_opts.platform_client = wire::make_platform_client(std::chrono::seconds(18));
  agent_opts.local_client = wire::make_platform_client(std::chrono::seconds(4));
  auto agent = std::make_shared<DesktopAgent>(std::move(agent_opts));
  // instance ends with this function, so the lock is moved into a state of its own; its other
  // members are still read below.
  auto desktop_lock = std::make_shared<DesktopLock>(DesktopLock{std::move(instance.desktop_lock)});
  fs::path updates_dir = data_dir / "updates";

  (void)autostart_worker(*agent);
  restore_sharing_after_update(*agent, updates_dir);
  auto cloud = start_cloud_studio(app, data_dir, cloud_studio::follow_up_options_from_env());
  // The owner's log is where a damaged record kept aside is told.
  for (const auto& notice : cloud->load_notices) agent->append_runtime_log("warn", "cloud_records_damaged", notice);

  // The probe goes to the host, so it holds the agent weakly and adds no owner; once the agent is
  // gone the probe answers with an error.
  std::weak_ptr<DesktopAgent> weak_agent = agent;
  WorkerActivityProbe probe = [weak_agent]() -> Result<bool> {
    auto a = weak_agent.lock();
    if (!a) return Error("接单服务进程管理暂不可用。");
    return a->probe_worker_activity();
  };
  if (Status s = apply_download_endpoints_file(instance.studio_dir / "state" / "download-endpoints.json"); !s)
    std::cerr << "tessarix: " << s.error().chain() << "\n";
  fs::path settings_file = instance.studio_dir / "state" / "local-api.json";
  // A settings failure is handed to the host together with the settings instead of ending the
  // launch.
  auto settings = local_api::load_local_api_settings(settings_file);
  auto host = std::make_shared<StudioHost>(instance.studio_dir, settings_file, std::move(settings.settings),
                                           settings.error, probe);
  app.states().manage(host);
  app.states().manage(agent);
  app.states().manage(desktop_lock);
  app.states().manage(std::make_shared<StudioAgent>());
  app.states().manage(std::make_shared<Monitor>());
  app.states().manage(std::make_shared<MachineIdentity>(benchmark::derive_machine_identity()));
  // Runs after the restore flag was read and before the updater exists, so nothing this updater
  // puts there can be swept away.
  clean_updates_dir(updates_dir);
  app.states().manage(std::make_shared<AppUpdater>(updates_dir));

  // From here a failure must not leave the worker child behind.
  auto undo = [&](Error e) -> Status {
    // The states stay registered; only their work is stopped, and the caller gets the error that
    // caused it.
    host->shutdown();
    agent->stop_on_exit();
    return e;
  };
  const auto& windows = app.context().config.windows;
  auto entry = std::find_if(windows.begin(), windows.end(),
                            [](const pd::WindowConfig& w) { return w.label == kMainWindowLabel; });
  if (entry == windows.end()) return undo(Error("缺少Tessarin主窗口配置"));
  auto window = app.create_window(*entry, (data_dir / "webview").string());
  if (!window.ok()) return undo(window.error());
  fit_main_window(**window);

  // Queued only once the window exists, so neither undo path above has this start to deal with.
  app.runtime().spawn_blocking([handle] {
    // Registered above; the exit flow stops the server through the host.
    if (auto h = handle->states().get<StudioHost>()) local_api::start_local_api_at_launch(*h);
  });

  // Many Linux desktops have no tray host: the application then runs
  // without a tray, and never hides its window to one.
  if (Status tray = build_tray(app); !tray.ok())
    std::cerr << "tessarix: no tray: " << tray.error().chain() << "\n";
  return ok_status();
}

}  // namespace tessarix::desktop
