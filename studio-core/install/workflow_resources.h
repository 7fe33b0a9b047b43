// The file step of an unattended workflow install: every model and input
// medium of the report made available here and bound into the run inputs.
// Models come from the library, the ComfyUI runtime's own folders, a
// verified download from a trusted publisher, or (the built-in SDXS
// checkpoint) its install item.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/install/dependency_report.h"
#include "studio-core/install/install_wait.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kTextNoVerifiablePublisher = "找不到可核验的发布来源";
inline constexpr const char* kTextNoSdxsWeights = "找不到已安装的 SDXS 权重";
inline constexpr const char* kTextChooseReferenceImage = "请选择参考图";
inline constexpr const char* kTextChooseInputMedia = "请选择输入素材";

bool is_default_sdxs(const ResourceRequirement& resource);

// In report order; the first failure ends the walk (bindings made so far
// stay in `inputs`, files fetched stay in the library).
Status install_workflow_resources(const std::shared_ptr<Studio>& studio, const std::string& workflow_id,
                                  const std::vector<ResourceRequirement>& resources, RunInputs& inputs,
                                  const CancelProbe& stop, const InstallProgressSink& sink);

}  // namespace tessarix::studio
