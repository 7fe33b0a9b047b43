// Staging a job's inputs into ComfyUI's input folder, under <input>/<job id>/,
// just before its graph is built; the request copy then names the staged
// files ("<job id>/<name>") and the model files ComfyUI knows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// The running ComfyUI as a job sees it.
struct RunningComfy {
  std::string base;
  std::string instance;
  std::filesystem::path folder;  // holds `input` and `output`
  std::uint32_t pid = 0;
};

// "ComfyUI 尚未启动" with an empty slot, "ComfyUI 已退出" when it ended.
Result<RunningComfy> require_comfyui_running(Studio& studio);

// Copies a file of the job's folder into the staging folder; the job is
// the execution's copy with `base` set.
Result<std::string> stage_job_file(Studio& studio, const Job& job, const std::string& path);
// Stages one run field: may rewrite the request's override for `field.key`.
Status stage_job_input(Studio& studio, const Job& job, const Field& field, RunInputs& request);

// "empty-slot.png", "…-empty-slot.png" or "…_empty_slot.png", any case.
bool is_empty_slot_name(std::string_view path);

}  // namespace tessarix::studio
