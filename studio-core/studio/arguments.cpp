#include "studio-core/studio/arguments.h"

#include "core/json/reader.h"

namespace tessarix::studio {

const json::Value& studio_arg(const json::Value& args, std::string_view key) {
  static const json::Value kNull;
  if (!args.is_object()) return kNull;
  auto it = args.find(key);
  return it == args.end() ? kNull : *it;
}

Result<std::string> studio_arg_str(const json::Value& args, std::string_view key) {
  const json::Value& v = studio_arg(args, key);
  if (!v.is_string() || v.get_ref<const std::string&>().empty())
    return Error("缺少参数 " + std::string(key));
  return v.get<std::string>();
}

bool studio_flag(const json::Value& args, std::string_view key) {
  const json::Value& v = studio_arg(args, key);
  return v.is_boolean() && v.get<bool>();
}

std::optional<std::string> studio_opt_str(const json::Value& args, std::string_view key) {
  const json::Value& v = studio_arg(args, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

Result<RunInputs> studio_inputs_arg(const json::Value& args) { return read_run_inputs(studio_arg(args, "inputs")); }

Result<std::vector<std::string>> studio_list_arg(const json::Value& args, std::string_view key) {
  return json_string_list(studio_arg(args, key));
}

json::Value model_view_json(const Model& m) {
  return json::Value{{"id", m.id}, {"sha", m.sha}, {"name", m.name},
                     {"role", m.role}, {"extension", m.extension}, {"bytes", m.bytes}};
}

Result<json::Value> roots_json(const Roots& roots) {
  TX_ASSIGN_OR_RETURN(std::string text, write_roots(roots));
  return json::parse(text);
}

json::Value queue_reply_json(const QueueReply& reply) {
  json::Value out = json::Value::object();
  out["queued"] = reply.queued;
  out["queue_error"] = reply.queue_error ? json::Value(*reply.queue_error) : json::Value(nullptr);
  return out;
}

}  // namespace tessarix::studio
