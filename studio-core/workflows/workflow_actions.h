// The studio actions of the workflow catalogue, called by the dispatcher.
#pragma once

#include "core/json/json.h"
#include "core/result.h"

namespace tessarix::studio {

struct ActionCall;

// import_workflow: `path` (required), `replace_model_pins` (flag: a bundle
// may replace model digests other workflows rely on). Replies with the
// stored workflow's view.
Result<json::Value> act_import_workflow(ActionCall& c);
// uninstall_workflow: `id`, `remove_models`.
Result<json::Value> act_uninstall_workflow(ActionCall& c);
// Shows the folder that holds a canvas workflow's canvas file.
Result<json::Value> act_open_canvas(ActionCall& c);

}  // namespace tessarix::studio
