// Result files by asset id: "<job id>:<index>" for ComfyUI outputs, a bare
// UUID for Tela ones. Every caller that shows, opens, exports or serves a
// result goes through this one check that the file lies in the current
// results root.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// The stored asset with `path` made canonical.
Result<Asset> resolve_job_asset(Studio& studio, const std::string& asset_id);

// Writes `bytes` to results/assets/<job id>/<file name>, checks the format
// and stores an `asset` record.
Result<Asset> record_output_asset(Studio& studio, const std::string& job_id,
                                  const std::string& file_name, std::string_view bytes);

}  // namespace tessarix::studio
