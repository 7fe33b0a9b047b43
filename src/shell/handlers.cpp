// Every module adds its command handlers here, in one place. Commands
// without a handler answer that they are not available yet.
#include "core/util/clock.h"
#include "platform/secret/secret.h"
#include "src/cloud_studio/account.h"
#include "src/cloud_studio/connection.h"
#include "src/shell/cloud_workflows.h"
#include "src/shell/neighbours.h"
#include "src/shell/router.h"
#include "src/shell/studio_command.h"
#include "src/shell/updates.h"

namespace tessarix::desktop {
namespace commands = desktop_agent::commands;
using OV = nlohmann::ordered_json;

namespace {

std::shared_ptr<DesktopAgent> agent_of(CommandCall& c) { return c.app.states().get<DesktopAgent>(); }

std::string text(const Args& a, const char* key) { return a[key].get<std::string>(); }

std::optional<std::string> opt_text(const Args& a, const char* key) {
  if (!a.has(key)) return std::nullopt;
  return a[key].get<std::string>();
}

// A handler that needs only the worker supervisor.
template <class F>
Handler with_agent(F f) {
  return [f](CommandCall& c) -> Result<OV> { return f(*agent_of(c), c.args); };
}

// After a successful start, sharing switch-on or binding the worker will
// want ComfyUI: the studio opens in the background.
Handler opening_studio(Handler h, const char* only_when_true = nullptr) {
  return [h, only_when_true](CommandCall& c) -> Result<OV> {
    auto r = h(c);
    if (r.ok() && (!only_when_true || c.args[only_when_true] == true)) spawn_studio_host_open(c.app);
    return r;
  };
}

std::shared_ptr<CloudStudioState> cloud_of(CommandCall& c) { return c.app.states().get<CloudStudioState>(); }

}  // namespace

void register_handlers(HandlerTable& t) {
  // Worker supervision and the platform client.
  t.add("get_agent_status", with_agent([](DesktopAgent& a, const Args&) { return commands::get_agent_status(a); }));
  t.add("start_agent",
        opening_studio(with_agent([](DesktopAgent& a, const Args&) { return commands::start_agent(a); })));
  t.add("stop_agent", with_agent([](DesktopAgent& a, const Args&) { return commands::stop_agent(a); }));
  t.add("set_sharing", opening_studio(with_agent([](DesktopAgent& a, const Args& args) {
                                         return commands::set_sharing(a, args["enabled"].get<bool>());
                                       }),
                                       "enabled"));
  t.add("bind_device", opening_studio(with_agent([](DesktopAgent& a, const Args& args) {
          return commands::bind_device(a, text(args, "baseUrl"), text(args, "developerKey"),
                                       text(args, "applicationId"), text(args, "comfyUrl"));
        })));
  t.add("run_diagnostics", with_agent([](DesktopAgent& a, const Args& args) {
          return commands::run_diagnostics(a, opt_text(args, "comfyUrl"));
        }));
  t.add("get_comfy_queue", with_agent([](DesktopAgent& a, const Args&) { return commands::get_comfy_queue(a); }));
  t.add("get_runtime_logs", with_agent([](DesktopAgent& a, const Args&) { return commands::get_runtime_logs(a); }));
  t.add("get_order_history",
        with_agent([](DesktopAgent& a, const Args&) { return commands::get_order_history(a); }));
  t.add("get_claimable_workflows",
        with_agent([](DesktopAgent& a, const Args&) { return commands::get_claimable_workflows(a); }));
  t.add("set_claimable_workflows", with_agent([](DesktopAgent& a, const Args& args) {
          return commands::set_claimable_workflows(a, args["slugs"].get<std::vector<std::string>>());
        }));
  t.add("list_applications", with_agent([](DesktopAgent& a, const Args& args) {
          return commands::list_applications(a, text(args, "baseUrl"), text(args, "developerKey"));
        }));

  t.add("list_cloud_workflows", [](CommandCall& c) { return list_cloud_workflows(c.app, *agent_of(c)); });
  t.add("install_cloud_workflow", [](CommandCall& c) {
    return install_cloud_workflow(c.app, *agent_of(c), c.args["workflowId"].get<std::uint64_t>(), c.args["models"]);
  });

  // The local studio: every action through the one command.
  t.add("studio", [](CommandCall& c) -> Result<OV> {
    return run_studio_command(c.app, *agent_of(c), text(c.args, "action"), c.args["args"]);
  });

  register_update_handlers(t);

  // Cloud studio: the saved connection, the stored authorisation, the jobs.
  t.add("get_cloud_connection", [](CommandCall& c) -> Result<OV> {
    TX_ASSIGN_OR_RETURN(auto view, cloud_studio::get_cloud_connection(agent_of(c)->state_dir()));
    return view ? cloud_studio::to_json(*view) : OV(nullptr);
  });
  t.add("save_cloud_connection", [](CommandCall& c) -> Result<OV> {
    platform::SecretString key(text(c.args, "developerKey"));
    TX_ASSIGN_OR_RETURN(auto view, cloud_studio::save_cloud_connection(agent_of(c)->state_dir(), *cloud_of(c),
                                                                       text(c.args, "baseUrl"), key.view(),
                                                                       util::real_clock()));
    return cloud_studio::to_json(view);
  });
  t.add("clear_cloud_connection", [](CommandCall& c) -> Result<OV> {
    cloud_studio::clear_cloud_connection(agent_of(c)->state_dir(), *cloud_of(c), util::real_clock());
    return OV(nullptr);
  });
  t.add("cloud_studio_status",
        [](CommandCall& c) -> Result<OV> { return to_json(cloud_studio::cloud_studio_status(*cloud_of(c))); });
  t.add("cloud_studio_logout",
        [](CommandCall& c) -> Result<OV> { return to_json(cloud_studio::cloud_studio_logout(*cloud_of(c))); });
  t.add("cloud_studio_jobs", [](CommandCall& c) -> Result<OV> {
    auto mode = opt_text(c.args, "mode");
    auto jobs = cloud_studio::list_cloud_jobs(*cloud_of(c), mode ? std::optional<std::string_view>(*mode)
                                                                 : std::nullopt);
    json::Writer w;
    w.begin_array();
    for (const auto& j : jobs) cloud_studio::serialize_CloudJob(j, w);
    w.end_array();
    try {
      return OV::parse(w.take());
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  });
  t.add("cloud_studio_delete_job", [](CommandCall& c) -> Result<OV> {
    cloud_studio::delete_cloud_job(*cloud_of(c), text(c.args, "jobId"));
    return OV(nullptr);
  });
}

}  // namespace tessarix::desktop
