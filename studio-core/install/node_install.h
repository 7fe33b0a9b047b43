// The node step of an unattended workflow install: match the workflow's
// classes through the registry, install every missing pack into the local
// ComfyUI runtime, reload ComfyUI and check that it now knows each class,
// and give a canvas-only workflow its API graph once the canvas converts.
//
//   TX_TRY(install_workflow_nodes(studio, id, inputs, stop, sink));
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/install/install_wait.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kTextNoLocalComfy = "找不到本机 ComfyUI";

// Packs installed before a failure stay installed; nothing is rolled back.
Status install_workflow_nodes(const std::shared_ptr<Studio>& studio, const std::string& workflow_id,
                              const RunInputs& inputs, const CancelProbe& stop, const InstallProgressSink& sink);

}  // namespace tessarix::studio
