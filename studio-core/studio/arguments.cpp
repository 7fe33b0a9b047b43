/*
 * Turns the JSON arguments of an action into typed values and builds JSON replies from records.
 * The readers go through studio_arg, which yields null for anything absent, so each one handles a
 * missing key and a wrong type in the same check. Run inputs get extra work on failure, to name
 * the wrong field in the owner's language.
 */
#include "studio-core/studio/arguments.h"

#include <map>

#include "core/fs/path_text.h"
#include "core/json/reader.h"

namespace tessarix::studio {

// Returns a reference into args, so args must outlive it. The shared null is static because it is
// returned by reference too.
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

Result<std::string> studio_arg_path(const json::Value& args, std::string_view key) {
  TX_ASSIGN_OR_RETURN(std::string path, studio_arg_str(args, key));
  TX_TRY(tessarix::fs::check_path_text(path));
  return path;
}

bool studio_flag(const json::Value& args, std::string_view key) {
  const json::Value& v = studio_arg(args, key);
  return v.is_boolean() && v.get<bool>();
}

namespace {

// What a field takes, in the owner's words, from the reader's own text.
std::string field_takes(std::string_view why) {
  // The first marker found inside the reader's message decides the text. A width of -1 gives a
  // message with "expected u32" and so the 0 to 4294967295 wording; a message with no marker gets
  // the general one below.
  static constexpr std::pair<std::string_view, std::string_view> kTakes[] = {
      {"expected u32", "须是 0 到 4294967295 之间的整数"},
      {"expected u64", "须是不小于 0 的整数"},
      {"expected usize", "须是不小于 0 的整数"},
      {"expected f64", "须是数字"},
      {"expected a string", "须是文字"},
      {"expected a sequence", "须是列表"},
      {"expected a map", "须是键值对象"},
      {"expected a boolean", "须是 true 或 false"},
      {"unknown variant", "不是可选的值"},
      {"duplicate field", "重复出现"},
  };
  for (const auto& [marker, text] : kTakes)
    if (why.find(marker) != std::string_view::npos) return std::string(text);
  return "格式不对";
}

// Names of the run parameters as the creator pages label them.
std::string run_input_label(const std::string& key) {
  static const std::map<std::string, std::string> kLabels = {
      {"prompt", "提示词"},       {"negative", "反向提示词"}, {"width", "宽"},        {"height", "高"},
      {"steps", "步数"},          {"seed", "种子"},           {"frames", "帧数"},     {"denoise", "重绘强度"},
      {"strength", "LoRA 强度"},  {"clip_strength", "CLIP 强度"}, {"overrides", "工作流参数"},
      {"image", "参考图"},        {"ref_images", "参考图片"}, {"shots", "分镜"},
  };
  auto it = kLabels.find(key);
  // A key without a label is shown as it is, as with audio_format.
  return it == kLabels.end() ? key : it->second;
}

}  // namespace

// The reader's errors are for developers; the owner is told which
// parameter is wrong and what it takes, found by reading each one alone.
Result<RunInputs> studio_inputs_arg(const json::Value& args) {
  const json::Value& inputs = studio_arg(args, "inputs");
  auto read = read_run_inputs(inputs);
  if (read.ok()) return read;
  if (!inputs.is_object()) return Error(kTextBadRunInputs);
  // Reads each field again as an object of its own and reports the first that fails. If every
  // field passes alone, the fault lies in no single one and the general text below is returned.
  for (const auto& [key, value] : inputs.items()) {
    auto alone = read_run_inputs(json::Value{{key, value}});
    if (!alone.ok())
      return Error("运行参数「" + run_input_label(key) + "」的值无效：" + field_takes(alone.error().text()));
  }
  return Error(kTextBadRunInputs);
}

Result<std::vector<std::string>> studio_list_arg(const json::Value& args, std::string_view key) {
  return json_string_list(studio_arg(args, key));
}

json::Value model_view_json(const Model& m) {
  return json::Value{{"id", m.id}, {"sha", m.sha}, {"name", m.name},
                     {"role", m.role}, {"extension", m.extension}, {"bytes", m.bytes}};
}

// Goes through the record writer and parses its text, so the reply has the fields that write_roots
// writes, and an error from either step is passed on.
Result<json::Value> roots_json(const Roots& roots) {
  TX_ASSIGN_OR_RETURN(std::string text, write_roots(roots));
  return json::parse(text);
}

json::Value queue_reply_json(const QueueReply& reply) {
  json::Value out = json::Value::object();
  out["queued"] = reply.queued;
  // The key is present even without an error, with null as its value.
  out["queue_error"] = reply.queue_error ? json::Value(*reply.queue_error) : json::Value(nullptr);
  return out;
}

}  // namespace tessarix::studio
