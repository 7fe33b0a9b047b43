#include "src/studio_agent/turn.h"

#include "src/studio_agent/compaction.h"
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

json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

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
  const std::vector<const ToolRow*> tools =
      turn_tool_list(permission, turn.plugins, mcp_server_named, turn.follow_up.has_value());
  std::vector<json::Value> definitions;
  json::Value scope = json::Value::array();
  for (const ToolRow* row : tools) {
    definitions.push_back(tool_definition_json(row->spec));
    scope.push_back(std::string(row->spec.name));
  }
  json::Value memo = json::Value::object();

  for (int n = 1; n <= kMaxTurnSteps; ++n) {
    if (turn.cancel().cancelled()) return cancelled_error();
    if (!turn.use_remote) {
      auto local = studio::local_chat_endpoint(*turn.studio);
      if (!local || local->base != turn.endpoint.base_url) return Error(std::string(kTextLocalModelChanged));
    }
    TX_ASSIGN_OR_RETURN(std::vector<json::Value> messages,
                        compact_history_to_fit(build_history_messages(turn.events()), turn.turn, turn.context));
    std::optional<std::string> summary;
    if (!messages.empty() && messages.front().value("role", "") == "system") {
      const auto& content = messages.front()["content"];
      summary = content.is_string() ? content.get<std::string>() : std::string();
      messages.erase(messages.begin());
    }
    const std::string system = step_system_prompt(turn, summary);
    messages.insert(messages.begin(), json::Value{{"role", "system"}, {"content", system}});
    TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "step"},
                                                  {"number", n},
                                                  {"model", turn.endpoint.model},
                                                  {"system", system},
                                                  {"tool_scope", scope}}));

    StepState step;
    auto reply = stream_chat_step(turn.endpoint, std::move(messages), definitions,
                                  [&](const StreamEvent& e) { forward_stream_event(turn, step, e); }, turn.cancel());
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
                                                  {"finish_reason", opt_text(reply->finish_reason)},
                                                  {"model_usage", serialize_step_usage(reply->usage)}}));
    for (const ToolCall& call : reply->calls) {
      if (turn.cancel().cancelled()) return cancelled_error();
      TX_TRY(turn_push_event(turn.turn, json::Value{{"type", "tool_call"}, {"call_id", call.id}, {"name", call.name}}));
      auto result = execute_tool(tools, turn, call, memo, permission);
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
