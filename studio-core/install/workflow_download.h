// One model file a workflow needs, as the install item that fetches it
// stores it: the file's name and folder and its sources in order of
// preference. Its id is derived from what it fetches, so one file wanted
// twice from the same links is one install item.
//
//   std::string id = workflow_download_id(need);   // "workflow-model-<sha256>"
//   TX_TRY(put_workflow_download(store, id, need));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"
#include "core/result.h"
#include "studio-core/downloads/model_source.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

inline constexpr std::string_view kWorkflowDownloadPrefix = "workflow-model-";
inline constexpr const char* kWorkflowDownloadKind = "workflow-download";
inline constexpr const char* kTextNoWorkflowDownload = "找不到工作流下载记录";

struct WorkflowDownload {
  std::string name;  // the file name the workflow uses
  std::string kind;  // its model folder
  std::vector<Source> sources;
  bool operator==(const WorkflowDownload&) const = default;
};

const json::Record<WorkflowDownload>& workflow_download_record();

// "workflow-model-" and the SHA-256 of [kind, name, [download links...]].
std::string workflow_download_id(const WorkflowDownload& download);

Result<WorkflowDownload> read_workflow_download(std::string_view text);
Status put_workflow_download(StudioStore& store, const std::string& id, const WorkflowDownload& download);

}  // namespace tessarix::studio

namespace tessarix::json {
template <>
struct Codec<studio::WorkflowDownload>
    : RecordCodec<studio::WorkflowDownload, &studio::workflow_download_record> {};
}  // namespace tessarix::json
