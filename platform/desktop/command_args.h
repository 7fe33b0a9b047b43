// The page's command arguments as typed values, and the one text a page
// reads when they are refused: the owner's words first, then what was
// wrong. A wrong type is refused, never thrown on the window's thread.
//
//   auto dialog = read_file_dialog_args(call.args, call.command);
//   if (!dialog.ok()) return call.reply->reject(dialog.error().text());
//   // 命令参数无效：invalid args `directory` for command `plugin:dialog|open`: invalid type: string, expected a boolean
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::platform::desktop {

inline constexpr std::string_view kInvalidArgsText = "命令参数无效：";

// `detail` may be empty.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail = {});

// "string", "boolean", "negative integer", "sequence", "map"…: how a
// refusal names the type it got.
const char* json_type_name(const json::Value& v);

// The member `key` of an object of arguments; a missing or null one (or
// arguments that are no object) reads as the default.
Result<std::string> optional_text_arg(const json::Value& args, const char* key, std::string_view command);
Result<bool> optional_bool_arg(const json::Value& args, const char* key, std::string_view command);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogArgs {
  std::string title;
  std::string default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

// plugin:dialog|open and |save: {title, defaultPath, directory, multiple,
// filters: [{name, extensions: [text]}]}, every member optional.
Result<FileDialogArgs> read_file_dialog_args(const json::Value& args, std::string_view command);

}  // namespace tessarix::platform::desktop
