/*
 * Each action unpacks its arguments from the call, returning the error at once if one can't be
 * read, and passes them with the call's studio to a library function whose result becomes the
 * reply.
 */
#include "studio-core/model_library/model_actions.h"

#include "studio-core/model_library/model_cleanup.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/model_library/model_uninstall.h"
#include "studio-core/studio/actions.h"

namespace tessarix::studio {

Result<json::Value> act_import_model(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string path, c.path("path"));
  TX_ASSIGN_OR_RETURN(std::string role, c.str("role"));
  TX_ASSIGN_OR_RETURN(Model model, import_model(c.studio, path, role));
  return model_view_json(model);
}

Result<json::Value> act_delete_model(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  return uninstall_model(c.studio, id);
}

Result<json::Value> act_model_cleanup_preview(ActionCall& c) { return model_cleanup_preview(c.studio); }

// The ids are passed on as raw JSON; clean_model_backups turns them into strings and reports a
// wrong type.
Result<json::Value> act_clean_model_backups(ActionCall& c) {
  return clean_model_backups(c.studio, studio_arg(c.args, "ids"));
}

}  // namespace tessarix::studio
