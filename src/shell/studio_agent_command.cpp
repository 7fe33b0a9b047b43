#include "src/shell/studio_agent_command.h"

#include "src/shell/studio_command.h"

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
  desk.worker.operation_lock = &agent.operation_lock();
  desk.worker.busy_state = [worker] { return agent_busy_state(*worker); };
  return desk;
}

Result<nlohmann::ordered_json> run_studio_agent_command(platform::desktop::App& app, StudioAgent& assistant,
                                                        DesktopAgent& agent, std::string_view action,
                                                        const json::Value& args) {
  auto reply = studio_agent::studio_agent_dispatch(assistant, assistant_desk(app, agent), action, args);
  if (!reply.ok()) return Error(reply.error().chain());
  return to_ordered(*reply);
}

}  // namespace tessarix::desktop
