// The `studio` actions of the local language model: start its server, chat,
// stop or clear the chat and expand a video prompt.
#pragma once

#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::studio {

struct ActionCall;

Result<json::Value> act_chat(ActionCall& c);
Result<json::Value> act_stop_chat(ActionCall& c);
Result<json::Value> act_clear_chat(ActionCall& c);
Result<json::Value> act_expand_h3_prompt(ActionCall& c);
Result<json::Value> act_start_llama(ActionCall& c);

}  // namespace tessarix::studio
