// The studio actions of the workflow catalogue, called by the dispatcher.
#pragma once

#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/host/studio.h"

namespace tessarix::studio {

// import_workflow: `path` (required), `replace_model_pins` (flag: a bundle
// may replace model digests other workflows rely on). Replies with the
// stored workflow's view.
Result<json::Value> import_workflow_action(Studio& studio, const json::Value& args);

}  // namespace tessarix::studio
