// How a Tela job's request and its workflow's Tela settings combine into
// the run settings every Tela road uses: mode, weights, LoRA, memory
// budget, step cache, audio and seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "studio-core/jobs/enqueue.h"  // parse_tela_seed
#include "studio-core/records/records.h"

namespace tessarix::studio {

// The override "mode" when it is a non-blank string, else the task, else "t2v".
std::string tela_mode(const std::string& task, const ValueMap& overrides);
// The request's, else the spec's, else the mode's default weights.
std::optional<std::string> choose_tela_checkpoint(const TelaSpec& spec, const RunInputs& request);
std::optional<std::string> tela_default_checkpoint(const std::string& mode);
std::optional<std::string> choose_tela_lora(const TelaSpec& spec, const RunInputs& request);
// None for blank or "auto" in any case; otherwise trimmed, case kept.
std::optional<std::string> choose_vram_budget(const std::string& spec_value, const std::string& request_value);
// "tea", "taylor" or "reuse" ("fast" means "tea"); none for anything else.
std::optional<std::string> choose_step_cache(const std::string& spec_value, const std::string& request_value);
// The request's audio mode, else the spec's, else "generate".
std::string choose_tela_audio(const TelaSpec& spec, const RunInputs& request);
// The spec's task names an image job ("t2i" or "i2i", any case).
bool is_tela_image_task(const std::string& task);

}  // namespace tessarix::studio
