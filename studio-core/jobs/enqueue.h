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

inline constexpr const char* kTextNoSdxsCheckpoint = "请先准备 SDXS 权重，或选择兼容的基础模型";

// The configured SDXS model, else the library's built-in SDXS checkpoint.
std::optional<std::string> default_sdxs_checkpoint(const std::optional<std::string>& configured,
                                                   const std::vector<Model>& models);
// The checkpoint of an SDXS job whose request names none, by the rule above
// with the configured model read from the store; refused with
// kTextNoSdxsCheckpoint when there is neither.
Result<std::string> choose_sdxs_checkpoint(StudioStore& store, const std::vector<Model>& models);

// The index of the first model from `from` on with that role and name.
std::optional<std::size_t> find_next_model(const std::vector<Model>& models, std::size_t from,
                                           std::string_view role, std::string_view name);

// A seed for a request that brings none: uniform below 2^63, in decimal,
// so every engine takes it as it is shown.
std::string random_job_seed();
// A signed 64-bit decimal with an optional sign and nothing else: the
// seeds Tela takes.
std::optional<std::int64_t> parse_tela_seed(const std::string& text);
// A prompt or negative prompt past this is refused: the text encoders use
// far less, and the job record carries it into every snapshot.
inline constexpr std::size_t kMaxPromptBytes = 32768;
inline constexpr const char* kTextTelaSeedRange =
    "Tela 的种子须是 -9223372036854775808 到 9223372036854775807 之间的整数";

// Stores the job, or returns the one already stored under `job_id`.
Result<Job> enqueue_job(Studio& studio, Workflow workflow, RunInputs inputs, std::string job_id,
                        const EnqueueOptions& options = {});

// A new job of the stored workflow `workflow_id`, under a new id.
Result<Job> queue_job(Studio& studio, const std::string& workflow_id, RunInputs inputs,
                      const EnqueueOptions& options = {});

}  // namespace tessarix::studio
