/*
 * Finds the node classes of a workflow that still need a pack, looks them up and stores the merged
 * outcome. lookup_workflow_nodes drives the other two functions: it loads the old record, filters
 * the classes, asks, merges and writes once at the end. A failure at an earlier step returns
 * before that write, so the old record stays as it was.
 */
#include "studio-core/install/node_lookup.h"

#include "studio-core/install/dependency_report.h"
#include "studio-core/workflows/api_graph.h"
#include "studio-core/workflows/canvas.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {

namespace {

bool is_annotation_class(const std::string& name) {
  return name == "Note" || name == "MarkdownNote" || name == "Reroute" || name == "PrimitiveNode";
}

}  // namespace

NodeClassMap node_lookup_set(const NodeClassMap& classes, const Resolution& stored) {
  NodeClassMap out;
  for (const auto& [name, info] : classes) {
    if (pinned_pack_of_class(name, info.cnr_id)) continue;
    if (stored.classes.contains(name)) continue;
    // A recorded pack id outweighs a built-in or annotation name: Reroute with the id "rr" is
    // looked up, Reroute without one is skipped.
    if (!info.cnr_id &&
        (core_widget_names(name) || output_kind_of_class(name) || is_annotation_class(name)))
      continue;
    out.emplace(name, info);
  }
  return out;
}

Resolution merge_resolution(const Resolution& stored, NodeMapLookup answer) {
  Resolution merged{std::move(answer.resolved), std::move(answer.issues)};
  // emplace does not overwrite, so a class found in both keeps the pack from the new answer.
  for (const auto& [name, pack] : stored.classes)
    if (!merged.issues.contains(name)) merged.classes.emplace(name, pack);
  return merged;
}

Status lookup_workflow_nodes(Studio& studio, const std::string& workflow_id, const CancelProbe& cancel,
                             const NodeMapLookupLimits& limits) {
  TX_ASSIGN_OR_RETURN(std::optional<Workflow> w,
                      get_record<Workflow>(studio.store(), "workflow", workflow_id, read_workflow));
  if (!w) return Error(kTextNoWorkflow);
  TX_ASSIGN_OR_RETURN(json::Value scan, workflow_scan_text(studio.store(), *w));
  TX_ASSIGN_OR_RETURN(Resolution stored, load_resolution(studio.store(), workflow_id));
  NodeClassMap wanted = node_lookup_set(collect_workflow_node_classes(*w, scan), stored);
  // With nothing to ask there is no write either, so no record appears.
  if (wanted.empty()) return {};
  TX_ASSIGN_OR_RETURN(NodeMapLookup answer, manager_node_map_lookup(std::move(wanted), cancel, limits));
  const Resolution merged = merge_resolution(stored, std::move(answer));
  return studio.store().put_text(kResolutionKind, workflow_id, serialize_resolution(merged));
}

}  // namespace tessarix::studio
