/*
 * Decides whether a request body may go on to the engine, by parsing it and, for /v1/messages
 * alone, walking its members. llm_request_refusal is the way in: it settles parse errors first,
 * then hands the parsed tree to anthropic_request_problem, which looks at the members in a fixed
 * order. The helpers give back an empty Problem for a pass, and otherwise a text that starts with
 * the path of the member, so the first fault found ends the walk and is the one reported. No state
 * is kept between calls.
 */
#include "src/local_api/llm_request_check.h"

#include "core/json/members.h"
#include "core/json/reader.h"

namespace tessarix::local_api {
namespace {

using Problem = std::optional<std::string>;
using json::Value;

constexpr const char* kText = "须是文字";
constexpr const char* kObject = "须是对象";
constexpr const char* kList = "须是列表";

// A member set to null counts as not given.
const Value* given_member(const Value& object, std::string_view key) {
  const Value* v = json::member(object, key);
  return v && !v->is_null() ? v : nullptr;
}

Problem wrong(const std::string& where, std::string_view what) { return where + " " + std::string(what); }

// Absent, null and non-text members all give the same message: with where "tools[0]" and key
// "name" it is "tools[0].name 须是文字".
Problem need_text(const Value& object, std::string_view key, const std::string& where) {
  const Value* v = given_member(object, key);
  if (!v || !v->is_string()) return wrong(where + "." + std::string(key), kText);
  return std::nullopt;
}

// Optional members: absent or null passes, anything else must be of its kind.
Problem optional_kind(const Value& object, std::string_view key, bool (Value::*is)() const noexcept,
                      std::string_view what) {
  const Value* v = given_member(object, key);
  if (v && !((*v).*is)()) return wrong(std::string(key), what);
  return std::nullopt;
}

// Declared ahead because content_problem and block_problem call each other: a tool_result block
// may hold a block list of its own.
Problem block_problem(const Value& block, const std::string& where);

// A string, or a list of content blocks.
Problem content_problem(const Value& content, const std::string& where) {
  if (content.is_string()) return std::nullopt;
  if (!content.is_array()) return wrong(where, "须是文字或内容块列表");
  // The path grows by one step per level, as in "messages[0].content[0].content[0].source". An
  // empty list passes.
  for (std::size_t i = 0; i < content.size(); ++i)
    if (auto p = block_problem(content[i], where + "[" + std::to_string(i) + "]")) return p;
  return std::nullopt;
}

Problem block_problem(const Value& block, const std::string& where) {
  if (!block.is_object()) return wrong(where, kObject);
  if (auto p = need_text(block, "type", where)) return p;
  // need_text has just shown that "type" is text, which get_ref relies on.
  const std::string& type = block["type"].get_ref<const std::string&>();
  if (type == "text") return need_text(block, "text", where);
  if (type == "image" || type == "document") {
    // Only the kind of "source" is checked, so an empty object passes here.
    const Value* source = given_member(block, "source");
    if (!source || !source->is_object()) return wrong(where + ".source", kObject);
    return std::nullopt;
  }
  if (type == "tool_use") {
    if (auto p = need_text(block, "id", where)) return p;
    if (auto p = need_text(block, "name", where)) return p;
    // "input" may be absent or null, but a list such as [] is refused.
    const Value* input = given_member(block, "input");
    if (input && !input->is_object()) return wrong(where + ".input", kObject);
    return std::nullopt;
  }
  if (type == "tool_result") {
    if (auto p = need_text(block, "tool_use_id", where)) return p;
    // Nested no deeper than the parse allowed.
    if (const Value* content = given_member(block, "content")) return content_problem(*content, where + ".content");
  }
  // A block of a type not named above passes once its "type" is known to be text; a tool_result
  // without content ends here too.
  return std::nullopt;
}

Problem message_problem(const Value& message, const std::string& where) {
  if (!message.is_object()) return wrong(where, kObject);
  const Value* role = given_member(message, "role");
  // "system" is refused as a role; the system prompt has its own top-level member, checked below.
  if (!role || !role->is_string() || (*role != "user" && *role != "assistant"))
    return wrong(where + ".role", "须是 \"user\" 或 \"assistant\"");
  const Value* content = given_member(message, "content");
  if (!content) return wrong(where + ".content", "不能缺少");
  return content_problem(*content, where + ".content");
}

}  // namespace

std::optional<std::string> llm_request_refusal(std::string_view path, std::string_view body) {
  // The proxy passes the path with its query cut off, so "/v1/messages?beta=true" is checked as a
  // messages request too.
  const bool messages = path == "/v1/messages";
  auto doc = json::parse(body, json::Duplicates::keep_last);
  if (!doc.ok()) {
    // Depth is judged before the path matters, so too deep a body is refused for the OpenAI routes
    // as well.
    if (json::nested_too_deep(doc.error())) return json::too_deep_text() + "：" + doc.error().text();
    if (!messages) return std::nullopt;
    return "请求内容不是有效的 JSON：" + doc.error().text();
  }
  if (!messages) return std::nullopt;
  if (auto problem = anthropic_request_problem(*doc)) return "请求格式不符合 Messages API：" + *problem;
  return std::nullopt;
}

std::optional<std::string> anthropic_request_problem(const Value& body) {
  if (!body.is_object()) return "请求内容须是 JSON 对象";
  const Value* messages = given_member(body, "messages");
  if (!messages || !messages->is_array()) return wrong("messages", kList);
  for (std::size_t i = 0; i < messages->size(); ++i)
    if (auto p = message_problem((*messages)[i], "messages[" + std::to_string(i) + "]")) return p;

  // The system prompt takes the same shapes as a message's content, so a fault in it reads
  // "system[0].text 须是文字".
  if (const Value* system = given_member(body, "system"))
    if (auto p = content_problem(*system, "system")) return p;
  if (auto p = optional_kind(body, "model", &Value::is_string, kText)) return p;
  // The kind is what counts: the text "9" is refused though it spells a number.
  if (auto p = optional_kind(body, "max_tokens", &Value::is_number_unsigned, "须是不小于 0 的整数")) return p;
  if (auto p = optional_kind(body, "stream", &Value::is_boolean, "须是 true 或 false")) return p;
  for (const char* key : {"temperature", "top_p"})
    if (auto p = optional_kind(body, key, &Value::is_number, "须是数字")) return p;
  if (auto p = optional_kind(body, "top_k", &Value::is_number_unsigned, "须是不小于 0 的整数")) return p;
  if (auto p = optional_kind(body, "metadata", &Value::is_object, kObject)) return p;
  if (auto p = optional_kind(body, "tool_choice", &Value::is_object, kObject)) return p;
  // The line before has refused anything but an object, so need_text can look inside; {"name":"f"}
  // fails for want of "type".
  if (const Value* choice = given_member(body, "tool_choice"))
    if (auto p = need_text(*choice, "type", "tool_choice")) return p;

  if (const Value* stops = given_member(body, "stop_sequences")) {
    if (!stops->is_array()) return wrong("stop_sequences", kList);
    for (std::size_t i = 0; i < stops->size(); ++i)
      if (!(*stops)[i].is_string()) return wrong("stop_sequences[" + std::to_string(i) + "]", kText);
  }
  if (const Value* tools = given_member(body, "tools")) {
    if (!tools->is_array()) return wrong("tools", kList);
    for (std::size_t i = 0; i < tools->size(); ++i) {
      const Value& tool = (*tools)[i];
      std::string where = "tools[" + std::to_string(i) + "]";
      if (!tool.is_object()) return wrong(where, kObject);
      if (auto p = need_text(tool, "name", where)) return p;
      // A tool needs only its name; the schema may be left out, and its inside is not looked at.
      const Value* schema = given_member(tool, "input_schema");
      if (schema && !schema->is_object()) return wrong(where + ".input_schema", kObject);
    }
  }
  return std::nullopt;
}

}  // namespace tessarix::local_api
