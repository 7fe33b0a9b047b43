#include "src/studio_agent/turn.h"

#include "src/studio_agent/compaction.h"
#include "src/studio_agent/context_budget.h"
#include "src/studio_agent/executor.h"
#include "src/studio_agent/harness.h"
#include "src/studio_agent/history.h"
#include "src/studio_agent/text.h"
#include "studio-core/studio/chat_endpoint.h"

namespace tessarix::studio_agent {

namespace {

constexpr std::string_view kInstallSection =
    "本对话最近安装过一个工作流。用户询问还缺什么、为什么卡住或要求检查时，先调用 inspect_installation；"
    "检查返回阻塞原因时，用它自己的话说明阻塞原因，模型权重不是扩展节点；用户要求重试这个工作流时，调用 "
    "retry_installation 申请批准；用自然语言回答，不要提工具名称。以下是安装记录数据：";

std::string type_of(const json::Value& e) {
  if (!e.is_object()) return {};
  auto t = e.find("type");
  return t != e.end() && t->is_string() ? t->get<std::string>() : std::string();
}

const std::string* string_member(const json::Value& e, const char* key) {
  if (!e.is_object()) return nullptr;
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// What one step keeps while its reply streams.
struct StepState {
  std::string text;
  std::string reasoning;
  std::optional<Usage> usage;
};

void forward_stream_event(TurnContext& turn, StepState& step, const StreamEvent& e) {
  auto live = [&](json::Value event) { emit_turn_event_live(turn.turn.emit, turn.session(), event); };
  switch (e.kind) {
    case StreamEvent::Kind::text:
      step.text += e.text;
      live({{"type", "delta"}, {"text", e.text}});
      break;
    case StreamEvent::Kind::reasoning:
      step.reasoning += e.text;
      live({{"type", "reasoning_delta"}, {"text", e.text}});
      break;
    case StreamEvent::Kind::retry:
      live({{"type", "retry"}, {"text", std::string(kTextRetrying)}});
      break;
    case StreamEvent::Kind::usage: {
      step.usage = e.usage;
      auto total = summarize_turn_usage(turn.events(), step.usage);
      live({{"type", "usage"}, {"usage", total ? serialize_usage(*total) : json::Value()}});
      break;
    }
  }
}

json::Value calls_json(const std::vector<ToolCall>& calls) {
  json::Value out = json::Value::array();
  for (const auto& c : calls) out.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
  return out;
}

// A failure as the model and the owner read it: its text and its causes.
std::string failure_text(const Error& e) { return e.chain(); }

// The request of one step: the system prompt (with the summary of a
// compaction moved into it) in front of the history.
std::vector<json::Value> step_request(const TurnContext& turn, std::vector<json::Value> history) {
  std::optional<std::string> summary;
  if (!history.empty() && history.front().value("role", "") == "system") {
    const auto& content = history.front()["content"];
    summary = content.is_string() ? content.get<std::string>() : std::string();
    history.erase(history.begin());
  }
  history.insert(history.begin(), json::Value{{"role", "system"}, {"content", step_system_prompt(turn, summary)}});
  return history;
}

// The tools a step offers, as the request and the `step` event name them.
struct StepTools {
  std::vector<const ToolRow*> rows;
  std::vector<json::Value> definitions;
  json::Value scope = json::Value::array();
  void clear() {
    rows.clear();
    definitions.clear();
    scope = json::Value::array();
  }
};

// Fits one step's request into the model's context with room for the
// reply: the older history gives way to a summary, from the last user
// message on and then from each later reply, until it fits. Where nothing
// fits with the tools but would without them, the turn goes on as a plain
// chat (not while it follows up an install, whose tools are its point).
// Fails with a sentence naming the context to choose when even the system
// prompt, the last message and the reply cannot fit.
class StepFitter {
 public:
  StepFitter(TurnContext& turn, StepTools& tools)
      : turn_(turn), tools_(tools), meter_(turn.endpoint, !turn.use_remote) {}

  RequestMeter& meter() { return meter_; }

  // `history_bytes`: the history's length as the byte budget measured it,
  // or 0.
  Result<std::vector<json::Value>> fit(std::vector<json::Value> history, std::uint64_t context,
                                       std::uint64_t history_bytes = 0) {
    // A request far below the context needs no count: every token stands
    // for at least a byte of it. A long history is not copied for it.
    if (history_bytes > 0) {
      std::optional<std::string> summary;
      if (!history.empty() && history.front().value("role", "") == "system" && history.front()["content"].is_string())
        summary = history.front()["content"].get<std::string>();
      const std::uint64_t bytes = history_bytes + step_system_prompt(turn_, summary).size() + tool_bytes();
      const std::uint64_t room = reply_room(turn_.endpoint, context);
      const bool fits = meter_.engine() ? fits_by_bytes(bytes, history.size() + 1, room, context)
                                        : meter_.estimate_bytes(bytes + kRequestFrameBytes) + room <= context;
      if (fits) return step_request(turn_, std::move(history));
    }
    auto request = step_request(turn_, history);
    if (fits(request, tools_.definitions, context)) return request;
    std::optional<std::vector<json::Value>> fitted;
    TX_ASSIGN_OR_RETURN(fitted, fit_window(history, tools_.definitions, context));
    if (fitted) return std::move(*fitted);
    const std::uint64_t with_tools = smallest_;
    const bool local = !turn_.use_remote;
    if (!tools_.definitions.empty() && !turn_.follow_up) {
      if (fits(request, {}, context)) {
        fitted = std::move(request);
      } else {
        TX_ASSIGN_OR_RETURN(fitted, fit_window(history, {}, context));
      }
      if (fitted) {
        tools_.clear();
        TX_TRY(turn_push_event(turn_.turn, json::Value{{"type", "context_notice"},
                                                        {"reason", "tools_left_out"},
                                                        {"context", context},
                                                        {"text", tools_left_out_text(context, with_tools, local,
                                                                                     turn_.endpoint)}}));
        return std::move(*fitted);
      }
    }
    // What the smallest request would take: the system prompt, the last
    // user message and the tools where the turn cannot go on without them.
    std::vector<json::Value> bare;
    if (auto u = last_user_index(history)) bare.push_back(history[*u]);
    const bool tools_needed = !tools_.definitions.empty() && turn_.follow_up;
    const std::uint64_t floor =
        meter_.count(step_request(turn_, bare), tools_needed ? tools_.definitions : std::vector<json::Value>{});
    if (floor + reply_room(turn_.endpoint, context) > context)
      return Error(too_small_text(context, floor, local, turn_.endpoint));
    return Error(overflow_again_text(context, with_tools, local, turn_.endpoint));
  }

 private:
  bool fits(const std::vector<json::Value>& request, const std::vector<json::Value>& definitions,
            std::uint64_t context) {
    const std::uint64_t room = reply_room(turn_.endpoint, context);
    // Every token stands for at least a byte of the request; a request
    // far below the context needs no count.
    const std::uint64_t bytes = RequestMeter::estimate(request, definitions) * kBytesPerToken;
    if (fits_by_bytes(bytes, request.size(), room, context)) return true;
    // Within a turn each step only adds to the last one counted.
    if (auto bound = meter_.bound(request, definitions); bound && *bound + room <= context) return true;
    last_count_ = meter_.count(request, definitions);
    return last_count_ + room <= context;
  }

  // The largest window that fits, stored as a compaction, or none.
  Result<std::optional<std::vector<json::Value>>> fit_window(const std::vector<json::Value>& history,
                                                             const std::vector<json::Value>& definitions,
                                                             std::uint64_t context) {
    std::vector<std::size_t> starts;
    if (auto u = last_user_index(history)) {
      if (*u >= 1) starts.push_back(*u);
      for (std::size_t i = *u + 1; i < history.size(); ++i)
        if (history[i].value("role", "") == "assistant") starts.push_back(i);
    }
    smallest_ = 0;
    for (std::size_t start : starts) {
      // The summary gives way, its older excerpts first, before the window does.
      for (std::size_t excerpts = kSummaryExcerpts + 1; excerpts-- > 0;) {
        auto request = step_request(turn_, summarized_window(history, start, excerpts));
        if (fits(request, definitions, context)) {
          TX_ASSIGN_OR_RETURN(auto rebuilt, compact_from(history, start, turn_.turn,
                                                         json::Value{{"reason", "context"}}, excerpts));
          return std::optional(step_request(turn_, std::move(rebuilt)));
        }
        smallest_ = last_count_;
      }
    }
    if (starts.empty()) smallest_ = last_count_;
    return std::optional<std::vector<json::Value>>();
  }

  std::uint64_t tool_bytes() {
    if (tool_bytes_for_ != tools_.definitions.size()) {
      tool_bytes_ = 0;
      for (const auto& t : tools_.definitions) tool_bytes_ += json::write(t).size() + 1;
      tool_bytes_for_ = tools_.definitions.size();
    }
    return tool_bytes_;
  }

  TurnContext& turn_;
  StepTools& tools_;
  RequestMeter meter_;
  std::size_t tool_bytes_for_ = static_cast<std::size_t>(-1);
  std::uint64_t tool_bytes_ = 0;
  std::uint64_t last_count_ = 0;
  std::uint64_t smallest_ = 0;
};

}  // namespace

json::Value install_window_json(const InstallationFollowUp& follow_up, const std::vector<json::Value>& events) {
  std::optional<std::size_t> start;
  for (std::size_t i = events.size(); i-- > 0;) {
    const std::string type = type_of(events[i]);
    const std::string* task = string_member(events[i], "task");
    if (type == "install_start" || (type == "turn_start" && task && *task == "install")) {
      start = i;
      break;
    }
  }
  json::Value outcome;
  std::string reason;
  json::Value steps = json::Value::array();
  if (start) {
    std::size_t end = events.size();
    for (std::size_t i = *start; i < events.size(); ++i) {
      const std::string type = type_of(events[i]);
      if (type == "turn_end" || type == "install_end") {
        end = i;
        break;
      }
    }
    if (end < events.size()) {
      if (const auto* o = string_member(events[end], "outcome")) outcome = *o;
      if (const auto* t = string_member(events[end], "text")) reason = first_chars(*t, 360);
    }
    std::vector<std::string> recent;
    for (std::size_t i = *start; i < std::min(end + 1, events.size()); ++i) {
      const std::string type = type_of(events[i]);
      if (type != "assistant" && type != "install_result" && type != "install_progress") continue;
      if (const auto* t = string_member(events[i], "text")) recent.push_back(first_chars(*t, 100));
    }
    for (std::size_t i = recent.size() > 2 ? recent.size() - 2 : 0; i < recent.size(); ++i) steps.push_back(recent[i]);
  }
  return json::Value{{"workflow_id", follow_up.workflow},
                     {"title", follow_up.title},
                     {"outcome", outcome},
                     {"reason", reason},
                     {"recent_steps", steps}};
}

std::string step_system_prompt(const TurnContext& turn, const std::optional<std::string>& summary) {
  std::string prompt(kSystemPrompt);
  if (summary) prompt += "\n" + *summary;
  for (const auto& layer : turn.layers) prompt += "\n\n" + layer;
  if (turn.follow_up)
    prompt += "\n" + std::string(kInstallSection) + json::write(install_window_json(*turn.follow_up, turn.turn.events));
  return prompt;
}

Status run_internal_turn(TurnContext& turn, SessionPermission permission, bool mcp_server_named) {
  StepTools tools;
  tools.rows = turn_tool_list(permission, turn.plugins, mcp_server_named, turn.follow_up.has_value());
  for (const ToolRow* row : tools.rows) {
    tools.definitions.push_back(tool_definition_json(row->spec));
    tools.scope.push_back(std::string(row->spec.name));
  }
  json::Value memo = json::Value::object();
  StepFitter fitter(turn, tools);

  for (int n = 1; n <= kMaxTurnSteps; ++n) {
    if (turn.cancel().cancelled()) return cancelled_error();
    if (!turn.use_remote) {
      auto local = studio::local_chat_endpoint(*turn.studio);
      if (!local || local->base != turn.endpoint.base_url) return Error(std::string(kTextLocalModelChanged));
    }
    // The byte budget bounds the history first; then the request is
    // fitted by the model's own count.
    std::uint64_t history_bytes = 0;
    TX_ASSIGN_OR_RETURN(std::vector<json::Value> history,
                        compact_history_to_fit(build_history_messages(turn.events()), turn.turn, turn.context,
                                               &history_bytes));
    TX_ASSIGN_OR_RETURN(std::vector<json::Value> messages, fitter.fit(std::move(history), turn.context, history_bytes));
    const std::string system = messages.front()["content"].get<std::string>();
    TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "step"},
                                                  {"number", n},
                                                  {"model", turn.endpoint.model},
                                                  {"system", system},
                                                  {"tool_scope", tools.scope}}));

    StepState step;
    std::optional<ContextOverflow> overflow;
    auto sink = [&](const StreamEvent& e) { forward_stream_event(turn, step, e); };
    auto reply = stream_chat_step(turn.endpoint, std::move(messages), tools.definitions, turn.context, sink,
                                  turn.cancel(), &overflow);
    if (!reply.ok() && overflow) {
      // The model counted more than we did: compact by its figures and
      // send once more. Only figures it gave are named.
      const std::uint64_t context = std::min<std::uint64_t>(turn.context, overflow->context.value_or(turn.context));
      const bool local = !turn.use_remote;
      // A provider's stated limit holds for the rest of the turn, and no
      // advice names a larger one. The engine's is only the context it was
      // started with.
      if (overflow->context && !turn.endpoint.engine) {
        turn.endpoint.context_limit = std::min(turn.endpoint.context_limit.value_or(context), context);
        turn.context = context;
      }
      // The events give back the request just sent (the step event is no message).
      const std::uint64_t counted =
          fitter.meter().count(step_request(turn, build_history_messages(turn.events())), tools.definitions);
      fitter.meter().add_to_counts(overflow->prompt_tokens && *overflow->prompt_tokens > counted
                                       ? *overflow->prompt_tokens - counted + kTemplateTokensPerMessage
                                       : context / 4);
      const std::size_t logged = turn.events().size();
      const std::size_t offered = tools.definitions.size();
      TX_ASSIGN_OR_RETURN(std::vector<json::Value> retried, fitter.fit(build_history_messages(turn.events()), context));
      bool compacted = false;
      for (std::size_t i = logged; i < turn.events().size(); ++i) compacted |= type_of(turn.events()[i]) == "compaction";
      const bool reduced = compacted || tools.definitions.size() < offered;
      auto refused = [&](bool after_compaction) -> Error {
        if (!overflow->prompt_tokens)
          return Error(overflow_unmeasured_text(turn.context, reply.error().text(), after_compaction));
        return Error(overflow_again_text(context, *overflow->prompt_tokens, local, turn.endpoint, after_compaction));
      };
      // The same request again would only be refused again.
      if (!reduced) return refused(false);
      const std::string notice = overflow_retry_text(*overflow, context, compacted);
      TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "context_notice"},
                                                    {"reason", "context_exceeded"},
                                                    {"context", context},
                                                    {"text", notice}}));
      emit_turn_event_live(turn.turn.emit, turn.session(), {{"type", "retry"}, {"text", notice}});
      reply = stream_chat_step(turn.endpoint, std::move(retried), tools.definitions, context, sink, turn.cancel(),
                               &overflow);
      if (!reply.ok() && overflow) return refused(compacted);
    }
    if (!reply.ok()) {
      if (!is_blank(step.text) || !is_blank(step.reasoning) || step.usage)
        TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "assistant_attempt"},
                                                      {"text", step.text},
                                                      {"reasoning", step.reasoning},
                                                      {"model_usage", step.usage ? serialize_step_usage(*step.usage)
                                                                                 : json::Value()}}));
      return std::move(reply).error();
    }
    TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "assistant"},
                                                  {"text", reply->text},
                                                  {"reasoning", reply->reasoning.empty() ? json::Value()
                                                                                         : json::Value(reply->reasoning)},
                                                  {"calls", calls_json(reply->calls)},
                                                  {"finish_reason", json::or_null(reply->finish_reason)},
                                                  {"model_usage", serialize_step_usage(reply->usage)}}));
    for (std::size_t i = 0; i < reply->calls.size(); ++i) {
      const ToolCall& call = reply->calls[i];
      if (turn.cancel().cancelled()) return cancelled_error();
      TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "tool_call"}, {"call_id", call.id}, {"name", call.name}}));
      auto result = i < kMaxCallsPerStep ? execute_tool(tools.rows, turn, call, memo, permission)
                                         : Result<json::Value>(Error(std::string(kTextCallNotRun)));
      if (!result.ok() && is_cancelled(result.error())) return std::move(result).error();
      json::Value recorded = result.ok() ? json::Value{{"ok", true}, {"value", std::move(*result)}}
                                         : json::Value{{"ok", false}, {"error", failure_text(result.error())}};
      TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "tool_result"},
                                                    {"call_id", call.id},
                                                    {"name", call.name},
                                                    {"result", std::move(recorded)}}));
    }
    TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "step_end"}, {"number", n}}));
    if (reply->calls.empty()) {
      if (reply->finish_reason == "length") return Error(std::string(kTextOutputLimit));
      return {};
    }
  }
  return Error("本轮已达到 " + std::to_string(kMaxTurnSteps) + " 步上限。可以根据记录继续。");
}

}  // namespace tessarix::studio_agent
