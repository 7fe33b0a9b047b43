// What ComfyUI's websocket messages tell about one prompt: the progress
// record they reduce to, and whether the prompt has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace tessarix::comfy_ws {

inline constexpr std::string_view kStagePreparing = "推理管线准备中";
inline constexpr std::string_view kStageNode = "节点计算中";
inline constexpr std::string_view kStageSampling = "采样推理中";
inline constexpr std::string_view kStageRunning = "推理执行中";

struct AgentProgress {
  std::string node;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string stage;
  std::uint64_t completed_nodes = 0;
  std::uint64_t total_nodes = 0;

  bool operator==(const AgentProgress&) const = default;
};

// `node`, `current`, `total` always; `stage` when set; the node counters
// when not 0. In the given JSON type: in this order as an ordered one, keys
// ascending as a plain one.
template <class Json>
Json progress_json(const AgentProgress& p) {
  Json out = Json::object();
  out["node"] = p.node;
  out["current"] = p.current;
  out["total"] = p.total;
  if (!p.stage.empty()) out["stage"] = p.stage;
  if (p.completed_nodes != 0) out["completed_nodes"] = p.completed_nodes;
  if (p.total_nodes != 0) out["total_nodes"] = p.total_nodes;
  return out;
}
json::OrderedValue to_json(const AgentProgress& progress);
// null for no progress.
json::OrderedValue to_json(const std::optional<AgentProgress>& progress);

// What one message meant for the tracked prompt.
enum class PromptNews {
  none,      // not about it, or nothing it changes
  progress,  // the record changed
  // An execution_success, _error or _interrupted: ComfyUI files the
  // prompt's history entry right after sending it.
  ending,
  // "executing" with a null node: sent once the entry is in the history.
  ended,
};

// What a follower knows of the prompt beyond its messages: the nodes it will
// run, so the node count is the whole run's from the start instead of the
// nodes ComfyUI has reported so far.
struct PromptPlan {
  std::set<std::string, std::less<>> nodes;   // the graph's nodes that lead to an output
  std::set<std::string, std::less<>> cached;  // as ComfyUI's execution_cached listed them
};

// The nodes of an API-form graph that lead to an output: the output nodes
// (`is_output` tells them by class) and every node they read from.
std::set<std::string, std::less<>> nodes_leading_to_output(
    const json::Value& graph, const std::function<bool(std::string_view class_type)>& is_output);

// Folds one websocket text message into the record. Messages for other
// prompts, unknown types and malformed text leave it unchanged. With a plan
// the node counters count the planned nodes less the cached ones.
PromptNews parse_comfy_ws_message(std::string_view text, std::string_view prompt_id,
                                  std::optional<AgentProgress>& record, PromptPlan* plan = nullptr);

}  // namespace tessarix::comfy_ws
