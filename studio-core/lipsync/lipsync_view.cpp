/*
 * Assembles the JSON shown for a lip-sync workflow from stored records, the settings and a copy of
 * the live download figures, and writes nothing back. The stored profile supplies the weights, and
 * link overrides are applied to it before the weights are put in order. A load that fails ends the
 * build with its error, so a caller gets a complete object or none.
 */
#include "studio-core/lipsync/lipsync_view.h"

#include "studio-core/lipsync/environment_status.h"
#include "studio-core/lipsync/trial_start.h"
#include "studio-core/lipsync/weights.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {

Result<json::Value> lipsync_workflow_view(Studio& studio, const Workflow& w, EnvironmentProbes probes) {
  TX_ASSIGN_OR_RETURN(std::optional<Profile> profile, get_lipsync_profile(studio.store(), w.id));
  if (!profile) return Error(kTextLipsyncNoManifest);
  TX_TRY(apply_weight_link_overrides(profile->models, w.revision));
  TX_ASSIGN_OR_RETURN(DownloadSettings settings, load_download_settings(studio.store()));
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  const auto bundle = workflow_bundle_dir(roots.models, w.id);
  const auto live = copy_weight_progress(studio);
  TX_ASSIGN_OR_RETURN(auto outcomes, weight_outcome_index(studio.store()));
  // The ordered list holds pointers into profile->models, so that vector must stay alive and
  // unchanged until the rows are built.
  const auto ordered = order_weights_by_source(profile->models, settings.preferred_source);
  std::uint64_t total = 0;
  for (const Weight& weight : profile->models) total += weight.size;
  json::Value environment;
  // Running the probes can block for seconds, so a caller that must answer at once passes another
  // value and gets the last known state.
  if (probes == EnvironmentProbes::run) {
    TX_ASSIGN_OR_RETURN(environment, lipsync_status(studio));
  } else {
    TX_ASSIGN_OR_RETURN(environment, lipsync_status_last_known(studio));
  }
  return json::Value{
      {"id", w.id},
      {"name", w.name},
      {"revision", w.revision},
      {"media", json::Value::array({"video"})},
      {"fields", json::Value::array()},
      {"nodes", 6},
      {"runnable", false},
      {"lipsync",
       {{"files", lipsync_file_rows(ordered, bundle, outcomes, live, settings.preferred_source)},
        {"total_bytes", total},
        {"node_packs", 6},
        {"can_trial", true},
        {"environment", std::move(environment)}}}};
}

}  // namespace tessarix::studio
