// The requests the studio makes of its ComfyUI, on the engine's base address
// through the studio's shared client. A reply status from 400 to 599, a
// transport failure and a body that is not JSON are errors unless a call
// says otherwise.
#pragma once

#include <string>
#include <string_view>

#include "core/http/client.h"
#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

// The reply's body, or the error the status rule above gives.
Result<std::string> read_comfy_body(const Result<http::Response>& reply);
// The reply's JSON body, or the error the status rule above gives.
Result<json::Value> read_comfy_json(const Result<http::Response>& reply);

Result<json::Value> comfy_get_json(Studio& studio, std::string_view base, std::string_view path);
// A JSON POST whose reply is taken as it comes: /interrupt and /queue
// answer with an empty body.
Result<http::Response> comfy_post_raw(Studio& studio, std::string_view base, std::string_view path,
                                      const json::Value& body);
// POST /prompt with {client_id, prompt, prompt_id}; the raw reply, since a
// 400 carries the reason the graph was refused.
Result<http::Response> comfy_post_prompt(Studio& studio, std::string_view base,
                                         const std::string& client_id, const json::Value& graph,
                                         const std::string& prompt_id);
// "/view?filename=…&subfolder=studio&type=output".
std::string comfy_view_path(std::string_view file_name);

}  // namespace tessarix::studio
