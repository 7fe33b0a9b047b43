// Placing node classes that no installed pack provides in a Comfy Registry
// pack: by the pack id the workflow recorded for the class, else through
// ComfyUI-Manager's extension node map (class -> repository), then the
// registry's class index of the chosen version.
//
//   std::map<std::string, NodeClassInfo> classes = {{"FooNode", {"comfyui-foo", "1.2.0"}}};
//   auto found = manager_node_map_lookup(std::move(classes), cancel);
//   // found->resolved["FooNode"] is a RegistryPack; found->issues says why others failed
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/registry/node_packs.h"

namespace tessarix::studio {

inline constexpr const char* kTextNodeLookupStopped = "已停止查找节点";
inline constexpr const char* kTextManagerAmbiguous = "Manager 找到多个同名候选，请使用带节点包 ID 的工作流";
inline constexpr const char* kTextLookupBudgetSpent = "本轮节点查询已达到上限，请重试";

// What a workflow records of one node class: the registry id of its pack
// (lower-cased) and, only with it, a numeric pack version.
struct NodeClassInfo {
  std::optional<std::string> cnr_id;
  std::optional<std::string> ver;
  bool operator==(const NodeClassInfo&) const = default;
};

// ComfyUI-Manager's node map: repository URL -> the classes it provides
// (and metadata kept unread).
struct ManagerNodeMapEntry {
  std::vector<std::string> classes;
};
using ManagerNodeMap = std::map<std::string, ManagerNodeMapEntry>;
// One JSON object of [[classes...], metadata] pairs, else an error.
Result<ManagerNodeMap> read_manager_node_map(std::string_view text);

struct NodeMapLookupLimits {
  std::size_t max_lookups = 20;
  std::chrono::steady_clock::duration budget = std::chrono::seconds(50);
};

struct NodeMapLookup {
  std::map<std::string, RegistryPack> resolved;
  std::map<std::string, std::string> issues;
};

// Fails only when stopped ("已停止查找节点") or when no HTTP client can be
// made; each class's trouble is one entry of `issues`.
Result<NodeMapLookup> manager_node_map_lookup(std::map<std::string, NodeClassInfo> classes,
                                              const CancelProbe& cancel, const NodeMapLookupLimits& limits = {});

}  // namespace tessarix::studio
