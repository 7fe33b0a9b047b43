/*
 * Takes a stored workflow to the point where the local ComfyUI has loaded its custom nodes. The
 * order is fixed: the registry lookup comes before its resolution and the dependency report are
 * read, a runtime must exist before packs go into it, and ComfyUI is started before its node
 * catalogue is compared with the packs' classes. That same catalogue then serves to convert a
 * canvas that has no API graph yet. A failing step ends the run at once, and so does a failing
 * progress sink.
 */
#include "studio-core/install/node_install.h"

#include <chrono>
#include <map>

#include "core/json/reader.h"
#include "studio-core/install/studio_tasks.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/install/dependency_report.h"
#include "studio-core/install/node_lookup.h"
#include "studio-core/registry/pack_install.h"
#include "studio-core/registry/registry_lookup.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/workflows/canvas.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;

// Counted afresh for each pack, so three packs may take up to 45 minutes together.
constexpr auto kPackDeadline = std::chrono::seconds(900);

// A pack needs a known repository, except for these three ids, which pass without one.
bool installable(const NodePackEntry& e) {
  return e.repository || e.id == "tessarin-tts" || e.id == "comfyui-videohelpersuite" || e.id == "comfyui-kjnodes";
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "、") + p;
  return out;
}

// The node catalogue of the ComfyUI that runs now.
Result<json::Value> fetch_object_info(Studio& studio) {
  std::string base;
  {
    // The lock covers just the copy of the address, so it is not held during the HTTP request.
    std::lock_guard lock(studio.comfy_process.lock);
    if (!studio.comfy_process.process) return Error("请先准备 ComfyUI 环境");
    base = studio.comfy_process.process->base_url;
  }
  TX_ASSIGN_OR_RETURN(http::Response reply, studio.engine_client().get(base + "/object_info"));
  if (reply.status < 200 || reply.status > 299)
    return Error("ComfyUI 节点目录不可用（HTTP " + std::to_string(reply.status) + "）");
  return json::parse(reply.body, json::Duplicates::keep_last);
}

}  // namespace

Status install_workflow_nodes(const std::shared_ptr<Studio>& studio, const std::string& workflow_id,
                              const RunInputs& inputs, const CancelProbe& stop, const InstallProgressSink& sink) {
  // An empty probe becomes one that never stops, so the code below can call it without a check.
  const CancelProbe cancel = stop ? stop : [] { return false; };
  TX_TRY(sink("正在通过 Comfy Registry 匹配工作流节点"));
  TX_TRY(lookup_workflow_nodes(*studio, workflow_id, cancel));
  TX_ASSIGN_OR_RETURN(std::optional<Workflow> w,
                      get_record<Workflow>(studio->store(), "workflow", workflow_id, read_workflow));
  if (!w) return Error(kTextNoWorkflow);
  TX_ASSIGN_OR_RETURN(Resolution resolution, load_resolution(studio->store(), workflow_id));
  TX_ASSIGN_OR_RETURN(DependencyReport report, analyze_workflow_dependencies(*studio, workflow_id, inputs));

  // Points into report.node_packs, so the report must stay unchanged until the function ends.
  std::vector<const NodePackEntry*> packs;
  for (const auto& e : report.node_packs)
    if (installable(e)) packs.push_back(&e);
  // Fails only if packs are listed and none can be installed; with one installable pack the others
  // are passed over.
  if (!report.node_packs.empty() && packs.empty()) {
    std::vector<std::string> names;
    for (const auto& e : report.node_packs) names.push_back(e.detail.value_or(e.name));
    return Error("未找到可安装的节点包：" + joined(names));
  }
  if (report.node_packs.empty() && resolution.issues.empty())
    TX_TRY(sink("Registry 未发现需要安装的节点，正在检查本机环境"));

  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> runtime, resolve_runtime(*studio, "comfy"));
  // A running "comfy" task is waited for even when a runtime was found, and the runtime is then
  // resolved again, as the install may have changed it.
  if (!runtime || active_task_is_active(*studio, "comfy")) {
    TX_TRY(sink("正在准备本机 ComfyUI 环境"));
    TX_TRY(wait_for_install_item(studio, "comfy", cancel, sink));
    TX_ASSIGN_OR_RETURN(runtime, resolve_runtime(*studio, "comfy"));
    if (!runtime) return Error(kTextNoLocalComfy);
  }

  // One pack at two versions cannot share one runtime.
  std::map<std::string, std::string> versions;
  // Runs before the first install, so a conflict such as 1.0.0 against 2.0.0 leaves the runtime
  // untouched. Packs without a version take no part.
  for (const NodePackEntry* e : packs) {
    if (!e->version) continue;
    auto [it, added] = versions.emplace(e->id, *e->version);
    if (!added && it->second != *e->version) return Error("工作流要求 " + e->name + " 的多个版本，请先统一版本");
  }

  const fs::path nodes_dir = user_workflow_path(studio->data_dir(), w->id, w->revision) / "bundle" / "nodes";
  for (const NodePackEntry* e : packs) {
    // Packs with another status are not installed again, but their classes are still checked after
    // the reload.
    if (e->status != "missing") continue;
    TX_TRY(sink("正在准备 " + e->name + (e->version ? " " + *e->version : "") + " 及其 Python 依赖"));
    const NodeInstallStop pack_stop{cancel, &studio->stopping, std::chrono::steady_clock::now() + kPackDeadline};
    // The id comes from a stored record: only a plain registry id names a
    // file inside the bundle's node folder.
    const fs::path archive = is_registry_id(e->id) ? nodes_dir / (e->id + ".zip") : fs::path();
    auto from_bundle = install_node_packs(*studio, *runtime, *e, resolution.classes, archive, pack_stop);
    if (!from_bundle.ok()) return install_error(e->name, from_bundle.error());
    if (*from_bundle) TX_TRY(sink(e->name + " 已使用工作流包内校验通过的节点归档"));
  }
  // Catches a stop after the last pack, or when no pack was missing, before ComfyUI is touched.
  if (cancel()) return Error(kTextInstallPaused);

  TX_TRY(sink("正在加载自定义节点并核对注册结果"));
  TX_TRY(start_comfyui(*studio, false));
  TX_ASSIGN_OR_RETURN(json::Value catalogue, fetch_object_info(*studio));
  std::vector<std::string> unloaded;
  // A catalogue that is not an object counts each class as not loaded.
  for (const NodePackEntry* e : packs)
    for (const auto& cls : e->classes)
      if (!catalogue.is_object() || !catalogue.contains(cls)) unloaded.push_back(cls);
  if (!unloaded.empty())
    return Error("自定义节点已下载，但当前 ComfyUI 未能加载 " + joined(unloaded) + "。请查看运行环境日志。");

  // Waits until here because the conversion needs the catalogue with the new nodes in it. Once a
  // graph is stored, later runs skip this block.
  if (w->graph.empty() && w->canvas) {
    TX_ASSIGN_OR_RETURN(json::Value canvas, workflow_scan_text(studio->store(), *w));
    auto graph = canvas_to_api(canvas, catalogue);
    if (graph.ok() && !graph->empty()) {
      w->graph = std::move(*graph);
      TX_TRY(put_record(studio->store(), "workflow", w->id, *w, write_workflow));
    } else {
      // A canvas that does not convert is reported but does not fail the install.
      TX_TRY(sink("节点安装检查已完成。此画布仍需从 ComfyUI 导出 API JSON 才能试跑。"));
    }
  }
  TX_TRY(sink("正在重新检查工作流依赖"));
  return {};
}

}  // namespace tessarix::studio
