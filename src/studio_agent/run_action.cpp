/*
 * Carries one owner message through a whole turn and reports how it ended. The session's run is
 * claimed first, then the session is loaded, and an external session goes straight to
 * run_external_turn. For a built-in turn the model, MCP address, message length and context are
 * checked before the event log is read or changed. The turn is then bracketed by "turn_start" and
 * "turn_end", with errors in between turned into an outcome. The same model choice and measuring,
 * without a message, also serve context_shortfall.
 */
#include "src/studio_agent/run_action.h"

#include <algorithm>

#include "core/http/web_url.h"
#include "src/studio_agent/context_budget.h"
#include "src/studio_agent/external_turn.h"
#include "src/studio_agent/harness.h"
#include "src/studio_agent/mcp_client.h"
#include "src/studio_agent/session.h"
#include "src/studio_agent/setup_actions.h"
#include "src/studio_agent/text.h"
#include "src/studio_agent/turn.h"
#include "src/studio_agent/workspace.h"
#include "studio-core/studio/chat_endpoint.h"

namespace tessarix::studio_agent {

namespace {

const json::Value& arg(const json::Value& args, const char* key) { return action_arg(args, key); }

// Who answers a session's turns.
enum class TurnKind { builtin, external };
// The presence of `external` alone decides; `use_remote` counts only once the turn is known to be
// built-in.
TurnKind turn_kind(const Session& s) { return s.external ? TurnKind::external : TurnKind::builtin; }

// Where a built-in turn sends its requests and how many tokens it may plan with; `cpu` is copied
// from the local endpoint and is false for a remote model.
struct ModelChoice {
  ChatEndpoint endpoint;
  std::uint64_t context = studio::kDefaultChatContext;
  bool cpu = false;
};

// A remote session fails when its key is blank and does not fall back to the local model; a local
// session fails when there is no local endpoint. Both cases end in a sentence the owner can act
// on.
Result<ModelChoice> choose_model(const AgentDesk& desk, studio::Studio& studio, const Session& session) {
  if (session.use_remote) {
    TX_ASSIGN_OR_RETURN(ProviderView view, resolve_provider_view(studio.store(), desk.provider));
    if (is_blank(view.api_key.view())) return Error(std::string(kTextRemoteNeedsKey));
    return ModelChoice{{view.base_url, view.model, view.api_key.str()}, view.context, false};
  }
  auto local = studio::local_chat_endpoint(studio);
  if (!local) return Error(std::string(kTextNoModel));
  // Two context numbers travel along: the trained one inside the endpoint, and the running one
  // beside it, which is what the fit checks use.
  return ModelChoice{{local->base, local->model_id, local->api_key, /*engine=*/true, local->trained_context},
                     local->context, local->cpu};
}

// The sentence naming what would help when the smallest request a turn
// can send (the system prompt of `layers`, the owner's `message` when
// given, and the reply) does not fit the model's context; none when it
// fits. A plain chat is enough: the turn leaves its tools out when they
// are what does not fit.
std::optional<std::string> smallest_request_shortfall(const ModelChoice& model, const Session& session,
                                                      const std::vector<std::string>& layers,
                                                      const std::optional<std::string>& message) {
  std::vector<json::Value> request{json::Value{{"role", "system"}, {"content", compiled_system_text(layers)}}};
  if (message) request.push_back(json::Value{{"role", "user"}, {"content", *message}});
  // Tokens kept free for the answer. With a context of 4096 and a room of 1024, a prompt of 3072
  // still fits and one of 3073 does not.
  const std::uint64_t room = reply_room(model.endpoint, model.context);
  // Far below the context no count is needed: a token stands for a byte at least.
  if (fits_by_bytes(RequestMeter::estimate(request, {}) * kBytesPerToken, request.size(), room, model.context))
    return std::nullopt;
  // The exact count is made only when the byte estimate could not settle the matter.
  const RequestMeter meter(model.endpoint, !session.use_remote);
  const std::uint64_t plain = meter.count(request, {});
  if (plain + room <= model.context) return std::nullopt;
  const bool local = !session.use_remote;
  // With a message, the plain count is what the refusal names, because that chat is the least that
  // must fit.
  if (message) return too_small_text(model.context, plain, local, model.endpoint);
  // Without a message the sentence is advice on which context to choose, so the session's tools
  // are counted in as well. The decision that something is too small was already made without
  // them.
  std::vector<json::Value> tools;
  for (const ToolRow* row : turn_tool_list(session.permission, {}, false, false))
    tools.push_back(tool_definition_json(row->spec));
  return too_small_text(model.context, meter.count(request, tools), local, model.endpoint, /*message=*/false);
}

}  // namespace

// Advice, not a gate: a missing session, model, harness setting or workspace gives none here, and
// run_action reports the real error when a turn is started. An external session has no model of
// ours to measure.
std::optional<std::string> context_shortfall(const AgentDesk& desk, studio::Studio& studio, const std::string& id) {
  auto session = load_session(studio.store(), id);
  if (!session.ok() || session->external) return std::nullopt;
  auto model = choose_model(desk, studio, *session);
  auto global = load_harness_config(studio.store());
  auto workspace = ensure_session_workspace(studio.data_dir(), id);
  if (!model.ok() || !global.ok() || !workspace.ok()) return std::nullopt;
  return smallest_request_shortfall(*model, *session, compile_harness_prompt(*global, *session, {}, *workspace),
                                    std::nullopt);
}

std::string message_too_long_text() {
  return "消息超过长度上限（最多 " + std::to_string(kMessageMaxBytes) + " 字节）。请缩短消息。";
}

Result<json::Value> run_action(StudioAgent& agent, const AgentDesk& desk, const std::shared_ptr<studio::Studio>& studio,
                               const json::Value& args) {
  TX_ASSIGN_OR_RETURN(std::string id, required_text(args, "session"));
  // Claimed before the session is read, and held by `claim` until this function returns, so the
  // whole turn below, external or built-in, runs under it.
  TX_ASSIGN_OR_RETURN(RunGuard claim, agent.claim_session_run(id));
  auto& store = studio->store();
  TX_ASSIGN_OR_RETURN(Session session, load_live_session(store, id));
  TX_ASSIGN_OR_RETURN(std::string raw_text, required_text(args, "text"));
  const std::string text(trim(raw_text));
  // The external path leaves here, so the `tools`, `plugins` and `mcpServer` arguments and the
  // length limit below apply to built-in turns alone.
  if (turn_kind(session) == TurnKind::external)
    return run_external_turn(ExternalTurnInputs{*studio, desk.emit, *claim.run(), session, text, *session.external,
                                                *desk.clock});

  // A JSON false for `tools` lowers this one turn to plain chat; the stored permission stays as it
  // is. An absent `tools`, or another value, leaves the session's permission in force.
  const SessionPermission permission = arg(args, "tools") == false ? SessionPermission::chat : session.permission;
  const std::vector<std::string> plugins = collect_plugin_set(arg(args, "plugins"));
  std::optional<std::string> mcp_text;
  if (const auto& m = arg(args, "mcpServer"); m.is_string() && !is_blank(m.get_ref<const std::string&>()))
    mcp_text = std::string(trim(m.get_ref<const std::string&>()));
  std::optional<std::string> mcp_server;
  // The address is checked and used only when the permission is above read-only, the "mcp" plugin
  // is chosen and an address was given. Otherwise `mcp_server` stays empty, while `mcp_text` still
  // tells run_internal_turn that one was supplied.
  if (permission_level(permission) > permission_level(SessionPermission::read_only) &&
      std::find(plugins.begin(), plugins.end(), "mcp") != plugins.end() && mcp_text) {
    TX_ASSIGN_OR_RETURN(http::WebUrl checked, check_mcp_url(*mcp_text));
    mcp_server = checked.serialize();
  }

  TX_ASSIGN_OR_RETURN(ModelChoice model, choose_model(desk, *studio, session));
  // Bytes of the trimmed text, not characters: a Chinese character usually takes three in UTF-8.
  if (text.size() > kMessageMaxBytes) return Error(message_too_long_text());

  TX_ASSIGN_OR_RETURN(std::string global, load_harness_config(store));
  TX_ASSIGN_OR_RETURN(std::filesystem::path workspace, ensure_session_workspace(studio->data_dir(), id));
  std::vector<std::string> layers = compile_harness_prompt(global, session, plugins, workspace);
  // Measured as the model counts it, before anything is stored: a message
  // that cannot fit beside the system prompt and the reply is refused
  // here, not after the turn has begun.
  if (auto shortfall = smallest_request_shortfall(model, session, layers, text)) return Error(std::move(*shortfall));

  // The log is loaded before this turn adds to it, so a turn left open earlier is closed ahead of
  // the new "turn_start", and the install follow-up is looked up after that closing.
  TX_ASSIGN_OR_RETURN(std::vector<json::Value> events, list_session_events(store, id));
  TX_TRY(close_interrupted_markers(store, id, events, *desk.clock));
  TX_ASSIGN_OR_RETURN(std::optional<InstallationFollowUp> follow_up, latest_install_record(store, session, events));
  // Rereads the stored row, so `session` above keeps the values the turn began with.
  TX_TRY(touch_session_for_turn(store, id, text, *desk.clock));

  // `model.endpoint`, `layers` and `events` are moved from here; later code has to read them
  // through `turn`.
  TurnContext turn{.follow_up = std::move(follow_up),
                   .endpoint = std::move(model.endpoint),
                   .context = model.context,
                   .cpu = model.cpu,
                   .use_remote = session.use_remote,
                   .layers = std::move(layers),
                   .plugins = plugins,
                   .mcp_server = mcp_server,
                   .workspace = workspace,
                   .turn = TurnEvents{store, id, desk.emit, *desk.clock, std::move(events)},
                   .studio = studio,
                   .run = claim.run(),
                   .worker = desk.worker,
                   .team_report_returned = false,
                   .install_retry_handled = false};

  // Made an array explicitly, so that no plugins are stored as [] and not as null.
  json::Value plugin_list = json::Value::array();
  for (const auto& p : plugins) plugin_list.push_back(p);
  TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "turn_start"},
                                                {"model", turn.endpoint.model},
                                                {"permission", permission_to_json(permission)},
                                                {"plugins", plugin_list}}));
  // From here on an error is kept in `outcome` instead of being returned, so the "turn_end" below
  // is still attempted after a failure.
  Status outcome;
  if (auto user = turn_push_event(turn.turn, json::Value{{"type", "user"}, {"text", text}}); !user.ok())
    outcome = std::move(user).error();
  else
    outcome = run_internal_turn(turn, permission, mcp_text.has_value());

  std::string result = "completed";
  std::string end_text;
  // A cancellation arrives as an error too, so it is tested first; otherwise a stop by the owner
  // would be recorded as "failed".
  if (!outcome.ok() && is_cancelled(outcome.error())) {
    result = "cancelled";
    end_text = "已停止当前执行。";
  } else if (!outcome.ok()) {
    result = "failed";
    // The text goes into the stored log and to the front end, so the endpoint's key is handed to
    // without_secret first.
    end_text = without_secret(outcome.error().chain(), turn.endpoint.api_key);
  }
  auto usage = summarize_turn_usage(turn.events());
  TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "turn_end"},
                                                {"outcome", result},
                                                {"text", end_text},
                                                {"usage", usage ? serialize_usage(*usage) : json::Value()}}));
  // A failed or cancelled turn still returns a value; an error from this function means the turn
  // was refused or its events could not be written.
  return json::Value{{"outcome", result}};
}

}  // namespace tessarix::studio_agent
