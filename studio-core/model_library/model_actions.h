// The `studio` actions on the model library: import and delete a model,
// preview and clean the copies that moves of the models root left behind.
#pragma once

#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::studio {

struct ActionCall;

Result<json::Value> act_import_model(ActionCall& c);
Result<json::Value> act_delete_model(ActionCall& c);
Result<json::Value> act_model_cleanup_preview(ActionCall& c);
Result<json::Value> act_clean_model_backups(ActionCall& c);

}  // namespace tessarix::studio
