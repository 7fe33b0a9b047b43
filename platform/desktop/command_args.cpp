/*
 * Turns the JSON arguments of a page command into typed values, or into an Error whose text names
 * the argument, the command and the type that arrived. Lookups go through member(), which folds
 * null into absent, so the code after it has either a value to check or a default to keep.
 * read_file_dialog_args chains the readers and stops at the first refusal, so a page with several
 * wrong arguments hears of one at a time.
 */
#include "platform/desktop/command_args.h"

#include "core/json/members.h"

namespace tessarix::platform::desktop {
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  std::string out(kInvalidArgsText);
  out += "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`";
  if (!detail.empty()) out += ": " + std::string(detail);
  return out;
}

const char* json_type_name(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "boolean";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::array: return "sequence";
    case json::Value::value_t::object: return "map";
    case json::Value::value_t::number_float: return "floating point";
    // A number stored as signed may still be zero or more, so the sign is tested: -1 reads
    // "negative integer", 1 reads "integer".
    case json::Value::value_t::number_integer: return v.get<std::int64_t>() < 0 ? "negative integer" : "integer";
    case json::Value::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

namespace {

Error wrong_type(const char* key, std::string_view command, const json::Value& v, const char* expected) {
  return Error(invalid_args_text(key, command, std::string("invalid type: ") + json_type_name(v) + ", expected " + expected));
}

// A member sent as null counts as not sent.
const json::Value* member(const json::Value& args, const char* key) {
  const json::Value* v = json::member(args, key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

Result<std::string> optional_text_arg(const json::Value& args, const char* key, std::string_view command) {
  const json::Value* v = member(args, key);
  if (!v) return std::string();
  // The type is checked before get, so that a mismatch ends as an Error and not as an exception.
  if (!v->is_string()) return wrong_type(key, command, *v, "a string");
  return v->get<std::string>();
}

Result<bool> optional_bool_arg(const json::Value& args, const char* key, std::string_view command) {
  const json::Value* v = member(args, key);
  if (!v) return false;
  if (!v->is_boolean()) return wrong_type(key, command, *v, "a boolean");
  return v->get<bool>();
}

Result<FileDialogArgs> read_file_dialog_args(const json::Value& args, std::string_view command) {
  FileDialogArgs out;
  TX_ASSIGN_OR_RETURN(out.title, optional_text_arg(args, "title", command));
  TX_ASSIGN_OR_RETURN(out.default_path, optional_text_arg(args, "defaultPath", command));
  TX_ASSIGN_OR_RETURN(out.directory, optional_bool_arg(args, "directory", command));
  TX_ASSIGN_OR_RETURN(out.multiple, optional_bool_arg(args, "multiple", command));
  const json::Value* filters = member(args, "filters");
  if (!filters) return out;
  if (!filters->is_array()) return wrong_type("filters", command, *filters, "a sequence");
  for (const auto& f : *filters) {
    if (!f.is_object()) return wrong_type("filters", command, f, "struct DialogFilter");
    FileFilter filter;
    // The name is looked up in the filter itself, so a refusal says `name` alone, with no index to
    // tell which filter it was.
    TX_ASSIGN_OR_RETURN(filter.name, optional_text_arg(f, "name", command));
    // A filter without extensions is kept, with an empty list.
    if (const json::Value* ext = member(f, "extensions")) {
      if (!ext->is_array()) return wrong_type("extensions", command, *ext, "a sequence");
      for (const auto& e : *ext) {
        if (!e.is_string()) return wrong_type("extensions", command, e, "a string");
        filter.extensions.push_back(e.get<std::string>());
      }
    }
    out.filters.push_back(std::move(filter));
  }
  return out;
}

}  // namespace tessarix::platform::desktop
