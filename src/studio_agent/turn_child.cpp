// A child process for the kill-and-reopen test of the assistant: opens the
// studio on a data folder, creates a session, claims its run and starts a
// turn (its "turn_start" and "user" events stored), prints the session id
// and waits in the open turn until it is killed.
//
//   agent_turn_child <data folder>
#include <chrono>
#include <cstdio>
#include <thread>

#include "src/studio_agent/command.h"
#include "src/studio_agent/external_models.h"
#include "src/studio_agent/session.h"
#include "studio-core/host/studio_host.h"

using namespace tessarix;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const bool models = argc == 3 && std::string_view(argv[2]) == "models";
  if (argc != 2 && !models) return std::fprintf(stderr, "usage: agent_turn_child <data> [models]\n"), 2;
  fs::path data = argv[1];
  studio::StudioHost host(data / "studio", data / "studio/state/local-api.json", studio::LocalApiSettings{},
                          std::nullopt, nullptr);
  studio_agent::StudioAgent agent;
  if (models) {
    auto studio = host.open();
    if (!studio.ok()) return std::fprintf(stderr, "%s\n", studio.error().chain().c_str()), 1;
    auto listed = studio_agent::list_external_models(agent, **studio, json::Value("codex"));
    std::fprintf(stderr, "the query ended: %s\n", listed.ok() ? "listed" : listed.error().chain().c_str());
    return 1;
  }
  studio_agent::AgentDesk desk;
  desk.open_studio = [&] { return host.open(); };
  desk.provider = {studio_agent::default_builtin_cloud_base(), data / "agent-state"};
  auto created = studio_agent::studio_agent_dispatch(agent, desk, "new", json::Value::object());
  if (!created.ok()) return std::fprintf(stderr, "%s\n", created.error().chain().c_str()), 1;
  const std::string session = (*created)["id"].get<std::string>();
  auto studio = host.open();
  auto run = agent.claim_session_run(session);
  if (!studio.ok() || !run.ok()) return 1;
  auto& store = (*studio)->store();
  if (!studio_agent::touch_session_for_turn(store, session, "查看设备状态", *desk.clock).ok()) return 1;
  studio_agent::TurnEvents turn{store, session, nullptr, *desk.clock, {}};
  for (json::Value event : {json::Value{{"type", "turn_start"}, {"model", "local"}, {"permission", "confirm"},
                                        {"plugins", json::Value::array()}},
                            json::Value{{"type", "user"}, {"text", "查看设备状态"}}}) {
    auto pushed = studio_agent::turn_push_event(turn, std::move(event));
    if (!pushed.ok()) return std::fprintf(stderr, "%s\n", pushed.error().chain().c_str()), 1;
  }
  std::printf("%s\n", session.c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
