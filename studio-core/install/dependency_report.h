// What a stored workflow still lacks before it runs here: its model files
// and input media, each "ready", "download" (a download is prepared),
// "choose" (the library holds several candidates) or "missing", and whether
// a runnable graph exists. It reads; the one write is the download record
// of a Tela bundle model with usable links.
//
//   TX_ASSIGN_OR_RETURN(DependencyReport r, analyze_workflow_dependencies(studio, id, inputs));
//   if (dependencies_satisfied(r)) run();
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/install/workflow_download.h"
#include "studio-core/records/records.h"
#include "studio-core/records/views.h"

namespace tessarix::studio {

inline constexpr const char* kTextNoWorkflow = "找不到工作流";
inline constexpr const char* kTextTelaNoSpec = "Tela 工作流缺少运行规格";
inline constexpr const char* kTextNoRunnableNodes = "工作流没有可运行的节点";

struct SourceLink {
  ModelProvider provider = ModelProvider::hugging_face;
  std::string url;
};

struct ResourceRequirement {
  std::string key;
  std::string kind;
  std::string name;
  std::string status = "missing";
  std::optional<std::string> download_id;
  std::vector<SourceLink> sources;
  bool can_save_download_link = false;
  std::optional<std::string> saved_download_url;
  // Not shown: the download prepared for a "workflow-model-" id.
  std::optional<WorkflowDownload> pending;
};

struct DependencyReport {
  std::string name;
  bool runnable = false;
  std::optional<std::string> blocker;
  std::vector<std::string> packages;
  std::vector<ResourceRequirement> resources;
  std::vector<NodePackEntry> node_packs;
};

// The sources become the requirement's only ones: its shown links, its
// pending download and the download id derived from them. An empty list
// changes nothing.
void attach_sources(ResourceRequirement& requirement, std::vector<Source> sources);

// The owner's choice for a field: a library model id for a model, a file
// path for a medium; the same rule for the report and the install.
std::optional<std::string> model_choice(const std::string& workflow_id, const std::string& kind,
                                        const std::string& key, const RunInputs& inputs);
std::optional<std::string> media_choice(const std::string& workflow_id, const std::string& key,
                                        const RunInputs& inputs);

// The imported source document of a "local-" workflow without a canvas,
// when that file is a plain file; JSON null otherwise.
Result<json::Value> load_workflow_source(StudioStore& store, const Workflow& w);
// The JSON the node metadata and model links are read from: the canvas
// when the workflow has one, else the imported source (or null).
Result<json::Value> workflow_scan_text(StudioStore& store, const Workflow& w);

Result<DependencyReport> analyze_workflow_dependencies(Studio& studio, const std::string& workflow_id,
                                                       const RunInputs& inputs);
bool dependencies_satisfied(const DependencyReport& report);
json::Value dependency_report_json(const DependencyReport& report);
// The report's resource entries as the page and the assistant show them.
json::Value workflow_download_json(const std::vector<ResourceRequirement>& entries);

}  // namespace tessarix::studio
