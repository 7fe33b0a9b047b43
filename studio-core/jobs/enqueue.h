// Every studio job enters here: the workflow it will run, its own folder
// with copies of its input media, the defaults it needs (the SDXS
// checkpoint, library models named by local workflows, a seed), then a
// `job` record in status "queued". Nothing is woken: each caller turns on
// the runner's switch itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/jobs/job_inputs.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kJobQueuedText = "等待本机算力";

struct EnqueueOptions {
  std::optional<std::vector<std::string>> lipsync_retry_files;
  // Where the caller's input files may come from.
  JobInputPolicy inputs;
};

// The stored workflow with something to run: a Tela workflow with its run
// settings, a ComfyUI graph, or a canvas converted for this run (the
// stored record is not changed).
Result<Workflow> load_runnable_workflow(Studio& studio, const std::string& id);

// The parsed canvas file of a canvas workflow; nothing without a canvas.
Result<std::optional<json::Value>> load_workflow_canvas(Studio& studio, const Workflow& workflow);

// The configured SDXS model, else the library's built-in SDXS checkpoint.
std::optional<std::string> default_sdxs_checkpoint(const std::optional<std::string>& configured,
                                                   const std::vector<Model>& models);

// The index of the first model from `from` on with that role and name.
std::optional<std::size_t> find_next_model(const std::vector<Model>& models, std::size_t from,
                                           std::string_view role, std::string_view name);

// A seed for a request that brings none: the last eight bytes of a new
// UUID, big-endian, in decimal.
std::string random_job_seed();

// Stores the job, or returns the one already stored under `job_id`.
Result<Job> enqueue_job(Studio& studio, Workflow workflow, RunInputs inputs, std::string job_id,
                        const EnqueueOptions& options = {});

// A new job of the stored workflow `workflow_id`, under a new id.
Result<Job> queue_job(Studio& studio, const std::string& workflow_id, RunInputs inputs,
                      const EnqueueOptions& options = {});

}  // namespace tessarix::studio
