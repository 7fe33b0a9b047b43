// Settling a Tela job whose outcome was left open (`uncertain`), for the
// job reconciliation.
#pragma once

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// True when the job is settled (through the job record), false while it
// stays open (the engine still runs and cannot tell), an error when asking
// failed. Honours `cancel_requested`. A job that is not `uncertain` counts
// as settled and is left alone.
Result<bool> reconcile_tela_job(Studio& studio, const Job& job);

inline constexpr const char* kTelaEngineGone = "原引擎已退出，未找到已完成结果。可以按原参数重跑";
inline constexpr const char* kTelaImageLost = "Tela 图片结果未能取回，可以按原参数重跑";
inline constexpr const char* kTelaShotsLost = "Tela 分镜渲染结果未能确认，可以按原参数重跑";

}  // namespace tessarix::studio
