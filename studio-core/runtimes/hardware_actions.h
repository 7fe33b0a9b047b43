// The `studio` actions that probe the machine: the hardware and whether
// Tela can run on its GPU.
#pragma once

#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::studio {

struct ActionCall;

Result<json::Value> act_hardware(ActionCall& c);
Result<json::Value> act_tela_preflight(ActionCall&);

}  // namespace tessarix::studio
