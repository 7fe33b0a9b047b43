// Result files by asset id: "<job id>:<index>" for ComfyUI outputs, a bare
// UUID for Tela ones. Every caller that shows, opens, exports or serves a
// result goes through this one check that the file lies in the current
// results root.
#pragma once

#include <string>

#include "core/result.h"
#include "studio-core/host/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// The stored asset with `path` made canonical.
Result<Asset> resolve_job_asset(Studio& studio, const std::string& asset_id);

}  // namespace tessarix::studio
