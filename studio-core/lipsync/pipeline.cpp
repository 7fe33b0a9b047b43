/*
 * Registers the lip-sync view builder, environment installer and job runner with the layers that
 * call them through hooks.
 */
#include "studio-core/lipsync/pipeline.h"

#include "studio-core/install/studio_tasks.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/lipsync/environment_install.h"
#include "studio-core/lipsync/lipsync_view.h"
#include "studio-core/lipsync/trial_run.h"
#include "studio-core/workflows/workflow_view.h"

namespace tessarix::studio {

void register_lipsync_pipeline() {
  set_lipsync_view_builder(lipsync_workflow_view);
  set_lipsync_environment_installer(run_lipsync_environment_item);
  set_lipsync_job_runner([](Studio& studio, const Job& job) -> Result<LipsyncOutcome> {
    TX_ASSIGN_OR_RETURN(TrialOutcome outcome, run_lipsync_job(studio, job));
    // An outcome that holds an Asset means the trial finished; whatever else it holds is reported
    // as files_missing, without an asset.
    if (Asset* asset = std::get_if<Asset>(&outcome))
      return LipsyncOutcome{LipsyncOutcome::Kind::finished, std::move(*asset)};
    return LipsyncOutcome{LipsyncOutcome::Kind::files_missing, std::nullopt};
  });
}

}  // namespace tessarix::studio
