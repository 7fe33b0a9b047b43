// Which custom-node packs a stored ComfyUI workflow needs and how far each
// is: its node classes with the registry origin the workflow records, the
// stored outcome of earlier registry lookups, and the pinned packs, turned
// into the node-pack entries of the dependency report. Only reads.
//
//   TX_ASSIGN_OR_RETURN(Resolution res, load_resolution(studio.store(), w.id));
//   std::vector<NodePackEntry> packs = registry_node_resolution(studio, runtime, w, scan, res);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"
#include "studio-core/records/views.h"
#include "studio-core/registry/node_map_lookup.h"
#include "studio-core/registry/node_packs.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

inline constexpr const char* kResolutionKind = "workflow-registry-packs";

using NodeClassMap = std::map<std::string, NodeClassInfo>;

// Outcome of the registry lookups for one workflow's classes.
struct Resolution {
  std::map<std::string, RegistryPack> classes;
  std::map<std::string, std::string> issues;
  bool operator==(const Resolution&) const = default;
};

Result<Resolution> parse_resolution(std::string_view text);
std::string serialize_resolution(const Resolution& resolution);

// Canvas nodes when the scan text has a `nodes` array (muted and bypassed
// ones skipped), else the stored API graph with metadata from the scan text.
NodeClassMap collect_workflow_node_classes(const Workflow& workflow, const json::Value& scan);
// Adds what one node says; `meta` is the node's metadata or null.
void record_node_class(NodeClassMap& map, const std::string& class_name, const json::Value& meta);
const PinnedNodePack* pinned_pack_of_class(const std::string& class_name, const std::optional<std::string>& cnr_id);

// The empty resolution when the workflow has no record.
Result<Resolution> load_resolution(StudioStore& store, const std::string& workflow_id);

// Never fails: anything unreadable about an installed pack counts as "missing".
std::vector<NodePackEntry> registry_node_resolution(Studio& studio, const RuntimeSpec* runtime,
                                                    const Workflow& workflow, const json::Value& scan,
                                                    const Resolution& resolution);

}  // namespace tessarix::studio
