// Removing an imported workflow: its records, its folder and, on request,
// the library models no other workflow uses.
#pragma once

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

// The `uninstall_workflow` action with its arguments `id` and `remove_models`;
// replies {uninstalled, name, removed_models, skipped_shared_models}.
Result<json::Value> uninstall_workflow(Studio& studio, const json::Value& args);

}  // namespace tessarix::studio
