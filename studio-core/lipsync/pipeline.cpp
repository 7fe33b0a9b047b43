#include "studio-core/lipsync/pipeline.h"

#include "studio-core/install/studio_tasks.h"
#include "studio-core/lipsync/environment_install.h"
#include "studio-core/lipsync/lipsync_view.h"
#include "studio-core/workflows/workflow_view.h"

namespace tessarix::studio {

void register_lipsync_pipeline() {
  set_lipsync_view_builder(lipsync_workflow_view);
  set_lipsync_environment_installer(run_lipsync_environment_item);
}

}  // namespace tessarix::studio
