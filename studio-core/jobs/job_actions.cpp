#include "studio-core/jobs/job_actions.h"

#include "studio-core/host/arguments.h"
#include "studio-core/jobs/enqueue.h"
#include "studio-core/jobs/job_inputs.h"
#include "studio-core/records/views.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {

Result<json::Value> act_queue_job(Studio& studio, const json::Value& args) {
  TX_ASSIGN_OR_RETURN(std::string id, studio_arg_str(args, "id"));
  TX_ASSIGN_OR_RETURN(RunInputs inputs, studio_inputs_arg(args));
  TX_ASSIGN_OR_RETURN(Job job, queue_job(studio, id, std::move(inputs)));
  studio.studio_in_use = true;
  return job_view_json(job);
}

Result<json::Value> act_cancel_job(Studio& studio, const json::Value& args) {
  TX_TRY(studio_arg_str(args, "id"));
  (void)studio;
  return action_not_available("cancel");
}

Result<json::Value> act_reconcile_job(Studio& studio, const json::Value& args) {
  TX_TRY(studio_arg_str(args, "id"));
  (void)studio;
  return action_not_available("reconcile");
}

Result<json::Value> act_asset(const StudioDesk&, Studio&, const json::Value& args) {
  TX_TRY(studio_arg_str(args, "id"));
  return action_not_available("asset");
}

Result<json::Value> act_open_asset(const StudioDesk&, Studio&, const json::Value& args) {
  TX_TRY(studio_arg_str(args, "id"));
  return action_not_available("open_asset");
}

Result<json::Value> act_export_asset(Studio&, const json::Value& args) {
  TX_TRY(studio_arg_str(args, "id"));
  return action_not_available("export_asset");
}

void allow_studio_media(const StudioDesk& desk, Studio& studio) {
  if (!desk.allow_asset_directory) return;
  auto roots = load_roots(studio.store());
  if (!roots.ok()) return;
  (void)desk.allow_asset_directory(roots->results);
  (void)desk.allow_asset_directory(jobs_root(studio.data_dir()));
}

json::Value local_api_status_value(LocalApiState& local_api) {
  LocalApiSettings s = local_api.settings();
  json::Value v = json::Value::object();
  v["enabled"] = s.enabled;
  v["port"] = s.port;
  v["running"] = local_api.running_port().has_value();
  return v;
}

Result<json::Value> act_snapshot_studio(const StudioDesk& desk, LocalApiState& local_api, Studio& studio,
                                        const SnapshotOptions& options) {
  allow_studio_media(desk, studio);
  TX_ASSIGN_OR_RETURN(json::Value snap, build_studio_snapshot(studio, options));
  snap["local_api"] = local_api_status_value(local_api);
  return snap;
}

}  // namespace tessarix::studio
