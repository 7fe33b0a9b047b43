/*
 * Works out what a stored workflow needs by checking its model and media fields against the model
 * library, the runtime's own files and known links. The engine decides the path: a Tela workflow
 * takes its list from the bundle manifest, any other from the fields of an API graph, which is
 * converted from the canvas when none is stored. A requirement starts as "missing" and changes
 * when a step finds a file, several candidates or a download. A failed read of the model library
 * ends the analysis, whereas a workflow that cannot run is still reported, with a blocker. The
 * JSON functions and dependencies_satisfied work on the finished report alone.
 */
#include "studio-core/jobs/job_staging.h"
#include "studio-core/install/dependency_report.h"

#include <algorithm>
#include <set>

#include "core/json/reader.h"
#include "core/json/members.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/install/model_requirements.h"
#include "studio-core/install/model_sources.h"
#include "studio-core/install/node_resolution.h"
#include "studio-core/runtimes/catalogue.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/files/text.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/canvas.h"
#include "studio-core/workflows/run_fields.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;

// The small model the preview of one video workflow uses; its repository
// owner is a deployment setting.
constexpr const char* kTaeh3Link = "https://huggingface.co/tessarin-ai/MiniMax-H3-TAE/resolve/main/vae_approx/taeh3.safetensors";

// A missing member and one that is not a string both become "", so callers need a single emptiness
// test.
std::string trimmed(const json::Value* v) { return v && v->is_string() ? trim_text(v->get_ref<const std::string&>()) : ""; }

Result<json::Value> read_json_file(const fs::path& path) {
  // The read asks for one byte above the limit so that an oversized file can be told from one of
  // exactly kMaxWorkflowFile bytes, which is still accepted.
  TX_ASSIGN_OR_RETURN(std::string bytes, read_file_capped(path, kMaxWorkflowFile + 1));
  if (bytes.size() > kMaxWorkflowFile) return Error("工作流文件过大");
  return json::parse(bytes, json::Duplicates::keep_last);
}

// analyze_comfy leaves out an empty audio field on these classes instead of reporting it as
// missing.
bool is_speech_node(std::string_view class_type) {
  return class_type == "TessarinOmniVoiceSpeech" || class_type == "TessarinVoxCPM2Speech";
}

// Takes the first link of the "sdxs" package entry. No entry, no links or a link that does not
// parse gives no source.
std::optional<Source> builtin_sdxs_source() {
  const PackageEntry* sdxs = find_package("sdxs");
  if (!sdxs || sdxs->urls.empty()) return std::nullopt;
  return parse_model_url(sdxs->urls.front());
}

Result<DependencyReport> analyze_tela(Studio& studio, const Workflow& w) {
  DependencyReport report;
  report.name = w.name;
  report.runnable = w.tela.has_value();
  if (!report.runnable) report.blocker = kTextTelaNoSpec;
  TX_ASSIGN_OR_RETURN(std::vector<Model> models, list_records<Model>(studio.store(), "model", read_model));
  // An unreadable manifest, or one without a "models" array, is not an error: the report goes back
  // with no resources. The library was read before this, so its failure still ends the analysis.
  auto manifest = read_json_file(user_workflow_path(studio.data_dir(), w.id, w.revision) / "bundle" / "bundle.json");
  const json::Value* list = manifest.ok() ? json::member(*manifest, "models") : nullptr;
  if (!list || !list->is_array()) return report;
  for (const auto& e : *list) {
    ResourceRequirement r;
    r.key = trimmed(json::member(e, "key"));
    r.kind = trimmed(json::member(e, "kind"));
    r.name = trimmed(json::member(e, "name"));
    // All three texts are needed: kind and name drive the lookup and key identifies the entry, so
    // an incomplete entry is dropped rather than reported as missing.
    if (r.key.empty() || r.kind.empty() || r.name.empty()) continue;
    // Here every resolution failure is the analysis's failure.
    TX_ASSIGN_OR_RETURN(std::optional<Model> found,
                        resolve_library_model(studio, models, {r.kind, r.name}, std::nullopt));
    if (found) {
      r.status = "ready";
    } else {
      // Entries that are not strings, are longer than kMaxModelLinkBytes or do not parse are
      // passed over one by one, so a bad link does not discard the good ones beside it.
      std::vector<Source> sources;
      if (const json::Value* urls = json::member(e, "urls"); urls && urls->is_array())
        for (const auto& u : *urls)
          if (u.is_string() && u.get_ref<const std::string&>().size() <= kMaxModelLinkBytes)
            if (auto s = parse_model_url(u.get_ref<const std::string&>())) sources.push_back(std::move(*s));
      attach_sources(r, std::move(sources));
      // attach_sources sets download_id and pending together, so a present id means pending can be
      // dereferenced. With no usable link both stay empty and the status stays "missing".
      if (r.download_id) {
        (void)put_workflow_download(studio.store(), *r.download_id, *r.pending);
        r.status = "download";
      }
    }
    report.resources.push_back(std::move(r));
  }
  return report;
}

std::optional<std::string> override_text(const RunInputs& inputs, const std::string& key) {
  auto it = inputs.overrides.find(key);
  // An override that is not text counts as no override, but an empty string is returned as a
  // value. Callers that test only for presence therefore treat "" as a choice.
  if (it == inputs.overrides.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// A class the running ComfyUI does not list and no pack entry stands for
// would only fail the job once queued. Without a running engine, or with
// its list unreadable, nothing can be told.
std::optional<std::string> class_none_provides(Studio& studio, const ApiGraph& graph,
                                               const std::vector<NodePackEntry>& packs) {
  auto comfy = require_comfyui_running(studio);
  if (!comfy.ok()) return std::nullopt;
  // Classes claimed by a pack entry are left out here because node_packs already reports them, and
  // dependencies_satisfied checks the status of those packs.
  std::set<std::string, std::less<>> listed;
  for (const auto& p : packs) listed.insert(p.classes.begin(), p.classes.end());
  std::vector<std::string> classes;
  for (const auto& [id, node] : graph)
    if (!listed.contains(node.class_type)) classes.push_back(node.class_type);
  if (classes.empty()) return std::nullopt;
  // The kept list only: reports are asked for often (every workflow of the
  // media API's list), and a node list can be megabytes.
  auto missing = missing_node_class(studio, comfy->base, comfy->instance, classes, false);
  // A failed lookup is treated like an unknown answer, so it does not block the workflow.
  return missing.ok() ? *missing : std::nullopt;
}

// Holds references only, so it must not outlive the locals of analyze_comfy that it points to.
struct ComfyContext {
  Studio& studio;
  const Workflow& workflow;
  const RunInputs& inputs;
  const json::Value& scan;
  const ModelLinkMap& links;
  const std::vector<Model>& models;
};

// Tries the sources in a fixed order and stops at the first that answers: library, runtime folder,
// built-in package, then download links. It fills `r` in place and returns an error only when a
// lookup itself failed.
Status model_requirement(const ComfyContext& c, const Field& field, const std::string& v, ResourceRequirement& r) {
  const std::optional<std::string> choice = model_choice(c.workflow.id, field.kind, field.key, c.inputs);
  const ModelNeed need{field.kind, v};
  auto found = resolve_library_model(c.studio, c.models, need, choice);
  if (!found.ok()) {
    // Only several candidates ask the owner to choose; any other failure
    // is the analysis's own.
    if (found.error().text() != kTextSeveralModels) return found.error();
    r.status = "choose";
    return {};
  }
  if (*found) {
    r.status = "ready";
    return {};
  }
  // An explicit choice that the library cannot meet stays "missing". Going on would let a runtime
  // file or a download stand in for the model the owner picked.
  if (choice) return {};
  TX_ASSIGN_OR_RETURN(auto runtime_file, find_runtime_model_file(c.studio, need));
  if (runtime_file) {
    r.status = "ready";
    return {};
  }
  // The built-in model uses the fixed id "sdxs" and leaves pending empty, unlike the ids that
  // attach_sources derives. The status is "download" even when no link could be listed.
  if (is_builtin_sdxs(field.kind, v)) {
    r.download_id = "sdxs";
    if (auto s = builtin_sdxs_source()) r.sources.push_back({s->provider, source_download_url(*s).url});
    r.status = "download";
    return {};
  }
  std::vector<Source> sources;
  // A key means that a link can be saved for this field. The flag is set before the lookup, so it
  // is true even when nothing has been saved yet.
  if (auto key = download_link_key(field.kind, v, c.workflow.id)) {
    r.can_save_download_link = true;
    TX_ASSIGN_OR_RETURN(std::optional<Source> saved, load_saved_download_link(c.studio.store(), *key));
    if (saved) {
      r.saved_download_url = source_download_url(*saved).url;
      sources.push_back(std::move(*saved));
    }
  }
  // A saved link replaces the links found in the workflow instead of joining them. The fixed taeh3
  // link comes last, when neither of the others gave a source.
  if (sources.empty()) {
    sources = find_model_sources(c.scan, c.links, field, v);
    if (sources.empty() && field.kind == "vae_approx" && v == "taeh3.safetensors")
      if (auto s = parse_model_url(kTaeh3Link)) sources.push_back(std::move(*s));
  }
  attach_sources(r, std::move(sources));
  if (r.download_id) r.status = "download";
  return {};
}

Result<DependencyReport> analyze_comfy(Studio& studio, const Workflow& w, const RunInputs& inputs) {
  DependencyReport report;
  report.name = w.name;
  std::optional<json::Value> canvas;
  // The scan is JSON null when the workflow has neither a canvas nor a source file.
  TX_ASSIGN_OR_RETURN(json::Value scan, workflow_scan_text(studio.store(), w));
  if (w.canvas) {
    canvas = scan;
    report.packages = w.canvas->packages;
  }
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> runtime, resolve_runtime(studio, "comfy"));
  TX_ASSIGN_OR_RETURN(Resolution resolution, load_resolution(studio.store(), w.id));
  report.node_packs = registry_node_resolution(studio, runtime ? &*runtime : nullptr, w, scan, resolution);
  const ModelLinkMap links = collect_model_links(scan);

  ApiGraph graph = w.graph;
  std::vector<Field> fields;
  // A stored graph is used as it is. Only an empty one leads to a conversion, and without a canvas
  // to convert the result is the blocker text.
  Result<ApiGraph> converted = graph;
  if (graph.empty()) converted = canvas ? canvas_to_api(*canvas, json::Value()) : Error(kTextNoRunnableNodes);
  if (converted.ok() && !converted->empty()) {
    graph = *converted;
    report.runnable = true;
    fields = workflow_fields(graph);
  } else {
    // There are two ways to get here: the conversion failed and its error text is shown, or it
    // succeeded with an empty graph and the general text is used.
    report.blocker = converted.ok() ? std::string(kTextNoRunnableNodes) : converted.error().text();
    // Model fields are still read from the canvas, so the report can name the needed models
    // although the graph cannot run.
    if (canvas) fields = canvas_model_fields(*canvas);
  }
  TX_ASSIGN_OR_RETURN(std::vector<Model> models, list_records<Model>(studio.store(), "model", read_model));
  const ComfyContext c{studio, w, inputs, scan, links, models};

  for (const Field& field : fields) {
    if (!field.value.is_string()) continue;
    const std::string v = field.value.get<std::string>();
    const std::optional<std::string> over = override_text(inputs, field.key);
    // Speech nodes may leave their audio input empty, so reporting it would keep the workflow
    // unsatisfied for good. The node lookup needs the converted graph, hence the test of runnable.
    if (field.kind == "audio" && v.empty() && !over && report.runnable) {
      auto node = graph.find(field.node);
      if (node != graph.end() && is_speech_node(node->second.class_type)) continue;
    }
    // An image slot marked as empty needs nothing from the owner. With an override it stays in the
    // list, because the chosen file must then exist.
    if (field.kind == "image" && !over && is_empty_slot_name(v)) continue;
    ResourceRequirement r;
    r.key = field.key;
    r.kind = field.kind;
    r.name = v;
    if (comfy_model_folders(field.kind)) {
      TX_TRY(model_requirement(c, field, v, r));
    } else if (field.kind == "image" || field.kind == "video" || field.kind == "audio") {
      std::optional<fs::path> chosen;
      // A chosen path is handed on as the only candidate; resolve_input_media does not fall back
      // to the workflow's own file when it is gone.
      if (auto m = media_choice(w.id, field.key, inputs)) chosen = fs::path(*m);
      TX_ASSIGN_OR_RETURN(auto media, resolve_input_media(studio, w.id, v, chosen));
      if (media) r.status = "ready";
    } else {
      // Other kinds of field, such as plain text, need no file and make no entry.
      continue;
    }
    report.resources.push_back(std::move(r));
  }
  // Runs last and only for a graph that is otherwise runnable, so it cannot overwrite an earlier
  // blocker. The resources collected above stay in the report.
  if (report.runnable)
    if (auto missing = class_none_provides(studio, graph, report.node_packs)) {
      report.runnable = false;
      report.blocker = missing_node_text(*missing);
    }
  return report;
}

}  // namespace

Result<json::Value> load_workflow_source(StudioStore& store, const Workflow& w) {
  if (workflow_kind(w.id) != WorkflowKind::local || w.canvas) return json::Value();
  const fs::path file = user_workflow_path(store.dir(), w.id, w.revision) / "workflow.source.json";
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link here is not a regular file and gives
  // null instead of having its target read.
  auto status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return json::Value();
  return read_json_file(file);
}

Result<json::Value> workflow_scan_text(StudioStore& store, const Workflow& w) {
  if (!w.canvas) return load_workflow_source(store, w);
  TX_ASSIGN_OR_RETURN(fs::path file, read_workflow_canvas(store, w.id));
  return read_json_file(file);
}

// An override for the field comes first. The separate checkpoint input counts only for the
// "checkpoints" kind of an sdxs workflow, and only when it is not empty.
std::optional<std::string> model_choice(const std::string& workflow_id, const std::string& kind,
                                        const std::string& key, const RunInputs& inputs) {
  if (auto o = override_text(inputs, key)) return o;
  if (kind == "checkpoints" && workflow_kind(workflow_id) == WorkflowKind::sdxs && !inputs.checkpoint.empty()) return inputs.checkpoint;
  return std::nullopt;
}

std::optional<std::string> media_choice(const std::string& workflow_id, const std::string& key,
                                        const RunInputs& inputs) {
  // The override wins over the image input, which applies to the "sdxs-image" workflow alone.
  if (auto o = override_text(inputs, key)) return o;
  if (workflow_id == "sdxs-image" && !inputs.image.empty()) return inputs.image;
  return std::nullopt;
}

void attach_sources(ResourceRequirement& requirement, std::vector<Source> sources) {
  if (sources.empty()) return;
  requirement.sources.clear();
  // The links must be built before the next step moves `sources` away, and the id comes last
  // because it is computed from the stored pending record.
  for (const auto& s : sources) requirement.sources.push_back({s.provider, source_download_url(s).url});
  requirement.pending = WorkflowDownload{requirement.name, requirement.kind, std::move(sources)};
  requirement.download_id = workflow_download_id(*requirement.pending);
}

Result<DependencyReport> analyze_workflow_dependencies(Studio& studio, const std::string& workflow_id,
                                                       const RunInputs& inputs) {
  TX_ASSIGN_OR_RETURN(std::optional<Workflow> w, get_record<Workflow>(studio.store(), "workflow", workflow_id, read_workflow));
  // An unknown id is an error, not an empty report, so callers can tell it from a workflow without
  // needs.
  if (!w) return Error(kTextNoWorkflow);
  if (w->engine == WorkflowEngine::tela) return analyze_tela(studio, *w);
  return analyze_comfy(studio, *w, inputs);
}

// Strict on purpose of starting a run: "download" and "choose" count as unmet just like "missing".
// With ten resources ready and one at "download" the answer is false, while a runnable report with
// empty lists gives true.
bool dependencies_satisfied(const DependencyReport& report) {
  if (!report.runnable) return false;
  for (const auto& p : report.node_packs)
    if (p.status != "installed") return false;
  return std::all_of(report.resources.begin(), report.resources.end(),
                     [](const ResourceRequirement& r) { return r.status == "ready"; });
}

// Absent optionals are written as null, so each entry has the same members whatever its status.
json::Value workflow_download_json(const std::vector<ResourceRequirement>& entries) {
  json::Value resources = json::Value::array();
  for (const auto& r : entries) {
    json::Value sources = json::Value::array();
    for (const auto& s : r.sources)
      sources.push_back({{"provider", std::string(source_provider_name(s.provider))}, {"url", s.url}});
    resources.push_back({{"key", r.key},
                         {"kind", r.kind},
                         {"name", r.name},
                         {"status", r.status},
                         {"download_id", json::or_null(r.download_id)},
                         {"sources", sources},
                         {"can_save_download_link", r.can_save_download_link},
                         {"saved_download_url", json::or_null(r.saved_download_url)}});
  }
  return resources;
}

json::Value dependency_report_json(const DependencyReport& report) {
  json::Value resources = workflow_download_json(report.resources);
  json::Value out = {{"name", report.name},
                     {"runnable", report.runnable},
                     {"blocker", json::or_null(report.blocker)},
                     {"packages", report.packages},
                     {"resources", resources}};
  // Entries hold only text, so writing them cannot fail.
  (void)registry_pack_json(out, report.node_packs);
  return out;
}

}  // namespace tessarix::studio
