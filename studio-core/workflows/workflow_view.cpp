#include "studio-core/workflows/workflow_view.h"

#include <chrono>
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

constexpr std::int64_t kFreshRateMs = 3000;

// The node class of each field, and for a text that feeds a sampler's
// `positive` or `negative` input that role, so the page can name the field.
void annotate_fields(const ApiGraph& graph, json::Value& fields) {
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
    if (r != roles.end() && field.value("kind", "") == "text") field["role"] = r->second;
  }
}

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
  if (w.canvas && !w.canvas->media) {
    if (auto doc = read_canvas_document(studio, w)) {
      auto canvas = canvas_registry_refs(*doc);
      if (canvas.ok() && *canvas) {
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
    std::string task = w.tela ? w.tela->task : "t2v";
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    bool image = task.size() == 3 && (lower(task[0]) == 'i' || lower(task[0]) == 't') && task[1] == '2' &&
                 lower(task[2]) == 'i';
    kinds.insert(image ? "image" : "video");
  } else {
    for (const auto& [id, node] : w.graph) {
      if (auto kind = output_kind_of_class(node.class_type)) {
        kinds.insert(*kind == "images" ? std::string("image") : std::string(*kind));
      }
    }
    if (w.canvas && w.canvas->media) kinds.insert(w.canvas->media->begin(), w.canvas->media->end());
  }
  return json::Value(std::vector<std::string>(kinds.begin(), kinds.end()));
}

std::string source_label(std::string_view url) {
  auto host_is = [&](std::string_view host) {
    for (std::string_view scheme : {"https://", "http://"}) {
      std::string prefix = std::string(scheme) + std::string(host);
      if (url.starts_with(prefix) && (url.size() == prefix.size() || url[prefix.size()] == '/')) return true;
    }
    return false;
  };
  if (host_is("huggingface.co")) return "Hugging Face";
  if (host_is("modelscope.cn") || host_is("www.modelscope.cn")) return "ModelScope";
  return "上游项目";
}

bool complete_on_disk(const Weight& w, const fs::path& bundle) {
  std::error_code ec;
  fs::path file = bundle / w.path;
  auto st = fs::symlink_status(file, ec);
  return !ec && fs::is_regular_file(st) && fs::file_size(file, ec) == w.size && !ec;
}

Result<json::Value> lipsync_view(Studio& studio, const Workflow& w) {
  TX_ASSIGN_OR_RETURN(std::optional<Profile> profile, get_lipsync_profile(studio.store(), w.id));
  if (!profile) return Error("Lipsync 工作流缺少下载清单，请重新导入 ZIP");
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  fs::path bundle = workflow_bundle_dir(roots.models, w.id);
  std::map<std::string, LipsyncWeightEntry> live;
  {
    std::lock_guard lock(studio.lipsync_weights_lock);
    live = studio.lipsync_weights;
  }
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  json::Value files = json::Value::array();
  std::uint64_t total = 0;
  for (const auto& weight : profile->models) {
    if (!weight_paths_safe(weight)) continue;
    total += weight.size;
    std::string key = weight.sha256 + "/" + weight.path;
    bool done = complete_on_disk(weight, bundle);
    std::string status = done ? "completed" : "waiting";
    std::uint64_t bytes = done ? weight.size : 0, rate = 0;
    auto it = live.find(key);
    if (it != live.end() && it->second.stage != "completed") {
      status = it->second.stage;
      bytes = it->second.bytes;
      if (now - it->second.updated_ms <= kFreshRateMs) rate = it->second.bytes_per_second;
    }
    json::Value sources = json::Value::array();
    for (const auto& url : weight.urls) sources.push_back(source_label(url));
    files.push_back({{"id", key}, {"name", weight.name}, {"kind", weight.kind}, {"size", weight.size},
                     {"status", status}, {"bytes", bytes}, {"bytes_per_second", rate},
                     {"failure_reason", nullptr}, {"sources", std::move(sources)}});
  }
  json::Value environment = {{"comfy", "missing"}, {"ffmpeg", "missing"}, {"python", "missing"},
                             {"python_path", nullptr}, {"python_in_use", false}, {"comfy_path", nullptr},
                             {"ffmpeg_path", nullptr}, {"runtime_root", roots.runtimes.string()},
                             {"download_id", "lipsync-environment"}};
  return json::Value{{"id", w.id}, {"name", w.name}, {"revision", w.revision},
                     {"media", json::Value::array({"video"})}, {"fields", json::Value::array()},
                     {"nodes", 6}, {"runnable", false},
                     {"lipsync", {{"files", std::move(files)}, {"total_bytes", total}, {"node_packs", 6},
                                  {"can_trial", true}, {"environment", std::move(environment)}}}};
}

}  // namespace

json::Value serialize_canvas(const Canvas& canvas) {
  json::Value out{{"nodes", canvas.nodes}, {"links", canvas.links}, {"packages", canvas.packages}};
  if (canvas.media) out["media"] = std::vector<std::string>(canvas.media->begin(), canvas.media->end());
  return out;
}

fs::path workflow_bundle_dir(const fs::path& root, std::string_view id) {
  return root / "workflow-bundles" / fs::path(std::string(id));
}

Result<json::Value> workflow_view(Studio& studio, Workflow w) {
  if (w.id.starts_with("lipsync-")) return lipsync_view(studio, w);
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
