// A Tela storyboard: several shots written to shots.json and rendered in
// one run of the Tela command line into the job's output video.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

struct TelaRenderSettings {
  std::optional<std::string> checkpoint;
  std::optional<std::string> lora;
  std::optional<std::string> vram_budget;
  std::optional<std::string> step_cache;
  std::optional<std::filesystem::path> extra_path;  // put in front of PATH (FFmpeg)
};

// Shots whose prompt is not blank, in request order.
std::vector<TelaShot> valid_tela_shots(const RunInputs& request);
// The shots.json array, keys in ascending order.
json::Value tela_shots_json(const std::vector<TelaShot>& shots);
// state/tela-shots/<job id> under the data directory.
std::filesystem::path tela_shots_dir(const std::filesystem::path& data_dir, const std::string& job_id);
// The `render` arguments after the program name.
std::vector<std::string> tela_render_args(const std::filesystem::path& dir, const Job& job, const TelaSpec& spec,
                                          const TelaRenderSettings& settings);

// The one video asset, or nothing when the owner cancelled. The render is
// ended at the time limit or at the owner's cancel.
Result<std::vector<Asset>> render_tela_shots(Studio& studio, const RuntimeSpec& runtime, const Job& job,
                                             const TelaSpec& spec, const TelaRenderSettings& settings);

}  // namespace tessarix::studio
