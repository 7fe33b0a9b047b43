// Asks the Comfy Registry (through ComfyUI-Manager's node map where the
// workflow records no pack id) which packs provide the node classes of a
// stored workflow that nothing else accounts for, and merges the answer
// into the workflow's stored resolution: the only writer of that record.
//
//   TX_TRY(lookup_workflow_nodes(studio, "local-abc", [] { return false; }));
#pragma once

#include <string>

#include "core/result.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/studio/studio.h"
#include "studio-core/install/node_resolution.h"

namespace tessarix::studio {

// The classes worth a network lookup: not pinned, not placed before, and
// not one of ComfyUI's own unless the workflow names a pack for it.
NodeClassMap node_lookup_set(const NodeClassMap& classes, const Resolution& stored);

// Placed classes stay placed unless the answer now has an issue for them;
// the issues are the answer's alone.
Resolution merge_resolution(const Resolution& stored, NodeMapLookup answer);

Status lookup_workflow_nodes(Studio& studio, const std::string& workflow_id, const CancelProbe& cancel,
                             const NodeMapLookupLimits& limits = {});

}  // namespace tessarix::studio
