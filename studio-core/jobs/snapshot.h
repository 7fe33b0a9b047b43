// The studio snapshot the front end polls: roots, theme, the three engines,
// the Tela preflight, models with their users, the catalogue, workflows,
// jobs, downloads, download settings and the chat. Reads only; every object
// prints its keys in ascending order.
#pragma once

#include <functional>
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
};

// {installed, running, starting, versions}; never waits for the slot.
Result<json::Value> engine_state(Studio& studio, std::string_view engine);

// A job record that cannot be read does not blank the snapshot: it is left
// out of `jobs` and listed under `job_errors` as {id, error}. `jobs` comes
// as written text (json::raw_json), assembled from each job's text as last
// rendered while its stored row is unchanged: read it through json::write.
Result<json::Value> build_studio_snapshot(Studio& studio, const SnapshotOptions& options = {});

}  // namespace tessarix::studio
