/*
 * Turns a workflow and the user's inputs into a stored, queued job. queue_job loads the workflow,
 * makes sure it can run and passes it with a fresh id to enqueue_job. That function validates,
 * copies input files into the job's folder, fills in missing models and the seed, flushes the
 * folders and writes the record last. A failure on the way therefore leaves no queued job, though
 * its folder and some copies may remain.
 */
#include "studio-core/jobs/enqueue.h"

#include <algorithm>
#include <charconv>

#include "core/json/reader.h"
#include "core/util/random.h"
#include "core/util/uuid.h"
#include "studio-core/engines/comfy_selfcheck.h"
#include "studio-core/files/file_io.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/runtimes/sdxs.h"
#include "studio-core/files/text.h"
#include "studio-core/store/store.h"
#include "studio-core/workflows/canvas.h"
#include "studio-core/workflows/run_fields.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {

namespace {

// For fields of these kinds an override is a file path, which has to be copied into the job's
// folder.
bool is_media_kind(std::string_view kind) { return kind == "image" || kind == "video" || kind == "audio"; }

Status check_reference_counts(const RunInputs& r) {
  if (r.ref_images.size() > 9) return Error("参考生视频最多支持 9 张参考图");
  if (r.ref_videos.size() > 3) return Error("参考生视频最多支持 3 个参考视频");
  if (r.ref_audios.size() > 3) return Error("参考生视频最多支持 3 段参考音频");
  return {};
}

}  // namespace

// An empty optional means the workflow has no canvas. Once the workflow says it has one, a failure
// to find, read or parse it is an error.
Result<std::optional<json::Value>> load_workflow_canvas(Studio& studio, const Workflow& workflow) {
  if (!workflow.canvas) return std::optional<json::Value>();
  TX_ASSIGN_OR_RETURN(fs::path path, read_workflow_canvas(studio.store(), workflow.id));
  TX_ASSIGN_OR_RETURN(std::string text, read_file_capped(path, kMaxWorkflowFile));
  TX_ASSIGN_OR_RETURN(json::Value value, json::parse(text));
  return std::optional<json::Value>(std::move(value));
}

Result<Workflow> load_runnable_workflow(Studio& studio, const std::string& id) {
  TX_ASSIGN_OR_RETURN(std::optional<Workflow> stored,
                      get_record<Workflow>(studio.store(), "workflow", id, read_workflow));
  if (!stored) return Error("找不到工作流");
  Workflow w = std::move(*stored);
  // Decided before the graph is looked at, because a Tela workflow needs its run specification and
  // may have an empty graph.
  if (w.engine == WorkflowEngine::tela) {
    if (!w.tela) return Error("Tela 工作流缺少运行规格");
    return w;
  }
  // A stored graph wins; the canvas is converted only when there is none. The converted graph goes
  // into the returned copy and is not saved here.
  if (!w.graph.empty()) return w;
  TX_ASSIGN_OR_RETURN(std::optional<json::Value> canvas, load_workflow_canvas(studio, w));
  if (!canvas) return Error("工作流没有可运行的节点");
  TX_ASSIGN_OR_RETURN(ApiGraph graph, canvas_to_api(*canvas, json::Value()));
  w.graph = std::move(graph);
  return w;
}

// A configured id is returned as it is, without being looked up in models. Otherwise the
// checkpoint with the pinned hash is used, and with no pin or no match the result is empty.
std::optional<std::string> default_sdxs_checkpoint(const std::optional<std::string>& configured,
                                                   const std::vector<Model>& models) {
  if (configured) return configured;
  auto pinned = sdxs_checkpoint_sha256();
  if (!pinned) return std::nullopt;
  for (const auto& m : models)
    if (m.role == "checkpoints" && m.sha == *pinned) return m.id;
  return std::nullopt;
}

Result<std::string> choose_sdxs_checkpoint(StudioStore& store, const std::vector<Model>& models) {
  TX_ASSIGN_OR_RETURN(std::optional<std::string> configured, configured_sdxs_model_id(store));
  auto chosen = default_sdxs_checkpoint(configured, models);
  if (!chosen) return Error(kTextNoSdxsCheckpoint);
  return std::move(*chosen);
}

// The start index lets a caller resume after a hit, which is how enqueue_job detects a second
// model of the same role and name.
std::optional<std::size_t> find_next_model(const std::vector<Model>& models, std::size_t from,
                                           std::string_view role, std::string_view name) {
  for (std::size_t i = from; i < models.size(); ++i)
    if (models[i].role == role && models[i].name == name) return i;
  return std::nullopt;
}

std::string random_job_seed() {
  // Below 2^63: ComfyUI takes any unsigned 64-bit seed, Tela a signed one.
  return std::to_string(util::random_below(std::uint64_t{1} << 63));
}

// The whole text must be a decimal number in the signed 64-bit range. from_chars takes a minus
// sign but no plus, so one plus is removed first: "+5" gives 5, "-5" gives -5, and "+-5", "5x" and
// an out-of-range number give nothing.
std::optional<std::int64_t> parse_tela_seed(const std::string& text) {
  std::string_view t = text;
  bool plus = !t.empty() && t[0] == '+';
  if (plus) t.remove_prefix(1);
  if (t.empty() || (plus && t[0] == '-')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (t[0] == '-' && t.size() == 1) return std::nullopt;
  return v;
}

Result<Job> enqueue_job(Studio& studio, Workflow workflow, RunInputs inputs, std::string job_id,
                        const EnqueueOptions& options) {
  if (studio.stopping) return Error("应用正在退出");
  TX_ASSIGN_OR_RETURN(std::optional<Job> existing,
                      get_record<Job>(studio.store(), "job", job_id, read_job));
  // Repeating a call with the same job id returns the stored job unchanged. The new inputs are
  // ignored and no files are copied.
  if (existing) return std::move(*existing);
  // An empty seed passes because a random one is filled in further down.
  if (workflow.engine == WorkflowEngine::tela && !inputs.seed.empty() && !parse_tela_seed(inputs.seed))
    return Error(kTextTelaSeedRange);
  // The limit counts bytes, not characters: a Chinese character that takes three bytes in UTF-8
  // counts as three.
  for (const std::string* text : {&inputs.prompt, &inputs.negative})
    if (text->size() > kMaxPromptBytes)
      return Error("提示词过长：最多 " + std::to_string(kMaxPromptBytes) + " 字节，当前 " +
                   std::to_string(text->size()) + " 字节");
  const std::vector<Field> fields = workflow_fields(workflow.graph);
  // A key that matches no field of the graph is refused instead of being dropped silently. This
  // comes before the folder is made, so a mistyped key leaves nothing on disk.
  if (workflow.engine == WorkflowEngine::comfyui && !inputs.overrides.empty()) {
    for (const auto& [key, value] : inputs.overrides)
      if (std::none_of(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; }))
        return Error("未知参数 " + key);
  }

  // The folder's own entry is flushed once an input is copied into it; an
  // empty one waits for the history entry's flush (nothing reads it before).
  fs::path folder = job_folder(studio, job_id);
  FolderFlush folders;
  TX_TRY(folders.create_dirs(folder));
  bool copied = false;
  // Every input copy goes through here, so the flag tells whether the folders need a flush before
  // the record is written.
  auto copy = [&](const std::string& path) {
    copied = true;
    return copy_job_input(folder, path, options.inputs);
  };
  // Pointers let each path be replaced by the result of its copy, so the job's request no longer
  // holds the path the caller gave.
  for (std::string* path : {&inputs.image, &inputs.first_frame, &inputs.last_frame})
    if (!path->empty()) {
      TX_ASSIGN_OR_RETURN(*path, copy(*path));
    }
  // Checked before any reference is copied. Blank entries count towards the limits, since they are
  // skipped only in the loop below.
  TX_TRY(check_reference_counts(inputs));
  for (auto* list : {&inputs.ref_images, &inputs.ref_videos, &inputs.ref_audios})
    for (std::string& entry : *list) {
      // A blank entry is left in the list, so the others keep their positions.
      std::string trimmed = trim_text(entry);
      if (!trimmed.empty()) {
        TX_ASSIGN_OR_RETURN(entry, copy(trimmed));
      }
    }

  TX_ASSIGN_OR_RETURN(std::vector<Model> models, list_records<Model>(studio.store(), "model", read_model));
  if (workflow_kind(workflow.id) == WorkflowKind::sdxs && inputs.checkpoint.empty()) {
    TX_ASSIGN_OR_RETURN(inputs.checkpoint, choose_sdxs_checkpoint(studio.store(), models));
  }

  bool local = workflow_kind(workflow.id) == WorkflowKind::local;
  for (const Field& field : fields) {
    auto entry = inputs.overrides.find(field.key);
    if (is_media_kind(field.kind)) {
      // A media field without a string override is left alone, and its graph value is not copied.
      if (entry != inputs.overrides.end() && entry->second.is_string()) {
        // This string hides the outer flag of the same name; the flag is still set, by the lambda.
        TX_ASSIGN_OR_RETURN(std::string copied, copy(entry->second.get<std::string>()));
        entry->second = copied;
      }
    } else if (local && comfy_model_folders(field.kind) && entry == inputs.overrides.end()) {
      std::string wanted = field.value.is_string() ? field.value.get<std::string>() : std::string();
      auto first = find_next_model(models, 0, field.kind, wanted);
      // With no match no override is added, and the graph's own value stands. With matches at,
      // say, positions 2 and 5 the choice would be a guess, so the user is asked to pick.
      if (!first) continue;
      if (find_next_model(models, *first + 1, field.kind, wanted))
        return Error("存在多个同名模型 " + wanted + "，请明确选择模型");
      // The override holds the model's id, not its name.
      inputs.overrides[field.key] = models[*first].id;
    }
  }
  if (inputs.seed.empty()) inputs.seed = random_job_seed();
  // The copied files' folders are flushed before the record exists, so a stored job does not refer
  // to copies whose folder entries could still be lost.
  if (copied) TX_TRY(folders.flush());

  Job job;
  job.id = std::move(job_id);
  job.workflow = std::move(workflow);
  // Must come before the next line, which moves inputs away.
  job.seed = inputs.seed;
  job.request = std::move(inputs);
  job.status = kJobQueued;
  job.message = kJobQueuedText;
  job.created = job_clock_now();
  job.lipsync_retry_files = options.lipsync_retry_files;
  // The job becomes visible as queued only here, when its folder, inputs, models and seed are
  // settled.
  TX_TRY(put_record(studio.store(), "job", job.id, job, write_job));
  return job;
}

Result<Job> queue_job(Studio& studio, const std::string& workflow_id, RunInputs inputs,
                      const EnqueueOptions& options) {
  TX_ASSIGN_OR_RETURN(Workflow workflow, load_runnable_workflow(studio, workflow_id));
  // A fresh id on each call means that queuing the same workflow twice makes two jobs, unlike
  // calling enqueue_job again with an id already used.
  return enqueue_job(studio, std::move(workflow), std::move(inputs), util::uuid_v4(), options);
}

}  // namespace tessarix::studio
