// What one built-in turn works with: the endpoint, the session's events
// (the only memory of the conversation: each step rebuilds its messages
// from them), the harness layers, the plugins, the studio, the claimed run
// with its cancel signal and approval slot, and the worker supervision the
// tools reach through the desk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "src/agent/desktop_agent.h"
#include "src/studio_agent/events.h"
#include "src/studio_agent/provider_stream.h"
#include "src/studio_agent/registry.h"
#include "src/updater/update_check.h"
#include "src/updater/update_task.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio_agent {

// The workflow install a conversation follows up, in its stored form.
using InstallationFollowUp = studio::InstallationFollowUp;
// {workflow, title, inputs}
json::Value serialize_install_follow_up(const InstallationFollowUp& f);

// What the assistant's tools use of the worker supervision.
struct WorkerDesk {
  // The supervision's operation lock, held while a studio tool runs so the
  // worker is not started or stopped under it; none where no worker is
  // supervised.
  std::timed_mutex* operation_lock = nullptr;
  // Refuses while the worker holds the machine (a platform job, or order
  // taking switched on); none counts as idle.
  std::function<Status()> busy_state = nullptr;
  // The supervisor the worker tools act on; none where no worker is supervised.
  desktop_agent::DesktopAgent* agent = nullptr;
  // This program's version, as the worker is told it.
  std::string app_version;
  // Starts opening the studio host (and the owner's ComfyUI) without waiting.
  std::function<void()> open_studio_host;
  // The platform's release check, and the update task started in the
  // background (it returns at once).
  std::function<Result<updater::AppUpdateInfo>()> check_update;
  std::function<void(const updater::UpdateRequest&)> start_update;
};

struct TurnContext {
  std::optional<InstallationFollowUp> follow_up;
  ChatEndpoint endpoint;
  std::uint64_t context = 2048;
  bool cpu = false;
  bool use_remote = false;
  std::vector<std::string> layers;
  std::vector<std::string> plugins;
  // The validated MCP server the run names, when the tools may use one.
  std::optional<std::string> mcp_server;
  std::filesystem::path workspace;
  // The session's events, oldest first; every push appends.
  TurnEvents turn;
  std::shared_ptr<studio::Studio> studio;
  std::shared_ptr<ActiveRun> run;
  WorkerDesk worker;
  // Set by the tools within the turn.
  bool team_report_returned = false;
  bool install_retry_handled = false;

  const std::string& session() const { return turn.session; }
  const CancelSignal& cancel() const { return run->cancel_signal; }
  std::vector<json::Value>& events() { return turn.events; }
};

}  // namespace tessarix::studio_agent
