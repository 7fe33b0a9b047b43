// Hooks the lip-sync pipeline into the layers below it that must reach it:
// the workflow view's lip-sync shape, the "lipsync-environment" install
// item and the runner of lip-sync trial jobs. Called once when the studio
// opens (and by tests that need them).
#pragma once

namespace tessarix::studio {

void register_lipsync_pipeline();

}  // namespace tessarix::studio
