/*
 * Turns a stored workflow record into the JSON shown by the front end. Ids of the lip-sync kind go
 * straight to a registered builder, held in one process-wide pointer that must be set before such
 * a view is asked for. Other records are first mended from their canvas file, which may write them
 * back to the store, and only then are fields, media, node count and the runnable flag taken from
 * the mended copy. A canvas that cannot be read leaves the record as it was and does not fail the
 * view; a failed save does.
 */
#include "studio-core/workflows/workflow_view.h"

#include <atomic>
#include <map>
#include <set>
#include <system_error>

#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/api_graph.h"
#include "studio-core/workflows/canvas.h"
#include "studio-core/workflows/run_fields.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

namespace {

// The node class of each field, and for a text that feeds a sampler's
// `positive` or `negative` input that role, so the page can name the field.
void annotate_fields(const ApiGraph& graph, json::Value& fields) {
  // Maps the id of a source node to the role it plays. A link is an array that begins with the
  // source's id, so `"positive": ["2", 0]` gives roles["2"] = "positive". `emplace` keeps the
  // first entry, so a node feeding both inputs of one sampler counts as positive.
  std::map<std::string, std::string> roles;
  for (const auto& [id, node] : graph) {
    for (const char* role : {"positive", "negative"}) {
      auto it = node.inputs.find(role);
      if (it == node.inputs.end() || !it->second.is_array() || it->second.empty() || !it->second[0].is_string()) continue;
      roles.emplace(it->second[0].get<std::string>(), role);
    }
  }
  for (auto& field : fields) {
    if (!field.is_object() || !field["node"].is_string()) continue;
    const std::string node = field["node"].get<std::string>();
    auto n = graph.find(node);
    if (n != graph.end()) field["class"] = n->second.class_type;
    auto r = roles.find(node);
    // Only a direct link gives a role; a text that reaches the sampler through another node gets
    // none. Other fields of the same node, such as numbers, are left without it.
    if (r != roles.end() && field.value("kind", "") == "text") field["role"] = r->second;
  }
}

// Every failure becomes an empty optional, because the mend is optional and the view must also
// work without the file.
std::optional<json::Value> read_canvas_document(Studio& studio, const Workflow& w) {
  auto path = read_workflow_canvas(studio.store(), w.id);
  if (!path.ok()) return std::nullopt;
  auto text = read_file_capped(*path, kMaxWorkflowFile);
  if (!text.ok()) return std::nullopt;
  auto doc = json::parse(*text, json::Duplicates::keep_last);
  if (!doc.ok()) return std::nullopt;
  return std::move(doc).value();
}

Status save(Studio& studio, const Workflow& w) {
  TX_ASSIGN_OR_RETURN(std::string record, write_workflow(w));
  return studio.store().put_text("workflow", w.id, record);
}

// Records imported before the canvas summary kept its media, and canvas
// workflows of pinned packs whose graph could not be built at import.
Status repair(Studio& studio, Workflow& w) {
  // Only an absent set asks for the mend. An empty set means that the media were looked for and
  // none found, so it is not tried again.
  if (w.canvas && !w.canvas->media) {
    if (auto doc = read_canvas_document(studio, w)) {
      auto canvas = canvas_registry_refs(*doc);
      if (canvas.ok() && *canvas) {
        // Replaces the whole summary, so the package list tested below is the fresh one.
        w.canvas = std::move(**canvas);
        TX_TRY(save(studio, w));
      }
    }
  }
  if (w.canvas && w.graph.empty() && w.engine == WorkflowEngine::comfyui) {
    bool pinned = false;
    for (const auto& p : w.canvas->packages) {
      pinned = pinned || p == "tessarin-tts" || p == "comfyui-videohelpersuite" || p == "comfyui-kjnodes";
    }
    if (pinned) {
      if (auto doc = read_canvas_document(studio, w)) {
        auto graph = canvas_to_api(*doc, json::Value());
        // A failed or empty conversion leaves the graph empty and saves nothing, so the next view
        // tries again.
        if (graph.ok() && !graph->empty()) {
          w.graph = std::move(graph).value();
          TX_TRY(save(studio, w));
        }
      }
    }
  }
  return {};
}

json::Value media_of(const Workflow& w) {
  std::set<std::string> kinds;
  if (w.engine == WorkflowEngine::tela) {
    // A Tela record without its settings is treated as "t2v" and so shows video.
    std::string task = w.tela ? w.tela->task : "t2v";
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    // Matches exactly three characters, "i2i" or "t2i" in either case: "I2I" gives image, while
    // "t2ix" has four and gives video.
    bool image = task.size() == 3 && (lower(task[0]) == 'i' || lower(task[0]) == 't') && task[1] == '2' &&
                 lower(task[2]) == 'i';
    kinds.insert(image ? "image" : "video");
  } else {
    for (const auto& [id, node] : w.graph) {
      if (auto kind = output_kind_of_class(node.class_type)) {
        kinds.insert(*kind == "images" ? std::string("image") : std::string(*kind));
      }
    }
    // The canvas adds to what the graph shows, so a canvas without a graph still names its media.
    // The set removes duplicates and puts the kinds in order.
    if (w.canvas && w.canvas->media) kinds.insert(w.canvas->media->begin(), w.canvas->media->end());
  }
  return json::Value(std::vector<std::string>(kinds.begin(), kinds.end()));
}

std::atomic<LipsyncViewBuilder> lipsync_builder{nullptr};

}  // namespace

json::Value serialize_canvas(const Canvas& canvas) {
  json::Value out{{"nodes", canvas.nodes}, {"links", canvas.links}, {"packages", canvas.packages}};
  // The key is left out when the media are unknown, which keeps that apart from a known but empty
  // set.
  if (canvas.media) out["media"] = std::vector<std::string>(canvas.media->begin(), canvas.media->end());
  return out;
}

fs::path workflow_bundle_dir(const fs::path& root, std::string_view id) {
  return root / "workflow-bundles" / fs::path(std::string(id));
}

void set_lipsync_view_builder(LipsyncViewBuilder builder) { lipsync_builder = builder; }

Result<json::Value> workflow_view(Studio& studio, Workflow w, EnvironmentProbes probes) {
  if (workflow_kind(w.id) == WorkflowKind::lipsync) {
    // Loaded once into a local, so the test and the call use the same pointer even if another
    // thread changes it in between.
    LipsyncViewBuilder builder = lipsync_builder;
    if (!builder) return Error("Lipsync 流程尚未提供");
    return builder(studio, w, probes);
  }
  TX_TRY(repair(studio, w));
  bool tela = w.engine == WorkflowEngine::tela;
  std::vector<Field> fields;
  if (!tela) {
    fields = workflow_fields(w.graph);
  } else if (w.tela) {
    fields = w.tela->fields;
  }
  TX_ASSIGN_OR_RETURN(json::Value fields_json, serialize_fields(fields));
  if (!tela) annotate_fields(w.graph, fields_json);
  json::Value tela_json = nullptr;
  if (w.tela) {
    TX_ASSIGN_OR_RETURN(tela_json, serialize_tela_spec(*w.tela));
  }
  // A canvas count goes before the graph's size, since a canvas may have no graph at all and would
  // otherwise show 0 nodes.
  std::uint64_t nodes = tela ? 1 : w.canvas ? w.canvas->nodes : w.graph.size();
  return json::Value{{"id", w.id},
                     {"name", w.name},
                     {"revision", w.revision},
                     {"engine", tela ? "tela" : "comfyui"},
                     {"tela", std::move(tela_json)},
                     {"fields", std::move(fields_json)},
                     {"nodes", nodes},
                     {"media", media_of(w)},
                     {"canvas", w.canvas ? serialize_canvas(*w.canvas) : json::Value(nullptr)},
                     {"runnable", tela ? w.tela.has_value() : !w.graph.empty()}};
}

}  // namespace tessarix::studio
