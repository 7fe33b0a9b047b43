// The `studio` actions on the ComfyUI engine and its runtime: start, stop,
// switch version, set a runtime folder and detect one.
#pragma once

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

struct ActionCall;

// {id, root, program, version, managed}
Result<json::Value> engine_info_json(const RuntimeSpec& spec);

Result<json::Value> act_start_comfy(ActionCall& c);
Result<json::Value> act_stop_engine(ActionCall& c);
Result<json::Value> act_use_version(ActionCall& c);
Result<json::Value> act_runtime(ActionCall& c);
Result<json::Value> act_detect_comfy(ActionCall& c);

}  // namespace tessarix::studio
