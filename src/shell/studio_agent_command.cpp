/*
 * Builds the desk of callbacks through which the assistant reaches the desktop, and runs one
 * assistant action with it. A desk is made afresh for each command; its callbacks keep bare
 * pointers to the app and the worker agent, so both must outlive whoever holds the desk. An error
 * leaves here as its chain text alone, and a good reply goes through to_ordered to the window.
 */
#include "src/shell/studio_agent_command.h"

#include "src/shell/studio_command.h"

#include <thread>

#include "src/shell/updates.h"
#include "core/version.h"

namespace tessarix::desktop {

studio_agent::AgentDesk assistant_desk(platform::desktop::App& app, DesktopAgent& agent) {
  studio_agent::AgentDesk desk;
  platform::desktop::App* a = &app;
  desk.open_studio = [a]() -> Result<std::shared_ptr<studio::Studio>> {
    auto host = a->states().get<StudioHost>();
    TX_CHECK(host != nullptr, "the studio host is registered at start-up");
    auto opened = host->open();
    if (!opened.ok()) return Error(opened.error().chain());
    return opened;
  };
  desk.emit = [a](const std::string& event, const json::Value& payload) { a->emit(event, payload); };
  desk.open_folder = studio_desk(app).open_in_explorer;
  desk.provider = {studio_agent::default_builtin_cloud_base(), agent.state_dir()};
  DesktopAgent* worker = &agent;
  // Lends the very mutex that run_studio_command takes for engine actions, so both sides contend
  // for one lock instead of two.
  desk.worker.operation_lock = &agent.operation_lock();
  desk.worker.busy_state = [worker] { return agent_busy_state(*worker); };
  desk.worker.agent = worker;
  desk.worker.app_version = kAppVersion;
  desk.worker.open_studio_host = [a] { spawn_studio_host_open(*a); };
  desk.worker.check_update = [worker] { return updater::fetch_app_update_info(std::nullopt, *worker); };
  desk.worker.start_update = [a](const updater::UpdateRequest& request) {
    auto updater = a->states().get<AppUpdater>();
    // With no updater registered the request is dropped: no thread starts and nothing is emitted
    // here.
    if (!updater) return;
    // The task outlives the turn: it drains the platform job, installs and
    // exits the application, or reports its failure on its own event.
    std::thread([a, updater, request] { (void)updater::run_update_task(*updater, app_update_services(*a), request); })
        .detach();
  };
  return desk;
}

Result<json::OrderedValue> run_studio_agent_command(platform::desktop::App& app, StudioAgent& assistant,
                                                    DesktopAgent& agent, std::string_view action,
                                                    const json::Value& args) {
  auto reply = studio_agent::studio_agent_dispatch(assistant, assistant_desk(app, agent), action, args);
  if (!reply.ok()) return Error(reply.error().chain());
  return to_ordered(*reply);
}

}  // namespace tessarix::desktop
