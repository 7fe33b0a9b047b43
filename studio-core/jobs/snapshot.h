// The studio snapshot the front end polls: roots, theme, the three engines,
// the Tela preflight, models with their users, the catalogue, workflows,
// jobs, downloads, download settings and the chat. Reads only; every object
// prints its keys in ascending order.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/runtimes/hardware.h"

namespace tessarix::studio {

// How the snapshot shows a stored workflow (the catalogue's view by default).
using WorkflowViewFn = std::function<Result<json::Value>(Studio&, const Workflow&)>;

struct SnapshotOptions {
  WorkflowViewFn workflow_view;                  // workflow_view when unset
  std::function<TelaPreflight()> preflight;      // check_tela_gpu when unset
  // The `jobs_revision` the caller already holds: while the list is still
  // that one, `jobs` is left out of the reply; after a change of an earlier
  // list of this studio, `jobs_changed` holds the jobs written since and
  // `jobs_order` the ids of all, in list order.
  std::optional<std::uint64_t> known_jobs_revision;
};

// How long the snapshot shows what a search found of an engine no record
// names before it searches again: a runtime installed or chosen here is
// recorded and shows at once; one the owner puts there by hand, within this.
std::chrono::milliseconds& runtime_lookup_reuse();

// {installed, running, starting, versions}; never waits for the slot.
Result<json::Value> engine_state(Studio& studio, std::string_view engine);

// A workflow, model or data-roots record that cannot be read is left out
// (roots: null) and listed under `record_errors` as {kind, id, title, error},
// the title being what the page calls it ("无法读取的工作流").
// A job record that cannot be read does not blank the snapshot: it is left
// out of `jobs` and listed under `job_errors` as {id, error}. `jobs` comes
// as written text (json::raw_json), assembled from each job's text as last
// rendered while its stored row is unchanged: read it through json::write.
// `jobs_revision` names the list; see SnapshotOptions::known_jobs_revision.
// A listed output archived by its place and name under `outputs_folder`
// leaves out its `path`: it is `<outputs_folder>/<job id>/<place>-<name>`.
Result<json::Value> build_studio_snapshot(Studio& studio, const SnapshotOptions& options = {});

// The same snapshot with the members of `extra` added, as the text of the
// page's reply (json::raw_json): the job list is written into it straight
// from the kept rows, so the list is held once by the rows and once by the
// reply, with no value between them.
Result<json::Value> studio_snapshot_reply(Studio& studio, const SnapshotOptions& options, json::Value extra);

}  // namespace tessarix::studio
