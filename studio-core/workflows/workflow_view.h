// The workflow as the front end sees it: name, engine, run fields, node
// count, media it makes, whether it can run, and for the lip-sync workflow
// how far its weight files are.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// {nodes, links, packages} and `media` when the summary has a media set.
json::Value serialize_canvas(const Canvas& canvas);

// <root>/workflow-bundles/<id>
std::filesystem::path workflow_bundle_dir(const std::filesystem::path& root, std::string_view id);

// Whether the lip-sync environment's programs may be probed for this view
// (each probe may take seconds), or the last status found is shown.
enum class EnvironmentProbes { run, last_known };

// Takes the record over: a stored canvas workflow missing what newer imports
// record (its media, or a graph its pinned packs make buildable) is mended
// and saved once. A workflow whose id begins with "lipsync-" gets the
// lip-sync shape from the pipeline's builder.
Result<json::Value> workflow_view(Studio& studio, Workflow workflow,
                                  EnvironmentProbes probes = EnvironmentProbes::run);

// The lip-sync pipeline lies above the catalogue; it registers its shape
// when the studio opens.
using LipsyncViewBuilder = Result<json::Value> (*)(Studio&, const Workflow&, EnvironmentProbes);
void set_lipsync_view_builder(LipsyncViewBuilder builder);

}  // namespace tessarix::studio
