#include "core/comfy_ws/progress.h"

namespace tessarix::comfy_ws {

using json = nlohmann::json;

nlohmann::ordered_json to_json(const AgentProgress& p) { return progress_json<nlohmann::ordered_json>(p); }

nlohmann::ordered_json to_json(const std::optional<AgentProgress>& p) {
  return p ? to_json(*p) : nlohmann::ordered_json(nullptr);
}

namespace {

bool valid_node(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == ':')) return false;
  }
  return true;
}

// A non-negative JSON integer (no fraction, no exponent, no sign).
std::optional<std::uint64_t> whole(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

PromptNews replace(std::optional<AgentProgress>& record, std::optional<AgentProgress> next) {
  if (record == next) return PromptNews::none;
  record = std::move(next);
  return PromptNews::progress;
}

}  // namespace

PromptNews parse_comfy_ws_message(std::string_view text, std::string_view prompt_id,
                                  std::optional<AgentProgress>& record) {
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return PromptNews::none;
  const json* data = member(msg, "data");
  if (data == nullptr || !data->is_object()) return PromptNews::none;
  const json* pid = member(*data, "prompt_id");
  if (pid == nullptr || !pid->is_string() || pid->get_ref<const std::string&>() != prompt_id)
    return PromptNews::none;
  const json* type = member(msg, "type");
  if (type == nullptr || !type->is_string()) return PromptNews::none;
  const std::string& t = type->get_ref<const std::string&>();
  const json* node = member(*data, "node");
  bool node_ok = node != nullptr && valid_node(*node);
  std::uint64_t prev_completed = record ? record->completed_nodes : 0;
  std::uint64_t prev_total_nodes = record ? record->total_nodes : 0;

  if (t == "progress") {
    auto value = whole(member(*data, "value"));
    auto max = whole(member(*data, "max"));
    if (!value || !max || !node_ok || *max == 0 || *value > *max) return PromptNews::none;
    return replace(record, AgentProgress{node->get<std::string>(), *value, *max, std::string(kStageSampling),
                                         prev_completed, prev_total_nodes});
  }
  if (t == "executing") {
    if (!node_ok) {
      record.reset();
      return node != nullptr && node->is_null() ? PromptNews::ended : PromptNews::progress;
    }
    AgentProgress next;
    next.node = node->get<std::string>();
    if (record && record->node == next.node && record->total != 0) {
      next.stage = kStageSampling;
      next.current = record->current;
      next.total = record->total;
    } else {
      next.stage = kStageNode;
    }
    next.completed_nodes = prev_completed;
    next.total_nodes = prev_total_nodes;
    return replace(record, std::move(next));
  }
  if (t == "progress_state") {
    const json* nodes = member(*data, "nodes");
    if (nodes == nullptr || !nodes->is_object()) return PromptNews::none;
    // nlohmann keeps object keys in ascending byte order.
    AgentProgress next;
    std::uint64_t finished = 0;
    for (auto it = nodes->begin(); it != nodes->end(); ++it) {
      const json* state = member(*it, "state");
      if (state == nullptr || !state->is_string()) continue;
      if (*state == "running") {
        next.node = it.key();
        next.current = whole(member(*it, "value")).value_or(0);
        next.total = whole(member(*it, "max")).value_or(0);
      } else if (*state == "finished") {
        ++finished;
      }
    }
    next.completed_nodes = finished;
    next.total_nodes = nodes->size();
    next.stage = next.total != 0 ? kStageSampling : !next.node.empty() ? kStageNode : kStageRunning;
    return replace(record, std::move(next));
  }
  if (t == "execution_start") {
    return replace(record, AgentProgress{"", 0, 0, std::string(kStagePreparing), 0, 0});
  }
  if (t == "execution_success" || t == "execution_error" || t == "execution_interrupted") {
    record.reset();
    return PromptNews::ending;
  }
  return PromptNews::none;
}

}  // namespace tessarix::comfy_ws
