// The unattended road from a stored workflow to one proven run: what it
// still needs is checked, the engine and its files are installed, and the
// workflow runs once as an ordinary studio job. A repeated call for the same
// conversation, workflow and inputs waits for the run it started before.
//
//   TX_ASSIGN_OR_RETURN(Job done, prepare_and_run_workflow(studio, chat, id, inputs, stop, sink));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/json/record.h"
#include "core/result.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/studio/studio.h"
#include "studio-core/install/install_wait.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kTicketKind = "workflow-install-job";
inline constexpr const char* kTextResumingTrial = "已找到之前的生成任务，正在核对结果";
inline constexpr const char* kTextCheckingNeeds = "正在检查模型、LoRA、素材和运行环境";
inline constexpr const char* kTextInstallingEngine = "正在安装本机生成环境";
inline constexpr const char* kTextCheckingEngineNodes = "正在核对运行环境支持的组件";
inline constexpr const char* kTextRunningTrial = "所需文件已就绪，正在实际运行工作流";
inline constexpr const char* kTextUnnamedMedia = "未选择的参考素材";

// The trial run last started for one conversation and workflow.
struct Ticket {
  std::string id;
  std::string workflow;
  // Digest of the caller's run inputs; a call with other inputs is a new trial.
  std::optional<std::string> inputs;
  bool operator==(const Ticket&) const = default;
};

const json::Record<Ticket>& ticket_record();

// "<conversation>/<workflow>", neither escaped.
std::string ticket_key(const std::string& conversation, const std::string& workflow_id);

// Blocks the calling thread for the whole install and run. The result is
// the succeeded job with its outputs checked.
Result<Job> prepare_and_run_workflow(const std::shared_ptr<Studio>& studio, const std::string& conversation,
                                     const std::string& workflow_id, RunInputs inputs, const CancelProbe& stop,
                                     const InstallProgressSink& sink);

}  // namespace tessarix::studio

namespace tessarix::json {
template <>
struct Codec<studio::Ticket> : RecordCodec<studio::Ticket, &studio::ticket_record> {};
}  // namespace tessarix::json
