// The `studio` action that starts the Tela engine.
#pragma once

#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::studio {

struct ActionCall;

// Engines and runtimes.
Result<json::Value> act_start_tela(ActionCall& c);

}  // namespace tessarix::studio
