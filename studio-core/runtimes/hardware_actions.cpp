/*
 * Answers two studio actions by passing the hardware probe's and the Tela preflight's results on
 * as JSON values.
 */
#include "studio-core/runtimes/hardware_actions.h"

#include "studio-core/runtimes/hardware.h"
#include "studio-core/studio/actions.h"

namespace tessarix::studio {

Result<json::Value> act_hardware(ActionCall& c) { return probe_hardware(c.studio); }

Result<json::Value> act_tela_preflight(ActionCall&) { return json::Value(tela_preflight_json(check_tela_gpu())); }

}  // namespace tessarix::studio
