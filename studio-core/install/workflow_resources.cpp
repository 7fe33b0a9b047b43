/*
 * Turns each requirement of a workflow into a value in its run inputs, in the order given. Model
 * kinds are looked for in the library, then among the runtime's own files, then downloaded, while
 * the built-in SDXS checkpoint comes from its install item; other kinds are resolved as input
 * media. Model ids and media paths are bound under the requirement's key, except where an SDXS
 * workflow has its own field for them. A sink error on a status line ends the walk, but one on a
 * percentage line is dropped.
 */
#include "studio-core/install/workflow_resources.h"

#include <algorithm>
#include <limits>

#include "studio-core/install/workflow_model_download.h"
#include "studio-core/install/model_requirements.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/files/text.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/canvas.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;

// An empty sink counts as success, so callers need no check of their own.
Status send(const InstallProgressSink& sink, const std::string& line) { return sink ? sink(line) : Status{}; }

// "{name} 下载进度 {}%" at 20-point steps; the sink's failures do not stop
// the download.
DownloadProgress percent_reporter(const InstallProgressSink& sink, const std::string& name,
                                  std::shared_ptr<std::uint64_t> last) {
  // `last` is shared, so copies of the callback count from the same figure. It also carries over
  // to a second download attempt, which stays silent until it passes the percentage already
  // reported by 20 points.
  return [sink, name, last](std::uint64_t done, std::uint64_t total) {
    const std::uint64_t t = total == 0 ? 1 : total;
    // The product is capped at the 64-bit maximum instead of wrapping round. In the usual case 50
    // of 200 bytes gives 5000 / 200 = 25. An unknown total of 0 is divided as 1, so the initial
    // (0, 0) report yields 0 percent and no line.
    const std::uint64_t percent =
        done > std::numeric_limits<std::uint64_t>::max() / 100 ? std::numeric_limits<std::uint64_t>::max() / t
                                                                : done * 100 / t;
    // The step is measured from the last line sent, not from fixed marks: after a line at 23 the
    // next comes at 43 or above.
    if (percent < *last + 20) return;
    *last = percent;
    (void)send(sink, name + " 下载进度 " + std::to_string(percent) + "%");
  };
}

Result<Model> download_model(Studio& studio, const ResourceRequirement& r, const CancelProbe& stop,
                             const InstallProgressSink& sink) {
  if (!r.pending) return Error(kTextNoVerifiablePublisher);
  // The download would filter the sources by the same test, but checking here lets the message
  // tell the user to start the download from the workflow page.
  if (std::none_of(r.pending->sources.begin(), r.pending->sources.end(),
                   [](const Source& s) { return is_trusted_publisher(s); }))
    return Error("请先在工作流页面点击下载 " + r.name);
  TX_TRY(send(sink, "正在核验发布来源并下载 " + r.name));
  auto reporter = percent_reporter(sink, r.name, std::make_shared<std::uint64_t>(0));
  auto got = download_workflow_model_file(studio, *r.pending, stop, reporter, /*trusted_only=*/true);
  // A transient failure is retried once. The probe is asked first, so that a pause does not turn
  // into a second download.
  if (!got.ok() && !stop() && is_transient_download_error(got.error())) {
    TX_TRY(send(sink, "下载暂时中断，正在续传"));
    got = download_workflow_model_file(studio, *r.pending, stop, reporter, /*trusted_only=*/true);
  }
  if (!got.ok()) return Error("无法安装 " + r.name).because(got.error());
  return got;
}

Result<Model> provide_model(const std::shared_ptr<Studio>& studio, const std::string& workflow_id,
                            const ResourceRequirement& r, const RunInputs& inputs, const CancelProbe& stop,
                            const InstallProgressSink& sink) {
  const auto choice = model_choice(workflow_id, r.kind, r.key, inputs);
  const ModelNeed need{r.kind, r.name};
  TX_ASSIGN_OR_RETURN(std::vector<Model> models, list_records<Model>(studio->store(), "model", read_model));
  TX_ASSIGN_OR_RETURN(std::optional<Model> found, resolve_library_model(*studio, models, need, choice));
  if (found) return *found;
  const bool sdxs = is_default_sdxs(r);
  // A model the user chose explicitly is not replaced by a runtime file that merely fits the
  // requirement. The built-in checkpoint skips this lookup as well, because its install item
  // supplies it.
  if (!choice && !sdxs) {
    TX_ASSIGN_OR_RETURN(std::optional<fs::path> copy, find_runtime_model_file(*studio, need));
    if (copy) {
      TX_TRY(send(sink, "正在导入本机已有文件 " + r.name));
      ImportOptions o;
      o.name = r.name;
      return import_model_file(*studio, *copy, r.kind, o);
    }
  }
  // Past this line only the built-in checkpoint without an explicit choice remains.
  if (!sdxs || choice) return download_model(*studio, r, stop, sink);
  TX_TRY(send(sink, "正在下载并校验 " + r.name));
  TX_TRY(wait_for_install_item(studio, "sdxs", stop, sink));
  // `models` was listed before the install item ran, so the list must be read again for the new
  // checkpoint to be found.
  TX_ASSIGN_OR_RETURN(models, list_records<Model>(studio->store(), "model", read_model));
  TX_ASSIGN_OR_RETURN(found, resolve_library_model(*studio, models, need, std::nullopt));
  if (!found) return Error(kTextNoSdxsWeights);
  return *found;
}

}  // namespace

bool is_default_sdxs(const ResourceRequirement& resource) { return is_builtin_sdxs(resource.kind, resource.name); }

Status install_workflow_resources(const std::shared_ptr<Studio>& studio, const std::string& workflow_id,
                                  const std::vector<ResourceRequirement>& resources, RunInputs& inputs,
                                  const CancelProbe& stop, const InstallProgressSink& sink) {
  for (const ResourceRequirement& r : resources) {
    if (stop && stop()) return Error(kTextInstallPaused);
    if (comfy_model_folders(r.kind)) {
      // The download code calls the probe without checking it, so an empty one is replaced here by
      // a probe that answers false.
      TX_ASSIGN_OR_RETURN(Model m, provide_model(studio, workflow_id, r, inputs, stop ? stop : [] { return false; }, sink));
      // The SDXS workflow takes its checkpoint from a dedicated field; other models, including
      // further ones of that workflow, are bound by key.
      if (workflow_kind(workflow_id) == WorkflowKind::sdxs && r.kind == "checkpoints")
        inputs.checkpoint = m.id;
      else
        inputs.overrides[r.key] = m.id;
      continue;
    }
    const auto choice = media_choice(workflow_id, r.key, inputs);
    std::optional<fs::path> chosen;
    if (choice) chosen = fs::path(*choice);
    TX_ASSIGN_OR_RETURN(std::optional<fs::path> file, resolve_input_media(*studio, workflow_id, r.name, chosen));
    const bool reference = workflow_id == "sdxs-image";
    if (!file) return Error(reference ? kTextChooseReferenceImage : kTextChooseInputMedia);
    // Paths that are not valid Unicode are bound with the replacement
    // character, in both kinds of workflow.
    const std::string path = decode_utf8_lossy(file->native());
    // The reference image has its own field, so an override under the same key is erased and the
    // input is left with a single value.
    if (reference) {
      inputs.image = path;
      inputs.overrides.erase(r.key);
    } else {
      inputs.overrides[r.key] = path;
    }
  }
  return {};
}

}  // namespace tessarix::studio
