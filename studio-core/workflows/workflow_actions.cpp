#include "studio-core/workflows/workflow_actions.h"

#include "studio-core/host/arguments.h"
#include "studio-core/workflows/workflow_store.h"
#include "studio-core/workflows/workflow_view.h"

namespace tessarix::studio {

Result<json::Value> import_workflow_action(Studio& studio, const json::Value& args) {
  TX_ASSIGN_OR_RETURN(std::string path, studio_arg_str(args, "path"));
  WorkflowImportOptions options;
  options.replace_model_pins = studio_flag(args, "replace_model_pins");
  TX_ASSIGN_OR_RETURN(Workflow workflow, import_workflow_file(studio, std::filesystem::path(path), options));
  return workflow_view(studio, std::move(workflow));
}

}  // namespace tessarix::studio
