// The `studio` actions on jobs and their results: queue, cancel, reconcile,
// asset, open_asset, export_asset and snapshot. Each reads its arguments in
// the table's order before it calls the operation.
#pragma once

#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/host/dispatch.h"
#include "studio-core/host/studio.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/jobs/snapshot.h"

namespace tessarix::studio {

Result<json::Value> act_queue_job(Studio& studio, const json::Value& args);
Result<json::Value> act_cancel_job(Studio& studio, const json::Value& args);
Result<json::Value> act_reconcile_job(Studio& studio, const json::Value& args);
Result<json::Value> act_asset(const StudioDesk& desk, Studio& studio, const json::Value& args);
Result<json::Value> act_open_asset(const StudioDesk& desk, Studio& studio, const json::Value& args);
Result<json::Value> act_export_asset(Studio& studio, const json::Value& args);

// The folders the window may load files from: the results root and the
// jobs' input folders, never the studio folder itself (its store and keys).
void allow_studio_media(const StudioDesk& desk, Studio& studio);
Result<json::Value> act_snapshot_studio(const StudioDesk& desk, LocalApiState& local_api, Studio& studio,
                                        const SnapshotOptions& options = {});

// {enabled, port, running} of the local API as the host knows it.

}  // namespace tessarix::studio
