// Proving a candidate ComfyUI can really generate before it replaces the
// running one: one SDXS step at 512 × 512, the image checked on disk. Also
// the resolution by which workflow model inputs find their library model.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/processes/engine_process.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

// The library model's file name in the ComfyUI view of `category`; nothing
// when no id is given and no model has the pinned digest.
Result<std::optional<std::string>> resolve_workflow_model(Studio& studio, std::string_view model_id,
                                                          std::string_view category,
                                                          const std::optional<std::string>& pinned_sha);

// The pinned SHA-256 of the converted SDXS checkpoint; nothing while that
// release data is not filled in.
std::optional<std::string> sdxs_checkpoint_sha256();

// Runs the check prompt on the candidate; passes at once without an SDXS
// checkpoint in the library. Never stops the candidate.
Status selfcheck_comfyui(Studio& studio, EngineProcess& candidate);

// The built-in check prompt with the checkpoint and output prefix bound.
json::Value selfcheck_prompt(const std::string& checkpoint, const std::string& prefix);

// Process-wide so that tests can shorten the wait.
struct SelfcheckLimits {
  std::chrono::milliseconds deadline{180'000};
  std::chrono::milliseconds poll{650};
};
SelfcheckLimits& selfcheck_limits();

}  // namespace tessarix::studio
