// Every module adds its command handlers here, in one place. Commands
// without a handler answer that they are not available yet.
#include <cmath>
#include <future>

#include "core/util/clock.h"
#include "platform/desktop/external.h"
#include "platform/desktop/picked_files.h"
#include "platform/paths/paths.h"
#include "platform/secret/secret.h"
#include "src/benchmark/assets.h"
#include "src/benchmark/platform_calls.h"
#include "src/cloud_studio/account.h"
#include "src/cloud_studio/assets.h"
#include "src/cloud_studio/connection.h"
#include "src/cloud_studio/followup.h"
#include "src/cloud_studio/job_commands.h"
#include "src/cloud_studio/job_list.h"
#include "src/cloud_studio/models.h"
#include "src/cloud_studio/submit.h"
#include "src/shell/cloud_workflows.h"
#include "src/shell/neighbours.h"
#include "src/shell/router.h"
#include "src/shell/studio_agent_command.h"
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

std::optional<double> opt_number(const Args& a, const char* key) {
  if (!a.has(key)) return std::nullopt;
  return a[key].get<double>();
}

// What every benchmark platform call starts from: the caller's origin, the
// saved connection and bound address of the worker, the machine identity.
benchmark::CallContext benchmark_context(CommandCall& c) {
  auto agent = agent_of(c);
  benchmark::CallContext ctx;
  ctx.api_origin = opt_text(c.args, "apiOrigin");
  ctx.sources.state_dir = agent->state_dir();
  ctx.sources.stored_origin = stored_platform_origin(*agent);
  ctx.identity = *c.app.states().get<MachineIdentity>();
  return ctx;
}

// Asked on the UI thread, where the window lives; none when the question
// gets no answer.
std::optional<bool> window_visible(platform::desktop::App& app, const std::string& label) {
  auto answer = std::make_shared<std::promise<std::optional<bool>>>();
  auto future = answer->get_future();
  platform::desktop::App* handle = &app;
  if (!app.run_on_main_thread([handle, label, answer] {
        auto w = handle->get_window(label);
        answer->set_value(w ? std::optional<bool>(w->is_visible()) : std::nullopt);
      }))
    return std::nullopt;
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the loop ended before it ran
  }
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

cloud_studio::EventSink events_of(CommandCall& c) {
  platform::desktop::App* app = &c.app;
  return [app](const std::string& event, const nlohmann::json& payload) { app->emit(event, payload); };
}

// The cloud follow-ups start with the application; a command that needs
// them before (or without) start-up gets this.
constexpr const char* kNoFollowUps = "云端任务调度尚未就绪";

template <class T>
Result<OV> view_json(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return cloud_studio::to_json(*r);
}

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
    const auto& replace = c.args["replaceModelPins"];
    return install_cloud_workflow(c.app, *agent_of(c), c.args["workflowId"].get<std::uint64_t>(), c.args["models"],
                                  replace.is_boolean() && replace.get<bool>());
  });

  // The local studio: every action through the one command.
  t.add("studio", [](CommandCall& c) -> Result<OV> {
    return run_studio_command(c.app, *agent_of(c), text(c.args, "action"), c.args["args"]);
  });
  // The assistant: sessions, events, harness and provider settings.
  t.add("studio_agent", [](CommandCall& c) -> Result<OV> {
    return run_studio_agent_command(c.app, *c.app.states().get<StudioAgent>(), *agent_of(c), text(c.args, "action"),
                                    c.args["args"]);
  });

  // The benchmark.
  t.add("benchmark_fetch_cases", [](CommandCall& c) { return benchmark::benchmark_fetch_cases(benchmark_context(c)); });
  t.add("benchmark_prepare_assets", [](CommandCall& c) -> Result<OV> {
    auto local = platform::local_app_data_dir();
    if (!local.ok()) return Error("无法获取应用数据目录：" + local.error().chain());
    return benchmark::benchmark_prepare_assets(*local / c.app.context().config.identifier, text(c.args, "caseCode"),
                                               c.args["assets"]);
  });
  t.add("benchmark_start_run", [](CommandCall& c) {
    benchmark::StartRun run{c.args["caseId"].get<std::uint64_t>(), text(c.args, "workflowSlug"),
                            opt_text(c.args, "gpuModel"), opt_number(c.args, "vramGb")};
    return benchmark::benchmark_start_run(benchmark_context(c), run);
  });
  t.add("benchmark_finish_run", [](CommandCall& c) {
    const Args& a = c.args;
    auto u32 = [&](const char* key) -> std::optional<std::uint32_t> {
      if (!a.has(key)) return std::nullopt;
      return static_cast<std::uint32_t>(a[key].get<std::uint64_t>());
    };
    benchmark::FinishRun run{text(a, "runNo"),           text(a, "status"),
                             a["elapsedMs"].get<std::uint64_t>(), opt_text(a, "outputPath"),
                             opt_number(a, "outputDurationSec"), u32("outputWidth"),
                             u32("outputHeight"),         opt_text(a, "failureReason"),
                             opt_text(a, "gpuModel"),     opt_number(a, "vramGb")};
    return benchmark::benchmark_finish_run(benchmark_context(c), run);
  });
  t.add("benchmark_subscribe_notify", [](CommandCall& c) {
    return benchmark::benchmark_subscribe_notify(benchmark_context(c), text(c.args, "workflowSlug"),
                                                 opt_view(opt_text(c.args, "runNo")));
  });

  // The performance monitor: nothing is sampled while its window is hidden.
  t.add("system_monitor", [](CommandCall& c) -> Result<OV> {
    auto monitor = c.app.states().get<Monitor>();
    if (!monitor) return Error("state not managed for field `monitor` on command `system_monitor`");
    return system_monitor::system_monitor(
        *monitor, [&c] { return window_visible(c.app, c.invoke.window_label); });
  });

  register_update_handlers(t);

  // Cloud studio: the saved connection, the stored authorisation, the jobs.
  t.add("get_cloud_connection", [](CommandCall& c) -> Result<OV> {
    TX_ASSIGN_OR_RETURN(auto view, cloud_studio::get_cloud_connection(agent_of(c)->state_dir()));
    return view ? cloud_studio::to_json(*view) : OV(nullptr);
  });
  t.add("save_cloud_connection", [](CommandCall& c) -> Result<OV> {
    // Without a key only the address changes; the stored key is kept.
    if (!c.args.has("developerKey")) {
      TX_ASSIGN_OR_RETURN(auto view, cloud_studio::save_cloud_address(agent_of(c)->state_dir(), *cloud_of(c),
                                                                      text(c.args, "baseUrl"), util::real_clock()));
      return cloud_studio::to_json(view);
    }
    platform::SecretString key(text(c.args, "developerKey"));
    TX_ASSIGN_OR_RETURN(auto view, cloud_studio::save_cloud_connection(agent_of(c)->state_dir(), *cloud_of(c),
                                                                       text(c.args, "baseUrl"), key.view(),
                                                                       util::real_clock()));
    return cloud_studio::to_json(view);
  });
  t.add("clear_cloud_connection", [](CommandCall& c) -> Result<OV> {
    TX_TRY(cloud_studio::clear_cloud_connection(agent_of(c)->state_dir(), *cloud_of(c), util::real_clock()));
    return OV(nullptr);
  });
  t.add("cloud_studio_status",
        [](CommandCall& c) -> Result<OV> { return to_json(cloud_studio::cloud_studio_status(*cloud_of(c))); });
  t.add("cloud_studio_logout", [](CommandCall& c) -> Result<OV> {
    TX_ASSIGN_OR_RETURN(auto view, cloud_studio::cloud_studio_logout(*cloud_of(c)));
    return to_json(view);
  });
  t.add("cloud_studio_jobs", [](CommandCall& c) -> Result<OV> {
    auto mode = opt_text(c.args, "mode");
    auto jobs = cloud_studio::list_cloud_jobs(*cloud_of(c), mode ? std::optional<std::string_view>(*mode)
                                                                 : std::nullopt);
    OV list = OV::array();
    for (const auto& j : jobs) list.push_back(cloud_studio::cloud_job_json(j));
    return list;
  });
  t.add("cloud_studio_delete_job", [](CommandCall& c) -> Result<OV> {
    cloud_studio::delete_cloud_job(*cloud_of(c), text(c.args, "jobId"));
    return OV(nullptr);
  });
  t.add("cloud_studio_open_asset", [](CommandCall& c) -> Result<OV> {
    auto cloud = cloud_of(c);
    if (!cloud) return Error("云端创作尚未就绪");
    auto shell = platform::desktop::file_shell_of(c.app.states());
    bool folder = c.args.has("folder") && c.args["folder"].get<bool>();
    TX_TRY(cloud_studio::cloud_studio_open_asset(*cloud, *shell, text(c.args, "path"), folder));
    return OV(nullptr);
  });
  t.add("cloud_studio_save_key", [](CommandCall& c) -> Result<OV> {
    platform::SecretString key(text(c.args, "apiKey"));
    auto origin = opt_text(c.args, "apiOrigin");
    return cloud_studio::to_json(
        cloud_studio::apply_developer_key(*cloud_of(c), agent_of(c)->state_dir(), opt_view(origin), key.view()));
  });
  t.add("cloud_studio_login", [](CommandCall& c) -> Result<OV> {
    platform::SecretString password(text(c.args, "password"));
    auto origin = opt_text(c.args, "apiOrigin");
    return view_json(cloud_studio::cloud_studio_login(*cloud_of(c), agent_of(c)->state_dir(), opt_view(origin),
                                                      text(c.args, "account"), password.view()));
  });
  t.add("cloud_studio_auto_auth", [](CommandCall& c) -> Result<OV> {
    auto origin = opt_text(c.args, "apiOrigin");
    bool force = c.args.has("forceRefresh") && c.args["forceRefresh"].get<bool>();
    return cloud_studio::to_json(
        cloud_studio::authorize_cloud_account(*cloud_of(c), agent_of(c)->state_dir(), opt_view(origin), force));
  });
  t.add("cloud_studio_list_user_keys", [](CommandCall& c) -> Result<OV> {
    auto origin = opt_text(c.args, "apiOrigin");
    return cloud_studio::cloud_studio_list_user_keys(*cloud_of(c), opt_view(origin));
  });
  t.add("cloud_studio_select_user_key", [](CommandCall& c) -> Result<OV> {
    auto origin = opt_text(c.args, "apiOrigin");
    return view_json(cloud_studio::cloud_studio_select_user_key(*cloud_of(c), agent_of(c)->state_dir(),
                                                                opt_view(origin), c.args["keyId"].get<std::uint64_t>()));
  });
  t.add("cloud_studio_balance", [](CommandCall& c) -> Result<OV> {
    TX_ASSIGN_OR_RETURN(double points, cloud_studio::cloud_studio_balance(*cloud_of(c), agent_of(c)->state_dir()));
    return std::isfinite(points) ? OV(points) : OV(nullptr);
  });
  t.add("cloud_studio_models", [](CommandCall& c) -> Result<OV> {
    return cloud_studio::cloud_studio_models(*cloud_of(c), agent_of(c)->state_dir(), text(c.args, "modelType"));
  });
  t.add("cloud_studio_submit", [](CommandCall& c) -> Result<OV> {
    auto followups = c.app.states().get<cloud_studio::CloudFollowUps>();
    if (!followups) return Error(kNoFollowUps);
    auto picks = c.app.states().get<platform::desktop::PickedFiles>();
    cloud_studio::OwnerPicked picked = [picks](const std::filesystem::path& p) { return picks && picks->contains(p); };
    cloud_studio::SubmitRequest r{text(c.args, "mode"), text(c.args, "modelTitle"), text(c.args, "modelCode"),
                                  text(c.args, "channelCode"), c.args["params"], text(c.args, "prompt")};
    return cloud_studio::cloud_studio_submit(*cloud_of(c), agent_of(c)->state_dir(), *followups, events_of(c), picked,
                                             std::move(r));
  });
  t.add("cloud_studio_cancel", [](CommandCall& c) -> Result<OV> {
    return cloud_studio::cloud_studio_cancel(*cloud_of(c), agent_of(c)->state_dir(), events_of(c),
                                             text(c.args, "jobId"));
  });
}

}  // namespace tessarix::desktop
