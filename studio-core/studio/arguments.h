// The readers of studio action arguments and the reply views of the
// studio's records. Every view is a json::Value, so its object keys come
// out in ascending byte order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/records/views.h"  // job_view_json, asset_view_json

namespace tessarix::studio {

// The string under `key`; "缺少参数 <key>" when the arguments are not an
// object, the key is absent, not a string, or the empty string.
Result<std::string> studio_arg_str(const json::Value& args, std::string_view key);
// The same for a file or folder path: a control character in it fails
// (check_path_text), as the name would not be the one the owner chose.
Result<std::string> studio_arg_path(const json::Value& args, std::string_view key);
// The value under `key`, null when absent or when the arguments are not an object.
const json::Value& studio_arg(const json::Value& args, std::string_view key);
// True only for a JSON `true`.
bool studio_flag(const json::Value& args, std::string_view key);
inline constexpr const char* kTextBadRunInputs = "运行参数无效";
// `inputs` read as run inputs; a field the reader refuses is named, with
// what it takes ("生成参数 width 无效：须是 0 到 4294967295 之间的整数").
Result<RunInputs> studio_inputs_arg(const json::Value& args);
// A list of strings under `key`; absent fails with the reader's type error.
Result<std::vector<std::string>> studio_list_arg(const json::Value& args, std::string_view key);

json::Value model_view_json(const Model& model);
Result<json::Value> roots_json(const Roots& roots);

// The result of saving a workflow download link and queueing its download.
struct QueueReply {
  bool queued = false;
  std::optional<std::string> queue_error;
};
json::Value queue_reply_json(const QueueReply& reply);

}  // namespace tessarix::studio
