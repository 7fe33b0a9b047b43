// The JSON values that the studio hands to the front end and keeps beside a
// running engine: the job and asset views, the node packs of a dependency
// analysis and of a ComfyUI launch. Objects print their keys in ascending
// order; a path that is not Unicode fails the whole value with "path
// contains invalid UTF-8 characters".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/comfy_ws/progress.h"
#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

// One custom node pack in the reply of a workflow's dependency analysis.
struct NodePackEntry {
  std::string id;
  std::string name;
  std::vector<std::string> classes;
  std::string status;
  std::optional<std::string> repository;
  std::optional<std::string> version;
  std::optional<std::string> detail;
  bool operator==(const NodePackEntry&) const = default;
};

// One custom node pack loaded into a ComfyUI launch.
struct LaunchNodePack {
  std::string folder;
  std::filesystem::path nodes;
  std::filesystem::path python;
  bool operator==(const LaunchNodePack&) const = default;
};

const json::Record<NodePackEntry>& node_pack_entry_record();
const json::Record<LaunchNodePack>& launch_node_pack_record();

// `id`, `name`, `path`, `kind`, `bytes`, `sha`, `width` and `height` (null
// when absent), `audio` only when present.
Result<json::Value> asset_view_json(const Asset& asset);

// The job as stored, with absent optional values left out (the times,
// `failure_code`, `lipsync_retry_files`, `lipsync_trial`; `tela` and
// `canvas` of its workflow); `outputs` holds one asset view per output.
Result<json::Value> job_view_json(const Job& job);
// A running job's `progress`, ComfyUI's last report of it: {node, current,
// total, stage, completed_nodes, total_nodes}, as the worker's progress is
// written (the node counters only when not 0), keys ascending.
json::Value job_progress_json(const comfy_ws::AgentProgress& progress);
// `progress` put into a view written as text (keys ascending) whose
// `message` is the one that tells it; else the text itself.
std::string job_view_text_with_progress(std::string text, const comfy_ws::AgentProgress& progress,
                                        std::string_view message);

// Puts `node_packs`: one object per pack, in list order, with `repository`,
// `version` and `detail` null when absent.
Status registry_pack_json(json::Value& object, const std::vector<NodePackEntry>& packs);

// Puts `key`: one object per pack with `folder`, `nodes` and `python`.
Status node_pack_state_json(json::Value& object, std::string_view key,
                            const std::vector<LaunchNodePack>& packs);

}  // namespace tessarix::studio

namespace tessarix::json {
template <>
struct Codec<studio::NodePackEntry>
    : RecordCodec<studio::NodePackEntry, &studio::node_pack_entry_record> {};
template <>
struct Codec<studio::LaunchNodePack>
    : RecordCodec<studio::LaunchNodePack, &studio::launch_node_pack_record> {};
}  // namespace tessarix::json
