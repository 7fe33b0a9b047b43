/*
 * Turns a workflow's nodes into node-pack entries for the dependency report, and converts the
 * resolution record to and from JSON. collect_workflow_node_classes reduces the nodes to one
 * NodeClassInfo per class name. registry_node_resolution then tries the pinned packs, the placed
 * classes, the issues and the bare recorded id in that order, and the first match decides the
 * entry. Classes with the same pack and version end up in one entry.
 */
#include "studio-core/install/node_resolution.h"

#include <algorithm>

#include "core/json/json.h"
#include "core/json/members.h"
#include "studio-core/workflows/bundle_archive.h"

namespace tessarix::studio {

// Both members are required, so a text with only one of them fails to parse instead of leaving the
// other map empty.
const json::Record<Resolution>& resolution_record() {
  static const auto r = json::Record<Resolution>("Resolution")
                            .required("classes", &Resolution::classes)
                            .required("issues", &Resolution::issues);
  return r;
}

}  // namespace tessarix::studio

namespace tessarix::json {
// This specialization has to come before the read_text and write_text calls below, which need it
// for Resolution.
template <>
struct Codec<studio::Resolution> : RecordCodec<studio::Resolution, &studio::resolution_record> {};
}  // namespace tessarix::json

namespace tessarix::studio {
namespace {

constexpr const char* kGithubPage = "https://github.com/";
constexpr const char* kRegistryPage = "https://registry.comfy.org/nodes/";

std::string lower_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// ComfyUI's muted (2) and bypassed (4) nodes, and any later non-negative
// integer mode; anything else counts as active.
bool node_is_inactive(const json::Value& node) {
  const json::Value* mode = json::member(node, "mode");
  if (!mode || !mode->is_number_integer()) return false;
  // Unsigned values are tested as unsigned, since one above the int64 range could turn negative in
  // the signed branch and count as active.
  if (mode->is_number_unsigned()) {
    const auto m = mode->get<std::uint64_t>();
    return m == 2 || m > 3;
  }
  const auto m = mode->get<std::int64_t>();
  return m == 2 || m > 3;
}

// The record is stored under the pack id without the version, so the version is compared here: a
// recorded 2.0.0 does not satisfy a wanted 1.0.0. A matching record is not enough; the pack must
// also have a state for this runtime.
bool registry_pack_installed(Studio& studio, const RuntimeSpec& runtime, const RegistryPack& wanted) {
  auto stored = studio.store().get(runtime_scoped_name(studio, runtime), wanted.id);
  if (!stored.ok() || !*stored) return false;
  auto pack = parse_registry_pack(**stored);
  if (!pack.ok() || pack->version != wanted.version) return false;
  return node_pack_state_for(studio, runtime, *pack).has_value();
}

std::string grouping_key(const NodePackEntry& e) { return e.version ? e.id + "@" + *e.version : e.id; }

}  // namespace

Result<Resolution> parse_resolution(std::string_view text) { return json::read_text<Resolution>(text); }

std::string serialize_resolution(const Resolution& resolution) { return json::write_text(resolution); }

void record_node_class(NodeClassMap& map, const std::string& class_name, const json::Value& meta) {
  std::optional<std::string> cnr_id;
  if (const std::string* id = json::text_member(meta, "cnr_id")) cnr_id = lower_ascii(*id);
  // Returning before the map is touched means a core node adds nothing, yet an entry made by
  // another node of the same class stays.
  if (cnr_id == "comfy-core") return;
  if (class_name.empty()) return;
  std::optional<std::string> ver;
  if (const std::string* v = json::text_member(meta, "ver")) ver = *v;
  // A version such as "1.0.2-rc1" is dropped while the pack id is kept.
  if (ver && !is_numeric_version(*ver)) ver.reset();
  // The class is added even when the node has no id. An id replaces the whole info, so an old
  // version never sticks to a new pack: "a" at 1.2.3 followed by "b" at "2.0" leaves "b" without a
  // version.
  NodeClassInfo& info = map[class_name];
  if (cnr_id) info = NodeClassInfo{std::move(cnr_id), std::move(ver)};
}

NodeClassMap collect_workflow_node_classes(const Workflow& workflow, const json::Value& scan) {
  NodeClassMap map;
  // A nodes array settles the source even when it yields no classes; the graph is then not
  // consulted.
  if (const json::Value* nodes = json::member(scan, "nodes"); nodes && nodes->is_array()) {
    for (const auto& node : *nodes) {
      if (!node.is_object() || node_is_inactive(node)) continue;
      const json::Value* type = json::member(node, "type");
      if (!type || !type->is_string()) continue;
      const json::Value* properties = json::member(node, "properties");
      record_node_class(map, type->get<std::string>(), properties ? *properties : json::Value());
    }
    return map;
  }
  const json::Value* prompt = json::member(scan, "prompt");
  // Metadata is looked up by node id below `prompt`, or at the top level without that member. A
  // graph node that has no entry there still adds its class, without an origin.
  const json::Value& source = prompt ? *prompt : scan;
  for (const auto& [id, node] : workflow.graph) {
    const json::Value* entry = json::member(source, id.c_str());
    const json::Value* meta = entry ? json::member(*entry, "_meta") : nullptr;
    record_node_class(map, node.class_type, meta && meta->is_object() ? *meta : json::Value());
  }
  return map;
}

// Each pack is tested by class and then by id before the next one, so list order decides when two
// packs match. The id is compared exactly, which works with the lower-case ids from
// record_node_class.
const PinnedNodePack* pinned_pack_of_class(const std::string& class_name, const std::optional<std::string>& cnr_id) {
  for (const auto& pack : pinned_node_packs()) {
    if (std::find(pack.classes.begin(), pack.classes.end(), class_name) != pack.classes.end()) return &pack;
    if (cnr_id && *cnr_id == pack.name) return &pack;
  }
  return nullptr;
}

Result<Resolution> load_resolution(StudioStore& store, const std::string& workflow_id) {
  TX_ASSIGN_OR_RETURN(std::optional<std::string> data, store.get(kResolutionKind, workflow_id));
  if (!data) return Resolution{};
  return parse_resolution(*data);
}

std::vector<NodePackEntry> registry_node_resolution(Studio& studio, const RuntimeSpec* runtime,
                                                    const Workflow& workflow, const json::Value& scan,
                                                    const Resolution& resolution) {
  // The map sorts by grouping key, which fixes the order of the returned entries.
  std::map<std::string, NodePackEntry> entries;
  for (const auto& [name, info] : collect_workflow_node_classes(workflow, scan)) {
    NodePackEntry e;
    if (const PinnedNodePack* pinned = pinned_pack_of_class(name, info.cnr_id)) {
      e.id = pinned->name;
      e.name = pinned->title;
      if (pinned->repository) e.repository = kGithubPage + *pinned->repository;
      const bool installed = runtime && pinned_pack_state(studio, *pinned, *runtime).has_value();
      e.status = installed ? "installed" : "missing";
    } else if (auto placed = resolution.classes.find(name); placed != resolution.classes.end()) {
      const RegistryPack& pack = placed->second;
      e.id = pack.id;
      e.name = pack.name;
      e.repository = kRegistryPage + pack.id;
      e.version = pack.version;
      e.status = runtime && registry_pack_installed(studio, *runtime, pack) ? "installed" : "missing";
    } else if (auto issue = resolution.issues.find(name); issue != resolution.issues.end()) {
      // Without a recorded id the class name serves as the pack id.
      e.id = info.cnr_id.value_or(name);
      e.name = e.id;
      e.version = info.ver;
      e.detail = issue->second;
      e.status = "unsupported";
    } else if (info.cnr_id) {
      e.id = *info.cnr_id;
      e.name = e.id;
      e.version = info.ver;
      e.status = "unresolved";
    } else {
      // Nothing names a pack for this class, so it gets no entry; plain built-in nodes end here.
      continue;
    }
    const std::string key = grouping_key(e);
    // For a known key only the class name is added; the other fields stay those of the first class
    // in name order. The key is computed before `e` is moved from.
    auto [it, added] = entries.try_emplace(key);
    if (added) {
      e.classes = {name};
      it->second = std::move(e);
    } else {
      it->second.classes.push_back(name);
    }
  }
  std::vector<NodePackEntry> out;
  out.reserve(entries.size());
  for (auto& [key, e] : entries) out.push_back(std::move(e));
  return out;
}

}  // namespace tessarix::studio
