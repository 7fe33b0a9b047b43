// The `studio` actions on the background installs: start one (`prepare`),
// pause one.
#pragma once

#include <string>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

struct ActionCall;

// Asks the running install or download task with `key` to stop; an
// unknown key does nothing.
void active_task_request_cancel(Studio& studio, const std::string& key);

Result<json::Value> act_prepare(ActionCall& c);
Result<json::Value> act_pause(ActionCall& c);

}  // namespace tessarix::studio
