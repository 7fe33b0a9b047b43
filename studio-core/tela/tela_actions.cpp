/*
 * Runs the start of the Tela engine for an action call and answers with the stats of the engine
 * that now serves.
 */
#include "studio-core/tela/tela_actions.h"

#include <optional>
#include <string>

#include "studio-core/studio/actions.h"
#include "studio-core/tela/tela_engine.h"

namespace tessarix::studio {

Result<json::Value> act_start_tela(ActionCall& c) {
  // Anything but a string counts as no choice, which leaves the pick to the engine code.
  const json::Value& checkpoint = studio_arg(c.args, "checkpoint");
  TX_ASSIGN_OR_RETURN(json::Value info,
                      start_tela_service(c.studio, checkpoint.is_string()
                                                       ? std::optional<std::string>(checkpoint.get<std::string>())
                                                       : std::nullopt));
  // A failed start has already returned above, so it leaves the flag untouched.
  c.studio.studio_in_use = true;
  return info;
}

}  // namespace tessarix::studio
