// Every command of the application, one row each: its name, where it runs,
// its inputs in the order it takes them, and its handler.
#include <cmath>
#include <future>

#include "core/util/clock.h"
#include "platform/desktop/external.h"
#include "platform/desktop/picked_files.h"
#include "platform/paths/paths.h"
#include "platform/secret/secret.h"
#include "src/agent/commands.h"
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
using OV = json::OrderedValue;

namespace {

// Builds the entry for a piece of managed state. The leading true marks it as state, and the
// ArgKind at the end fills a slot that matters for arguments, so S(StateKind::kApp, "app") becomes
// {true, kApp, "app", kValue}.
constexpr Input S(StateKind s, const char* name) { return {true, s, name, ArgKind::kValue}; }
// The counterpart for a value sent by the caller: the leading false marks it as an argument, and
// StateKind::kApp is a filler here, not a request for the application. The key has to match,
// letter for letter, the one the handler reads from c.args.
constexpr Input A(const char* key, ArgKind k) { return {false, StateKind::kApp, key, k}; }

// Shared entries for the state inputs, so that rows needing the same state name it the same way.
constexpr Input kApp = S(StateKind::kApp, "app");
constexpr Input kAgent = S(StateKind::kDesktopAgent, "agent");
constexpr Input kHost = S(StateKind::kStudioHost, "host");
constexpr Input kCloud = S(StateKind::kCloudStudioState, "cloud");
constexpr Input kAssistant = S(StateKind::kStudioAgent, "assistant");
constexpr Input kWindow = S(StateKind::kWindow, "window");
constexpr Input kIdentity = S(StateKind::kMachineIdentity, "identity");

// Fetches the supervisor afresh for this call and shares its ownership. The handlers below
// dereference the result straight away, so a row that uses this has to list kAgent among its
// inputs.
std::shared_ptr<DesktopAgent> agent_of(CommandCall& c) { return c.app.states().get<DesktopAgent>(); }

// For arguments that must be there: absence is not checked. The rows declare such keys as kText;
// the developerKey of save_cloud_connection is kOptText and is read this way only after has() has
// confirmed it.
std::string text(const Args& a, const char* key) { return a[key].get<std::string>(); }

// Asks has() before reading, so a missing argument arrives as nullopt instead of an empty string.
std::optional<std::string> opt_text(const Args& a, const char* key) {
  if (!a.has(key)) return std::nullopt;
  return a[key].get<std::string>();
}

// A handler that needs only the worker supervisor.
template <class F>
Handler with_agent(F f) {
  // f is copied into the handler, which outlives with_agent. The pointer from agent_of is a
  // temporary that lasts to the end of this expression, so the supervisor stays alive while f
  // runs; f must not keep the reference afterwards.
  return [f](CommandCall& c) -> Result<OV> { return f(*agent_of(c), c.args); };
}

// After a successful start, sharing switch-on or binding the worker will
// want ComfyUI: the studio opens in the background.
Handler opening_studio(Handler h, const char* only_when_true = nullptr) {
  // The key is captured as a bare pointer, so it has to be a string literal or something else that
  // lives as long as the handler does.
  return [h, only_when_true](CommandCall& c) -> Result<OV> {
    auto r = h(c);
    // The wrapped handler has already run, and its result goes back unchanged whether or not the
    // studio opens. With the key "enabled", a successful set_sharing opens the studio for
    // enabled=true and leaves it alone for enabled=false. A failed call opens nothing.
    if (r.ok() && (!only_when_true || c.args[only_when_true] == true)) spawn_studio_host_open(c.app);
    return r;
  };
}

// The rows that dereference this directly list kCloud among their inputs. cloud_studio_open_asset
// lists no state at all and therefore tests the pointer itself.
std::shared_ptr<CloudStudioState> cloud_of(CommandCall& c) { return c.app.states().get<CloudStudioState>(); }

// Keeps "not given" apart from zero: a benchmark run without vramGb is passed on with no value,
// not with 0.
std::optional<double> opt_number(const Args& a, const char* key) {
  if (!a.has(key)) return std::nullopt;
  return a[key].get<double>();
}

// What every benchmark platform call starts from: the caller's origin, the
// saved connection and bound address of the worker, the machine identity.
benchmark::OriginSources benchmark_sources(CommandCall& c) {
  // The named pointer keeps the supervisor alive across both reads in the return statement.
  auto agent = agent_of(c);
  return {agent->state_dir(), stored_platform_origin(*agent)};
}

// Needs the machine identity as well as the supervisor, so the rows that build a context list both
// kAgent and kIdentity. benchmark_prepare_assets takes no identity and calls benchmark_sources on
// its own.
benchmark::CallContext benchmark_context(CommandCall& c) {
  benchmark::CallContext ctx;
  ctx.api_origin = opt_text(c.args, "apiOrigin");
  ctx.sources = benchmark_sources(c);
  ctx.identity = *c.app.states().get<MachineIdentity>();
  return ctx;
}

// Asked on the UI thread, where the window lives; none when the question
// gets no answer.
std::optional<bool> window_visible(platform::desktop::App& app, const std::string& label) {
  // The promise is shared because the wait below can give up first. A closure that runs after that
  // still sets a live promise, not one that vanished with this stack frame.
  auto answer = std::make_shared<std::promise<std::optional<bool>>>();
  auto future = answer->get_future();
  platform::desktop::App* handle = &app;
  // The label is copied into the closure for the same reason. The answer has three states: true or
  // false from an existing window, and none when the window is missing or the closure could not be
  // handed over. Callers must not read none as hidden.
  if (!app.run_on_main_thread([handle, label, answer] {
        auto w = handle->get_window(label);
        answer->set_value(w ? std::optional<bool>(w->is_visible()) : std::nullopt);
      }))
    return std::nullopt;
  // Bounds the wait, so a busy UI thread delays the caller by about two seconds at most. The UI
  // thread itself must not wait here, since it is the one expected to run the closure.
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the loop ended before it ran
  }
}

// The view points into s, so the string has to outlive every use of it. That is why the handlers
// below first put the origin into a local and then pass its view.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The sink holds the address of the application and not the CommandCall, which belongs to a single
// invocation. It can therefore be used after the command has returned, for as long as the
// application exists.
cloud_studio::EventSink events_of(CommandCall& c) {
  platform::desktop::App* app = &c.app;
  return [app](const std::string& event, const json::Value& payload) { app->emit(event, payload); };
}

// The cloud follow-ups start with the application; a command that needs
// them before (or without) start-up gets this.
constexpr const char* kNoFollowUps = "云端任务调度尚未就绪";

// Joins a fallible call to its JSON form: an error is moved out and passed on untouched, and a
// value goes through the to_json overload for its type.
template <class T>
Result<OV> view_json(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return cloud_studio::to_json(*r);
}

}  // namespace

// The table is built on the first call and shared from then on. Initialisation of a function-local
// static is thread-safe, and the returned reference stays valid until the program ends.
const std::vector<CommandSpec>& command_table() {
  using K = ArgKind;
  static const std::vector<CommandSpec> t = {
      // Worker supervision.
      {"get_agent_status", Runs::kTask, {kAgent},
       with_agent([](DesktopAgent& a, const Args&) { return commands::get_agent_status(a); })},
      {"start_agent", Runs::kTask, {kApp, kAgent, kHost},
       opening_studio(with_agent([](DesktopAgent& a, const Args&) { return commands::start_agent(a); }))},
      {"stop_agent", Runs::kTask, {kAgent},
       with_agent([](DesktopAgent& a, const Args&) { return commands::stop_agent(a); })},
      {"set_sharing", Runs::kTask, {kApp, kAgent, A("enabled", K::kBool)},
       opening_studio(with_agent([](DesktopAgent& a, const Args& args) {
                        // The key "enabled" stands in three places that have to agree: the input
                        // entry, this read and the condition given to opening_studio below.
                        return commands::set_sharing(a, args["enabled"].get<bool>());
                      }),
                      "enabled")},
      {"bind_device", Runs::kTask,
       {kApp, kAgent, kHost, A("baseUrl", K::kText), A("developerKey", K::kText), A("applicationId", K::kText),
        A("comfyUrl", K::kText)},
       opening_studio(with_agent([](DesktopAgent& a, const Args& args) {
         // All four values are plain strings, so a swapped pair would still compile. Keep them in
         // the order of the parameters of bind_device.
         return commands::bind_device(a, text(args, "baseUrl"), text(args, "developerKey"),
                                      text(args, "applicationId"), text(args, "comfyUrl"));
       }))},
      {"run_diagnostics", Runs::kTask, {kAgent, A("comfyUrl", K::kOptText)},
       with_agent([](DesktopAgent& a, const Args& args) {
         return commands::run_diagnostics(a, opt_text(args, "comfyUrl"));
       })},
      {"get_comfy_queue", Runs::kTask, {kAgent},
       with_agent([](DesktopAgent& a, const Args&) { return commands::get_comfy_queue(a); })},
      {"get_runtime_logs", Runs::kTask, {kAgent},
       with_agent([](DesktopAgent& a, const Args&) { return commands::get_runtime_logs(a); })},
      {"get_order_history", Runs::kTask, {kAgent},
       with_agent([](DesktopAgent& a, const Args&) { return commands::get_order_history(a); })},
      {"get_claimable_workflows", Runs::kInline, {kAgent},
       with_agent([](DesktopAgent& a, const Args&) { return commands::get_claimable_workflows(a); })},
      {"set_claimable_workflows", Runs::kInline, {kAgent, A("slugs", K::kTexts)},
       with_agent([](DesktopAgent& a, const Args& args) {
         return commands::set_claimable_workflows(a, args["slugs"].get<std::vector<std::string>>());
       })},
      // Platform client.
      {"list_applications", Runs::kTask, {kAgent, A("baseUrl", K::kText), A("developerKey", K::kText)},
       with_agent([](DesktopAgent& a, const Args& args) {
         return commands::list_applications(a, text(args, "baseUrl"), text(args, "developerKey"));
       })},
      {"list_cloud_workflows", Runs::kTask, {kAgent, kHost},
       [](CommandCall& c) { return list_cloud_workflows(c.app, *agent_of(c)); }},
      {"install_cloud_workflow", Runs::kTask,
       {kApp, kAgent, A("workflowId", K::kU64), A("models", K::kOptCloudModels),
        A("replaceModelPins", K::kOptBool)},
       [](CommandCall& c) {
         // Tested with is_boolean() instead of has(), so an absent or null value means false and
         // the get<bool>() below is reached for a real boolean alone.
         const auto& replace = c.args["replaceModelPins"];
         // The models value is handed over as it came in, present or not; nothing in this row
         // interprets it.
         return install_cloud_workflow(c.app, *agent_of(c), c.args["workflowId"].get<std::uint64_t>(), c.args["models"],
                                       replace.is_boolean() && replace.get<bool>());
       }},
      // Studio, assistant and monitor.
      // The local studio: every action through the one command.
      {"studio", Runs::kTask, {kApp, kAgent, A("action", K::kText), A("args", K::kOptValue)},
       [](CommandCall& c) -> Result<OV> {
         // The raw args travel with the action name because their shape depends on the action.
         // This row settles no more than that the action is text.
         return run_studio_command(c.app, *agent_of(c), text(c.args, "action"), c.args["args"]);
       }},
      // What the studio's page disables while the worker holds the machine.
      {"local_work_refusals", Runs::kTask, {kAgent},
       with_agent([](DesktopAgent& a, const Args&) { return local_work_refusals(a); })},
      // The assistant: sessions, events, harness and provider settings.
      {"studio_agent", Runs::kTask, {kApp, kAssistant, kAgent, A("action", K::kText), A("args", K::kOptValue)},
       [](CommandCall& c) -> Result<OV> {
         return run_studio_agent_command(c.app, *c.app.states().get<StudioAgent>(), *agent_of(c),
                                         text(c.args, "action"), c.args["args"]);
       }},
      // The performance monitor: nothing is sampled while its window is hidden.
      {"system_monitor", Runs::kTask, {kWindow},
       [](CommandCall& c) -> Result<OV> {
         // Monitor is not among the inputs of this row, so the handler looks it up and words the
         // error for a missing one itself.
         auto monitor = c.app.states().get<Monitor>();
         if (!monitor) return Error("state not managed for field `monitor` on command `system_monitor`");
         // The visibility question is passed as a function, so the UI thread is asked when the
         // monitor calls it and not before. The closure borrows c and must not be kept beyond this
         // call.
         return system_monitor::system_monitor(
             *monitor, [&c] { return window_visible(c.app, c.invoke.window_label); });
       }},
      // Cloud studio.
      {"get_cloud_connection", Runs::kInline, {kAgent},
       [](CommandCall& c) -> Result<OV> {
         // Having no saved connection is a normal answer and becomes null; a failed read leaves
         // here as an error. The page can tell the two apart.
         TX_ASSIGN_OR_RETURN(auto view, cloud_studio::get_cloud_connection(agent_of(c)->state_dir()));
         return view ? cloud_studio::to_json(*view) : OV(nullptr);
       }},
      {"save_cloud_connection", Runs::kInline,
       {kAgent, kCloud, A("baseUrl", K::kText), A("developerKey", K::kOptText)},
       [](CommandCall& c) -> Result<OV> {
         // Without a key only the address changes; the stored key is kept.
         if (!c.args.has("developerKey")) {
           TX_ASSIGN_OR_RETURN(auto view,
                               cloud_studio::save_cloud_address(agent_of(c)->state_dir(), *cloud_of(c),
                                                                text(c.args, "baseUrl"), util::real_clock()));
           return cloud_studio::to_json(view);
         }
         // The key stays in this local for the whole save, because key.view() borrows from it.
         platform::SecretString key(text(c.args, "developerKey"));
         TX_ASSIGN_OR_RETURN(auto view, cloud_studio::save_cloud_connection(agent_of(c)->state_dir(), *cloud_of(c),
                                                                            text(c.args, "baseUrl"), key.view(),
                                                                            util::real_clock()));
         return cloud_studio::to_json(view);
       }},
      {"clear_cloud_connection", Runs::kInline, {kAgent, kCloud},
       [](CommandCall& c) -> Result<OV> {
         // A failure returns at this line. Success has nothing to report, so the command answers
         // null.
         TX_TRY(cloud_studio::clear_cloud_connection(agent_of(c)->state_dir(), *cloud_of(c), util::real_clock()));
         return OV(nullptr);
       }},
      {"cloud_studio_status", Runs::kInline, {kCloud},
       [](CommandCall& c) -> Result<OV> { return to_json(cloud_studio::cloud_studio_status(*cloud_of(c))); }},
      {"cloud_studio_auto_auth", Runs::kTask,
       {kCloud, kAgent, A("apiOrigin", K::kOptText), A("forceRefresh", K::kOptBool)},
       [](CommandCall& c) -> Result<OV> {
         auto origin = opt_text(c.args, "apiOrigin");
         // A missing forceRefresh counts as false; has() goes first so that an absent value is not
         // converted.
         bool force = c.args.has("forceRefresh") && c.args["forceRefresh"].get<bool>();
         return cloud_studio::to_json(
             cloud_studio::authorize_cloud_account(*cloud_of(c), agent_of(c)->state_dir(), opt_view(origin), force));
       }},
      {"cloud_studio_login", Runs::kTask,
       {kCloud, kAgent, A("apiOrigin", K::kOptText), A("account", K::kText), A("password", K::kText)},
       [](CommandCall& c) -> Result<OV> {
         // Both locals have to live until the login returns, since password.view() and
         // opt_view(origin) refer to their contents instead of holding copies.
         platform::SecretString password(text(c.args, "password"));
         auto origin = opt_text(c.args, "apiOrigin");
         return view_json(cloud_studio::cloud_studio_login(*cloud_of(c), agent_of(c)->state_dir(), opt_view(origin),
                                                           text(c.args, "account"), password.view()));
       }},
      {"cloud_studio_save_key", Runs::kTask,
       {kCloud, kAgent, A("apiOrigin", K::kOptText), A("apiKey", K::kText)},
       [](CommandCall& c) -> Result<OV> {
         platform::SecretString key(text(c.args, "apiKey"));
         auto origin = opt_text(c.args, "apiOrigin");
         return cloud_studio::to_json(
             cloud_studio::apply_developer_key(*cloud_of(c), agent_of(c)->state_dir(), opt_view(origin), key.view()));
       }},
      {"cloud_studio_list_user_keys", Runs::kTask, {kCloud, A("apiOrigin", K::kOptText)},
       [](CommandCall& c) -> Result<OV> {
         auto origin = opt_text(c.args, "apiOrigin");
         return cloud_studio::cloud_studio_list_user_keys(*cloud_of(c), opt_view(origin));
       }},
      {"cloud_studio_select_user_key", Runs::kTask,
       {kCloud, kAgent, A("apiOrigin", K::kOptText), A("keyId", K::kU64)},
       [](CommandCall& c) -> Result<OV> {
         auto origin = opt_text(c.args, "apiOrigin");
         return view_json(cloud_studio::cloud_studio_select_user_key(
             *cloud_of(c), agent_of(c)->state_dir(), opt_view(origin), c.args["keyId"].get<std::uint64_t>()));
       }},
      {"cloud_studio_logout", Runs::kInline, {kCloud},
       [](CommandCall& c) -> Result<OV> {
         TX_ASSIGN_OR_RETURN(auto view, cloud_studio::cloud_studio_logout(*cloud_of(c)));
         return to_json(view);
       }},
      {"cloud_studio_balance", Runs::kTask, {kCloud, kAgent},
       [](CommandCall& c) -> Result<OV> {
         TX_ASSIGN_OR_RETURN(double points, cloud_studio::cloud_studio_balance(*cloud_of(c), agent_of(c)->state_dir()));
         // JSON has no form for NaN or infinity, so such a balance is sent as null and not as a
         // number.
         return std::isfinite(points) ? OV(points) : OV(nullptr);
       }},
      {"cloud_studio_models", Runs::kTask, {kCloud, kAgent, A("modelType", K::kText)},
       [](CommandCall& c) -> Result<OV> {
         return cloud_studio::cloud_studio_models(*cloud_of(c), agent_of(c)->state_dir(), text(c.args, "modelType"));
       }},
      {"cloud_studio_submit", Runs::kTask,
       {kApp, kCloud, kAgent, A("mode", K::kText), A("modelTitle", K::kText), A("modelCode", K::kText),
        A("channelCode", K::kText), A("params", K::kValue), A("prompt", K::kText)},
       [](CommandCall& c) -> Result<OV> {
         // Checked before anything else is gathered, because the submission below takes the
         // follow-ups by reference.
         auto followups = c.app.states().get<cloud_studio::CloudFollowUps>();
         if (!followups) return Error(kNoFollowUps);
         auto picks = c.app.states().get<platform::desktop::PickedFiles>();
         // The predicate owns a share of the picked-file list, so it remains usable if it is kept
         // after this handler returns. Without a list it answers false for every path, which means
         // no file counts as picked.
         cloud_studio::OwnerPicked picked = [picks](const std::filesystem::path& p) {
           return picks && picks->contains(p);
         };
         // The fields are filled by position and five of the six are strings, so the order has to
         // follow SubmitRequest; the compiler would accept a swap of title and code.
         cloud_studio::SubmitRequest r{text(c.args, "mode"), text(c.args, "modelTitle"), text(c.args, "modelCode"),
                                       text(c.args, "channelCode"), c.args["params"], text(c.args, "prompt")};
         return cloud_studio::cloud_studio_submit(*cloud_of(c), agent_of(c)->state_dir(), *followups, events_of(c),
                                                  picked, std::move(r));
       }},
      {"cloud_studio_jobs", Runs::kInline, {kCloud, A("mode", K::kOptText)},
       [](CommandCall& c) -> Result<OV> {
         auto mode = opt_text(c.args, "mode");
         auto jobs = cloud_studio::list_cloud_jobs(*cloud_of(c), mode ? std::optional<std::string_view>(*mode)
                                                                      : std::nullopt);
         // Started as an array explicitly, so having no jobs is sent as [] and not as null.
         OV list = OV::array();
         for (const auto& j : jobs) list.push_back(cloud_studio::cloud_job_json(j));
         return list;
       }},
      {"cloud_studio_delete_job", Runs::kInline, {kCloud, A("jobId", K::kText)},
       [](CommandCall& c) -> Result<OV> {
         TX_TRY(cloud_studio::delete_cloud_job(*cloud_of(c), text(c.args, "jobId")));
         return OV(nullptr);
       }},
      {"cloud_studio_cancel", Runs::kTask, {kApp, kCloud, kAgent, A("jobId", K::kText)},
       [](CommandCall& c) -> Result<OV> {
         return cloud_studio::cloud_studio_cancel(*cloud_of(c), agent_of(c)->state_dir(), events_of(c),
                                                  text(c.args, "jobId"));
       }},
      {"cloud_studio_open_asset", Runs::kInline, {A("path", K::kText), A("folder", K::kOptBool)},
       [](CommandCall& c) -> Result<OV> {
         // No state is listed in this row's inputs, so the cloud state may be missing when the
         // handler runs and is tested before use.
         auto cloud = cloud_of(c);
         if (!cloud) return Error("云端创作尚未就绪");
         auto shell = platform::desktop::file_shell_of(c.app.states());
         bool folder = c.args.has("folder") && c.args["folder"].get<bool>();
         TX_TRY(cloud_studio::cloud_studio_open_asset(*cloud, *shell, text(c.args, "path"), folder));
         return OV(nullptr);
       }},
      // Benchmark and updater.
      {"benchmark_fetch_cases", Runs::kTask, {kAgent, kIdentity, A("apiOrigin", K::kOptText)},
       [](CommandCall& c) { return benchmark::benchmark_fetch_cases(benchmark_context(c)); }},
      {"benchmark_prepare_assets", Runs::kTask,
       {kApp, kAgent, A("apiOrigin", K::kOptText), A("caseCode", K::kText), A("assets", K::kValue)},
       [](CommandCall& c) -> Result<OV> {
         auto local = platform::local_app_data_dir();
         if (!local.ok()) return Error("无法获取应用数据目录：" + local.error().chain());
         // The platform the links came from, chosen as for its other calls.
         const std::string origin = benchmark::platform_api_origin(opt_text(c.args, "apiOrigin"), benchmark_sources(c));
         // The assets go under the local application data folder in a subfolder named after the
         // configured application identifier, which keeps them apart from the data of other
         // programs.
         return benchmark::benchmark_prepare_assets(*local / c.app.context().config.identifier,
                                                    text(c.args, "caseCode"), c.args["assets"], origin);
       }},
      {"benchmark_start_run", Runs::kTask,
       {kAgent, kIdentity, A("apiOrigin", K::kOptText), A("caseId", K::kU64), A("workflowSlug", K::kText),
        A("gpuModel", K::kOptText), A("vramGb", K::kOptNumber)},
       [](CommandCall& c) {
         // Both GPU details are optional and stay unset when the caller leaves them out, so the
         // run is not started with an empty model name or zero memory.
         benchmark::StartRun run{c.args["caseId"].get<std::uint64_t>(), text(c.args, "workflowSlug"),
                                 opt_text(c.args, "gpuModel"), opt_number(c.args, "vramGb")};
         return benchmark::benchmark_start_run(benchmark_context(c), run);
       }},
      {"benchmark_finish_run", Runs::kTask,
       {kAgent, kIdentity, A("apiOrigin", K::kOptText), A("runNo", K::kText), A("status", K::kText),
        A("elapsedMs", K::kU64), A("outputPath", K::kOptText), A("outputDurationSec", K::kOptNumber),
        A("outputWidth", K::kOptU32), A("outputHeight", K::kOptU32), A("failureReason", K::kOptText),
        A("gpuModel", K::kOptText), A("vramGb", K::kOptNumber)},
       [](CommandCall& c) {
         const Args& a = c.args;
         // The number is read as 64 bits and then narrowed. The cast checks nothing: 1920 stays
         // 1920, but 4294967296 would become 0, so the range rests on the kOptU32 kind that the
         // row declares.
         auto u32 = [&](const char* key) -> std::optional<std::uint32_t> {
           if (!a.has(key)) return std::nullopt;
           return static_cast<std::uint32_t>(a[key].get<std::uint64_t>());
         };
         // Filled by position. The two optional numbers and the two optional sizes sit among
         // optional strings, so a field added to FinishRun has to be added here at the same place.
         benchmark::FinishRun run{text(a, "runNo"),           text(a, "status"),
                                  a["elapsedMs"].get<std::uint64_t>(), opt_text(a, "outputPath"),
                                  opt_number(a, "outputDurationSec"), u32("outputWidth"),
                                  u32("outputHeight"),         opt_text(a, "failureReason"),
                                  opt_text(a, "gpuModel"),     opt_number(a, "vramGb")};
         return benchmark::benchmark_finish_run(benchmark_context(c), run);
       }},
      {"benchmark_subscribe_notify", Runs::kTask,
       {kAgent, kIdentity, A("apiOrigin", K::kOptText), A("workflowSlug", K::kText), A("runNo", K::kOptText)},
       [](CommandCall& c) {
         // The optional string made for runNo is a temporary that lives until this whole
         // expression ends, so its view is valid throughout the call. Storing the view in a local
         // first would leave it dangling.
         return benchmark::benchmark_subscribe_notify(benchmark_context(c), text(c.args, "workflowSlug"),
                                                      opt_view(opt_text(c.args, "runNo")));
       }},
      // Reads baseUrl before its state.
      {"check_app_update", Runs::kTask, {A("baseUrl", K::kOptText), kAgent}, check_app_update},
      {"download_and_install_update", Runs::kTask,
       {kApp, A("downloadUrl", K::kText), A("sha256", K::kText), A("version", K::kText),
        A("forceNow", K::kOptBool), A("bytes", K::kOptU64)},
       download_and_install_update},
  };
  return t;
}

}  // namespace tessarix::desktop
