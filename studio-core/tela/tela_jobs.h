// The job record steps the Tela roads take: one read-change-write under the
// studio's job lock, and a plain read.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"
#include "studio-core/host/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// "任务不存在" when the job is gone.
Result<Job> tela_update_job(Studio& studio, const std::string& id, const std::function<void(Job&)>& change);
Result<Job> tela_load_job(Studio& studio, const std::string& id);

}  // namespace tessarix::studio
