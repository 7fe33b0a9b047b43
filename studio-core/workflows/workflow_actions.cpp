/*
 * Connects dispatcher calls to the workflow store and the removal code. Importing and opening a
 * canvas read their arguments from the ActionCall and stop at the first error, while uninstalling
 * hands the raw arguments on.
 */
#include "studio-core/workflows/workflow_actions.h"

#include "studio-core/studio/actions.h"
#include "studio-core/workflows/workflow_removal.h"
#include "studio-core/workflows/workflow_store.h"
#include "studio-core/workflows/workflow_view.h"

namespace tessarix::studio {
namespace fs = std::filesystem;

Result<json::Value> act_import_workflow(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string path, c.path("path"));
  WorkflowImportOptions options;
  options.replace_model_pins = c.flag("replace_model_pins");
  TX_ASSIGN_OR_RETURN(Workflow workflow, import_workflow_file(c.studio, std::filesystem::path(path), options));
  // The view is built from the workflow as imported, without reading the record back from the
  // store.
  return workflow_view(c.studio, std::move(workflow));
}

Result<json::Value> act_uninstall_workflow(ActionCall& c) { return uninstall_workflow(c.studio, c.args); }

// Shows the folder that holds a canvas workflow's canvas file.
Result<json::Value> act_open_canvas(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_ASSIGN_OR_RETURN(fs::path canvas, read_workflow_canvas(c.studio.store(), id));
  TX_TRY(open_folder_of(c, canvas, "画布目录不可用"));
  return empty_reply();
}

}  // namespace tessarix::studio
