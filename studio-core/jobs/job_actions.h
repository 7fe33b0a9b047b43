// The `studio` actions on jobs and their results: queue, job (one whole
// job, for its detail), cancel, reconcile, asset, open_asset, export_asset
// and snapshot. Each reads its arguments in
// the table's order before it calls the operation.
#pragma once

#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/studio/actions.h"
#include "studio-core/jobs/snapshot.h"

namespace tessarix::studio {

Result<json::Value> act_queue_job(ActionCall& c);
Result<json::Value> act_job_detail(ActionCall& c);
Result<json::Value> act_cancel_job(ActionCall& c);
Result<json::Value> act_reconcile_job(ActionCall& c);
Result<json::Value> act_asset(ActionCall& c);
Result<json::Value> act_open_asset(ActionCall& c);
Result<json::Value> act_export_asset(ActionCall& c);

// The folders the window may load files from: the results root and the
// jobs' input folders, never the studio folder itself (its store and keys).
void allow_studio_media(const StudioDesk& desk, Studio& studio);
Result<json::Value> act_snapshot_studio(const StudioDesk& desk, LocalApiState& local_api, Studio& studio,
                                        const SnapshotOptions& options = {});
Result<json::Value> act_snapshot(ActionCall& c);

}  // namespace tessarix::studio
