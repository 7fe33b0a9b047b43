// The workflow page's actions on what a workflow lacks: its report, the
// downloads the owner picked, the owner's own link for a file; and the one
// workflow-at-a-time flag the assistant takes around an install or a run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kTextBadModelLink = "请输入 Hugging Face 或 ModelScope 上的 .safetensors 文件链接";
inline constexpr const char* kTextNoLinkWanted = "该文件当前无需填写下载链接，请重新检查工作流";
inline constexpr const char* kTextDownloadRunning = "文件正在下载，请暂停后再更换链接";
inline constexpr const char* kTextWorkflowBusy = "正在处理另一个工作流，请稍候";

struct LinkSaved {
  bool queued = false;
  std::optional<std::string> queue_error;
};

// Checks the link, stores it for this workflow and file, and with `start`
// downloads from it at once. The link stays saved when the start fails.
Result<LinkSaved> save_workflow_download_link(const std::shared_ptr<Studio>& studio, const std::string& workflow_id,
                                              const RunInputs& inputs, const std::string& key, std::string_view url,
                                              bool start);

// Stores and starts the prepared download of each picked requirement;
// returns the ids started (an item already running counts).
Result<std::vector<std::string>> start_workflow_downloads(const std::shared_ptr<Studio>& studio,
                                                          const std::string& workflow_id, const RunInputs& inputs,
                                                          const std::vector<std::string>& keys);

// Holds the studio's workflow flag from creation until destruction, so
// every way out of an install or a run frees it.
class WorkflowBusyGuard {
 public:
  explicit WorkflowBusyGuard(std::shared_ptr<Studio> studio) : studio_(std::move(studio)) {}
  WorkflowBusyGuard(WorkflowBusyGuard&& other) noexcept = default;
  WorkflowBusyGuard& operator=(WorkflowBusyGuard&&) = delete;
  WorkflowBusyGuard(const WorkflowBusyGuard&) = delete;
  ~WorkflowBusyGuard() {
    if (studio_) studio_->install_hold.store(false);
  }

 private:
  std::shared_ptr<Studio> studio_;
};

// The flag, or "正在处理另一个工作流，请稍候" while someone holds it.
Result<WorkflowBusyGuard> workflow_busy_guard(const std::shared_ptr<Studio>& studio);

struct ActionCall;

// The `workflow_dependencies`, `workflow_downloads`,
// `workflow_download_link` and `workflow_node_lookup` actions.
Result<json::Value> act_workflow_dependencies(ActionCall& c);
Result<json::Value> act_workflow_downloads(ActionCall& c);
Result<json::Value> act_workflow_download_link(ActionCall& c);
Result<json::Value> act_workflow_node_lookup(ActionCall& c);

}  // namespace tessarix::studio
