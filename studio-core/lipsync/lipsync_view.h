// The lip-sync shape of the workflow view: the weight rows with their
// stored outcomes and live progress, the manifest's total and the
// environment's state. It changes no record.
#pragma once

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"
#include "studio-core/workflows/workflow_view.h"

namespace tessarix::studio {

Result<json::Value> lipsync_workflow_view(Studio& studio, const Workflow& workflow, EnvironmentProbes probes);

}  // namespace tessarix::studio
