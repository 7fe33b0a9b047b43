/*
 * Answers the window's requests about jobs and their results, turning JSON arguments into calls on
 * the job operations and their outcomes into JSON replies. Each action reads its arguments first
 * and returns the first error it meets, so a bad argument stops it before anything is changed.
 * Actions on a result resolve the asset id to a stored file, so the source path comes from the
 * studio and not from the page. What the desktop has to do goes through optional callbacks in
 * `desk`, tested before they are called.
 */
#include "studio-core/jobs/job_actions.h"

#include "studio-core/studio/arguments.h"
#include "studio-core/jobs/enqueue.h"
#include "studio-core/jobs/job_control.h"
#include "studio-core/jobs/job_runner.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/jobs/result_files.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/jobs/job_inputs.h"
#include "studio-core/records/views.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {
namespace fs = std::filesystem;

Result<json::Value> act_queue_job(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_ASSIGN_OR_RETURN(RunInputs inputs, studio_inputs_arg(c.args));
  TX_ASSIGN_OR_RETURN(Job job, queue_job(c.studio, id, std::move(inputs)));
  // Storing the job starts nothing by itself. The switch is set before the wake, so the runner
  // does not wake to find it still off.
  c.studio.studio_in_use = true;
  wake_job_runner();
  return job_view_json(job);
}

Result<json::Value> act_job_detail(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_ASSIGN_OR_RETURN(Job job, load_job(c.studio, id));
  return job_view_json(job);
}

Result<json::Value> act_cancel_job(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_TRY(cancel_job(c.studio, id));
  return empty_reply();
}

Result<json::Value> act_reconcile_job(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_TRY(reconcile_jobs(c.studio, id));
  return empty_reply();
}

Result<json::Value> act_asset(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_ASSIGN_OR_RETURN(Asset asset, resolve_job_asset(c.studio, id));
  if (!c.desk.allow_asset_file) return action_not_available("asset");
  // The window has to be allowed to load this file before the reply hands it the asset.
  TX_TRY(c.desk.allow_asset_file(asset.path));
  return asset_view_json(asset);
}

Result<json::Value> act_open_asset(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  bool folder = c.flag("folder");
  TX_ASSIGN_OR_RETURN(Asset asset, resolve_job_asset(c.studio, id));
  fs::path target = asset.path;
  if (folder) {
    // A root is its own parent, so it has no containing folder to show. Without a reveal callback,
    // the containing folder is opened instead.
    if (!target.has_parent_path() || target.parent_path() == target) return Error("作品路径无效");
    if (c.desk.reveal_in_explorer) {
      TX_TRY(c.desk.reveal_in_explorer(target));
      return empty_reply();
    }
    target = target.parent_path();
  }
  if (!c.desk.open_in_explorer) return action_not_available("open_asset");
  TX_TRY(c.desk.open_in_explorer(target));
  return empty_reply();
}

Result<json::Value> act_export_asset(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_ASSIGN_OR_RETURN(Asset asset, resolve_job_asset(c.studio, id));
  TX_ASSIGN_OR_RETURN(std::string path, c.path("path"));
  // Byte for byte: "png" and "PNG" differ.
  if (fs::path(path).extension().string() != asset.path.extension().string())
    return Error("导出时请保留作品文件扩展名");
  // The save dialog asked before replacing an existing file.
  TX_TRY(copy_file_replacing(c.studio.store(), asset.path, path, asset.sha));
  return empty_reply();
}

// Best effort: a missing callback, unreadable roots or a refused folder is passed over, so the
// snapshot that follows is still sent.
void allow_studio_media(const StudioDesk& desk, Studio& studio) {
  if (!desk.allow_asset_directory) return;
  auto roots = load_roots(studio.store());
  if (!roots.ok()) return;
  (void)desk.allow_asset_directory(roots->results);
  (void)desk.allow_asset_directory(jobs_root(studio.data_dir()));
}

Result<json::Value> act_snapshot_studio(const StudioDesk& desk, LocalApiState& local_api, Studio& studio,
                                        const SnapshotOptions& options) {
  allow_studio_media(desk, studio);
  return studio_snapshot_reply(studio, options, json::Value{{"local_api", get_local_api_status(local_api, studio)}});
}

// A page that names the job list it holds gets the rest of the snapshot
// without it while that list is still current.
Result<json::Value> act_snapshot(ActionCall& c) {
  SnapshotOptions options;
  const json::Value& known = studio_arg(c.args, "jobs_revision");
  // Anything but an unsigned number, such as -1 or "7", leaves the option unset, and the snapshot
  // is built as for a page that holds no list.
  if (known.is_number_unsigned()) options.known_jobs_revision = known.get<std::uint64_t>();
  return act_snapshot_studio(c.desk, c.local_api, c.studio, options);
}

}  // namespace tessarix::studio
