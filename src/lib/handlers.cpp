// Every module adds its command handlers here, in one place. Commands
// without a handler answer that they are not available yet.
#include "src/lib/neighbours.h"
#include "src/lib/router.h"

namespace tessarix::desktop {
namespace commands = desktop_agent::commands;
using OV = nlohmann::ordered_json;

namespace {

std::shared_ptr<DesktopAgent> agent_of(CommandCall& c) { return c.app.states().get<DesktopAgent>(); }

// For required arguments: presence is not checked first, unlike in opt_text().
std::string text(const Args& a, const char* key) { return a[key].get<std::string>(); }

std::optional<std::string> opt_text(const Args& a, const char* key) {
  if (!a.has(key)) return std::nullopt;
  return a[key].get<std::string>();
}

// A handler that needs only the worker supervisor.
template <class F>
Handler with_agent(F f) {
  // The temporary shared pointer lives until the full expression ends, so the agent stays alive
  // for the whole call of f.
  return [f](CommandCall& c) -> Result<OV> { return f(*agent_of(c), c.args); };
}

// The ordered JSON type keeps insertion order, so the keys appear in the reply in the order they
// are set here.
OV cloud_job_json(const CloudJob& j) {
  OV o = OV::object();
  o["id"] = j.id;
  o["task_id"] = j.task_id;
  o["status"] = j.status;
  o["mode"] = j.mode;
  return o;
}

}  // namespace

// Registration reads no state. The handlers look their state up in the call's app when they run,
// so the table can be filled before any state is registered. Arguments are unpacked here and
// passed on by position, so several texts in a row must match the parameter order of the command
// function.
void register_handlers(HandlerTable& t) {
  // Worker supervision and the platform client.
  t.add("get_agent_status", with_agent([](DesktopAgent& a, const Args&) { return commands::get_agent_status(a); }));
  t.add("start_agent", with_agent([](DesktopAgent& a, const Args&) { return commands::start_agent(a); }));
  t.add("stop_agent", with_agent([](DesktopAgent& a, const Args&) { return commands::stop_agent(a); }));
  t.add("set_sharing", with_agent([](DesktopAgent& a, const Args& args) {
          return commands::set_sharing(a, args["enabled"].get<bool>());
        }));
  t.add("bind_device", with_agent([](DesktopAgent& a, const Args& args) {
          return commands::bind_device(a, text(args, "baseUrl"), text(args, "developerKey"),
                                       text(args, "applicationId"), text(args, "comfyUrl"));
        }));
  // The address is optional: when absent, the command gets an empty optional and not an empty
  // text, and can tell the two apart.
  t.add("run_diagnostics", with_agent([](DesktopAgent& a, const Args& args) {
          return commands::run_diagnostics(a, opt_text(args, "comfyUrl"));
        }));
  t.add("get_comfy_queue", with_agent([](DesktopAgent& a, const Args&) { return commands::get_comfy_queue(a); }));
  t.add("get_runtime_logs", with_agent([](DesktopAgent& a, const Args&) { return commands::get_runtime_logs(a); }));
  t.add("get_order_history",
        with_agent([](DesktopAgent& a, const Args&) { return commands::get_order_history(a); }));
  t.add("get_claimable_workflows",
        with_agent([](DesktopAgent& a, const Args&) { return commands::get_claimable_workflows(a); }));
  // Takes the whole list in one call, as an array of texts.
  t.add("set_claimable_workflows", with_agent([](DesktopAgent& a, const Args& args) {
          return commands::set_claimable_workflows(a, args["slugs"].get<std::vector<std::string>>());
        }));
  t.add("list_applications", with_agent([](DesktopAgent& a, const Args& args) {
          return commands::list_applications(a, text(args, "baseUrl"), text(args, "developerKey"));
        }));

  // Cloud studio jobs, composed here over the cloud studio's list.
  t.add("cloud_studio_jobs", [](CommandCall& c) -> Result<OV> {
    auto cloud = c.app.states().get<CloudStudioState>();
    // An absent mode and an empty one both mean no filter. With jobs of modes a, b, a in the list,
    // asking for a returns the first and third, in list order.
    std::string mode = opt_text(c.args, "mode").value_or("");
    OV out = OV::array();
    // Declared after the shared pointer, so the mutex is released before the state can go away.
    // The entries are copied into the reply under the lock, and the result does not point into the
    // list.
    std::lock_guard lock(cloud->jobs_mu);
    for (const auto& j : cloud->jobs)
      if (mode.empty() || j.mode == mode) out.push_back(cloud_job_json(j));
    return out;
  });
  t.add("cloud_studio_delete_job", [](CommandCall& c) -> Result<OV> {
    auto cloud = c.app.states().get<CloudStudioState>();
    std::string id = text(c.args, "jobId");
    std::lock_guard lock(cloud->jobs_mu);
    for (auto it = cloud->jobs.begin(); it != cloud->jobs.end(); ++it)
      if (it->id == id) {
        // Erasing invalidates the iterator, so the loop has to end right here. Only the first
        // match is removed; an unknown id changes nothing and gets the same null reply.
        cloud->jobs.erase(it);
        break;
      }
    return OV(nullptr);
  });
}

}  // namespace tessarix::desktop
