/*
 * Maps action calls onto the engine operations. Each handler reads its arguments first and returns
 * at the first error, so no engine is touched when an argument is bad. Handlers that yield a
 * runtime share one JSON conversion; stopping and switching versions reply empty.
 */
#include "studio-core/engines/engine_actions.h"

#include "studio-core/engines/comfy_launch.h"
#include "studio-core/engines/runtime_select.h"
#include "studio-core/studio/actions.h"

namespace tessarix::studio {

// Goes through the same writer that stores runtime records, so the reply and the stored record
// have the same fields.
Result<json::Value> engine_info_json(const RuntimeSpec& spec) {
  TX_ASSIGN_OR_RETURN(std::string text, write_runtime_spec(spec));
  return json::parse(text);
}

Result<json::Value> act_start_comfy(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(json::Value stats, start_comfyui(c.studio, c.flag("cpu")));
  // Reached only after a successful start; a failed one has already returned.
  c.studio.studio_in_use = true;
  return stats;
}

Result<json::Value> act_stop_engine(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string kind, c.str("kind"));
  TX_TRY(stop_engine(c.studio, kind));
  return empty_reply();
}

Result<json::Value> act_use_version(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string kind, c.str("kind"));
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_TRY(use_runtime_version(c.studio, kind, id));
  return empty_reply();
}

Result<json::Value> act_runtime(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string kind, c.str("kind"));
  TX_ASSIGN_OR_RETURN(std::string path, c.path("path"));
  TX_ASSIGN_OR_RETURN(RuntimeSpec spec, set_engine_runtime(c.studio, kind, path));
  return engine_info_json(spec);
}

Result<json::Value> act_detect_comfy(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> found, detect_engines(c.studio));
  // Finding nothing is a valid answer, sent as null and not as an error.
  if (!found) return json::Value(nullptr);
  return engine_info_json(*found);
}

}  // namespace tessarix::studio
